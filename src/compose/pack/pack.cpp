/*
 * Answers one query from three layers and writes the combined result as JSON. Each layer runs as a
 * job that fills its own outcome slot and then reports to a shared barrier; the composing thread
 * waits for three reports before it reads any slot. Exceptions and unset queries become layer
 * statuses, so one layer's failure does not disturb the others. Serialization is a separate step
 * that can fail, and it validates before it writes.
 */
#include "compose/pack/pack.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace tamrow::compose {

namespace {


// Counts finished layers; the composer waits until all three are in.
struct Barrier {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  void arrive() {
    std::lock_guard<std::mutex> lock(mu);
    ++done;
    // Notifies while still holding the lock. The barrier lives on the waiting thread's stack, and
    // that thread could otherwise return and destroy the condition variable before this call is
    // done.
    cv.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers spurious wake-ups and jobs that finished before the wait began, as when
    // they all ran inline.
    cv.wait(lock, [&] { return done >= n; });
  }
};

// A query that throws is a failed layer, never a lost one.
template <class Hit>
Result<std::vector<Hit>, LayerError> guarded(const LayerQuery<Hit>& query, std::string_view text, std::uint64_t k) {
  // Calling an empty std::function would throw and show up as a failed query; the test reports the
  // layer as unavailable instead.
  if (!query) return tl::unexpected(LayerError::unavailable("layer not configured"));
  try {
    return query(text, k);
  } catch (const std::exception& e) {
    return tl::unexpected(LayerError::query_failed(fmt::format("layer worker failed: {}", e.what())));
  } catch (...) {
    return tl::unexpected(LayerError::query_failed("layer worker failed: unknown exception"));
  }
}

// Starts one layer and returns without waiting when the executor runs jobs elsewhere. The executor
// must run every job it is given, since the wait has no timeout.
template <class Hit>
void start_layer(const Composer& c, std::string_view name, const LayerQuery<Hit>& query, const std::string& text,
                 std::uint64_t k, LayerOutcome<Hit>& out, Barrier& barrier) {
  // The references point into the composer and into the frame of `compose`, which stays alive
  // until all three jobs have arrived.
  auto job = [&c, name, &query, &text, k, &out, &barrier] {
    // The outcome must be stored before `arrive`: the barrier's mutex is what makes it visible to
    // the composing thread.
    out = timed_layer<Hit>(name, [&] { return guarded(query, text, k); }, c.now);
    barrier.arrive();
  };
  if (c.executor) {
    c.executor(std::move(job));
  } else {
    // Without an executor the layers run one after another on the calling thread.
    job();
  }
}

template <class Hit>
LayerResult<Hit> to_result(LayerOutcome<Hit>&& o) {
  return {std::move(o.hits), std::move(o.status)};
}

// Only the two failure kinds carry a "reason" key.
void write_status(json::Writer& w, const LayerStatus& s) {
  w.key("status").begin_object();
  switch (s.kind) {
    case LayerStatus::Kind::Ok: w.key("kind").string("ok"); break;
    case LayerStatus::Kind::Unavailable:
      w.key("kind").string("unavailable");
      w.key("reason").string(s.note);
      break;
    case LayerStatus::Kind::Errored:
      w.key("kind").string("errored");
      w.key("reason").string(s.note);
      break;
  }
  w.end_object();
}

}  // namespace

// The null test comes first because a string_view must not be built from a null pointer.
bool deterministic_value(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

EvidencePack compose(const Composer& c, std::string_view query, std::optional<std::uint64_t> top_k) {
  // Only an absent limit takes the default; an explicit 0 is passed on as 0.
  const std::uint64_t k = top_k.value_or(c.default_top_k);
  std::vector<log::Field> fields{{"query", std::string(query)}};
  if (top_k) fields.push_back({"top_k", std::to_string(*top_k)});
  fields.push_back({"query.len", std::to_string(query.size())});
  log::Span span("compose", std::move(fields));
  const auto start = c.now();

  // One owned copy that all three jobs read through a reference, so it has to outlive the wait
  // below.
  const std::string text(query);
  LayerOutcome<SemanticLayerHit> semantic;
  LayerOutcome<CodeHit> code;
  LayerOutcome<LeanHit> lean;
  Barrier barrier;
  start_layer(c, "semantic", c.semantic, text, k, semantic, barrier);
  start_layer(c, "code", c.code, text, k, code, barrier);
  start_layer(c, "lean", c.lean, text, k, lean, barrier);
  barrier.wait_for(3);

  EvidencePack pack;
  pack.query = text;
  // Copied here because `to_result` keeps only the hits and the status.
  pack.meta.elapsed_ms_per_layer = {semantic.elapsed_ms, code.elapsed_ms, lean.elapsed_ms};
  if (!c.deterministic) pack.meta.total_elapsed_ms = elapsed_millis(start, c.now());
  pack.semantic = to_result(std::move(semantic));
  pack.code = to_result(std::move(code));
  pack.lean = to_result(std::move(lean));
  return pack;
}

Res<std::string> pack_json(const EvidencePack& p) {
  std::string out;
  json::Writer w(out);
  // On failure the local text is dropped and the caller gets just the error.
  if (auto st = write_pack(w, p); !st) return tl::unexpected(std::move(st.error()));
  return out;
}

Status write_pack(json::Writer& w, const EvidencePack& p) {
  // Checked before anything is written, so a failure leaves the writer's
  // text as it was.
  for (const auto& h : p.code.hits) {
    if (!text::is_valid_utf8(h.file)) {
      return tl::unexpected(Error(fmt::format("code hit {}: file path is not valid UTF-8", h.canonical_path)));
    }
  }
  w.begin_object();
  w.key("query").string(p.query);

  w.key("semantic").begin_object();
  w.key("hits").begin_array();
  for (const auto& h : p.semantic.hits) {
    w.begin_object();
    w.key("node_id").string(h.node_id);
    w.key("kind").string(h.kind);
    w.key("text").string(h.text);
    w.key("score").number_f32(h.score);
    // An absent optional leaves its key out rather than writing null; the other optional fields
    // below do the same.
    if (h.source_cite_key) w.key("source_cite_key").string(*h.source_cite_key);
    w.end_object();
  }
  w.end_array();
  write_status(w, p.semantic.status);
  w.end_object();

  w.key("code").begin_object();
  w.key("hits").begin_array();
  for (const auto& h : p.code.hits) {
    w.begin_object();
    w.key("crate_name").string(h.crate_name);
    w.key("canonical_path").string(h.canonical_path);
    w.key("kind").string(h.kind);
    w.key("file").string(h.file);
    w.key("line").unsigned_integer(h.line);
    w.key("signature").string(h.signature);
    if (h.doc) w.key("doc").string(*h.doc);
    w.end_object();
  }
  w.end_array();
  write_status(w, p.code.status);
  w.end_object();

  w.key("lean").begin_object();
  w.key("hits").begin_array();
  for (const auto& h : p.lean.hits) {
    w.begin_object();
    w.key("project_key").string(h.project_key);
    w.key("decl_name").string(h.decl_name);
    w.key("decl_kind").string(h.decl_kind);
    if (h.file) w.key("file").string(*h.file);
    if (h.line) w.key("line").integer(*h.line);
    if (h.statement) w.key("statement").string(*h.statement);
    w.key("has_sorry").boolean(h.has_sorry);
    w.end_object();
  }
  w.end_array();
  write_status(w, p.lean.status);
  w.end_object();

  w.key("meta").begin_object();
  w.key("elapsed_ms_per_layer").begin_object();
  w.key("semantic").unsigned_integer(p.meta.elapsed_ms_per_layer.semantic);
  w.key("code").unsigned_integer(p.meta.elapsed_ms_per_layer.code);
  w.key("lean").unsigned_integer(p.meta.elapsed_ms_per_layer.lean);
  w.end_object();
  if (p.meta.total_elapsed_ms) w.key("total_elapsed_ms").unsigned_integer(*p.meta.total_elapsed_ms);
  w.end_object();
  w.end_object();
  return {};
}

// The padding is a minimum width, so a longer name is not cut. "semantic" with 3 hits gives "
// semantic   3 hits  [", then the status text and "]".
std::string layer_status_line(std::string_view layer, const LayerStatus& status, std::size_t hits) {
  return fmt::format("  {:<10} {} hits  [{}]", layer, hits, status.text());
}

}  // namespace tamrow::compose
