/*
 * Builds batches of judging requests, keeps them as JSON on disk, records answers in them and
 * turns the answers into graph rows. The json_record functions tie each struct to its JSON
 * members, and both parsing and writing rest on them. Answering on disk runs lock, read, record,
 * write; record_llm_judge_answer does only the in-memory edit in the middle. Committing starts
 * from a batch already in memory and inserts its answered requests one by one. Request ids come
 * from a generator whose last id is guarded by a mutex.
 */
#include "graph/llm_judge.hpp"

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace tamrow::graph {

// The table is a function-local static, built on the first call and kept until the process ends,
// so the returned reference stays valid; C++ makes that first build thread-safe. The strings are
// the member names in the JSON, so changing one stops existing bundles from matching.
const json::Record<CitedSourceSummary>& json_record(json::Tag<CitedSourceSummary>) {
  static const auto r = json::Record<CitedSourceSummary>("CitedSourceSummary")
                            .field("kind", &CitedSourceSummary::kind)
                            .field("identifiers", &CitedSourceSummary::identifiers);
  return r;
}

const json::Record<PriorClassification>& json_record(json::Tag<PriorClassification>) {
  static const auto r = json::Record<PriorClassification>("PriorClassification")
                            .field("tier", &PriorClassification::tier)
                            .field("function", &PriorClassification::function)
                            .field("confidence", &PriorClassification::confidence)
                            .field("rationale", &PriorClassification::rationale);
  return r;
}

const json::Record<LlmJudgeContext>& json_record(json::Tag<LlmJudgeContext>) {
  static const auto r = json::Record<LlmJudgeContext>("LlmJudgeContext")
                            .field("citekey", &LlmJudgeContext::citekey)
                            .field("citing_doc", &LlmJudgeContext::citing_doc)
                            .field("line", &LlmJudgeContext::line)
                            .field("macro_name", &LlmJudgeContext::macro_name)
                            .field("sentence_text", &LlmJudgeContext::sentence_text)
                            .field("paragraph_text", &LlmJudgeContext::paragraph_text)
                            .field("section_path", &LlmJudgeContext::section_path)
                            .field("cited_source", &LlmJudgeContext::cited_source)
                            .field("prior_classifications", &LlmJudgeContext::prior_classifications,
                                   json::MayBeAbsent);
  return r;
}

const json::Record<LlmJudgeResponse>& json_record(json::Tag<LlmJudgeResponse>) {
  static const auto r = json::Record<LlmJudgeResponse>("LlmJudgeResponse")
                            .field("function", &LlmJudgeResponse::function)
                            .field("confidence", &LlmJudgeResponse::confidence)
                            .field("rationale", &LlmJudgeResponse::rationale)
                            .field("answered_at", &LlmJudgeResponse::answered_at);
  return r;
}

const json::Record<LlmJudgeRequest>& json_record(json::Tag<LlmJudgeRequest>) {
  static const auto r = json::Record<LlmJudgeRequest>("LlmJudgeRequest")
                            .field("request_id", &LlmJudgeRequest::request_id)
                            .field("citation_uuid", &LlmJudgeRequest::citation_uuid)
                            .field("context", &LlmJudgeRequest::context)
                            .field("response", &LlmJudgeRequest::response);
  return r;
}

// The streaming write_llm_judge_batch spells out these four members by hand. Adding, renaming or
// reordering one here needs the same change there, or its file and llm_judge_batch_text part ways.
const json::Record<LlmJudgeBatch>& json_record(json::Tag<LlmJudgeBatch>) {
  static const auto r = json::Record<LlmJudgeBatch>("LlmJudgeBatch")
                            .field("version", &LlmJudgeBatch::version)
                            .field("created_at", &LlmJudgeBatch::created_at)
                            .field("bundle_path", &LlmJudgeBatch::bundle_path)
                            .field("requests", &LlmJudgeBatch::requests);
  return r;
}

namespace {

std::uint64_t random_seed() {
  std::uint64_t s = 0;
  ids::fill_random(&s, sizeof s);
  return s;
}

}  // namespace

// Only the clock's address is kept, so the clock must outlive the generator.
RequestIdGenerator::RequestIdGenerator(const time::Clock& clock) : clock_(&clock), seed_(random_seed()) {}

std::string RequestIdGenerator::next() {
  // The clock is read and the value mixed before the lock is taken, so threads may reach the lock
  // in another order than they read the clock. The comparison with last_millis_ covers that case
  // too.
  const std::int64_t ms = clock_->now().unix_millis();
  // A time before 1970 counts as 0; cast directly, a negative value would become a huge number and
  // break the 13-digit width.
  const std::uint64_t m = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  std::uint64_t value = (m * 0x9E3779B97F4A7C15ULL) ^ m ^ seed_;
  std::uint64_t shown_millis = m;
  {
    std::lock_guard lock(mu_);
    // Two requests in one millisecond would get the same text; the later
    // one follows the earlier instead, keeping its time part.
    if (have_last_ && m <= last_millis_) {
      // With last_millis_ 1000 and last_value_ 0x2f, a call at 1000 or at 998 gives time 1000 and
      // value 0x30.
      shown_millis = last_millis_;
      value = last_value_ + 1;
    }
    // Without have_last_, a first call at millisecond 0 would equal the initial last_millis_ and
    // get value 1 whatever the seed.
    have_last_ = true;
    last_millis_ = shown_millis;
    last_value_ = value;
  }
  return fmt::format("{:013}{:016x}", shown_millis, value);
}

std::string make_llm_judge_request_id() {
  static RequestIdGenerator gen;
  return gen.next();
}

LlmJudgeBatch new_llm_judge_batch(std::string bundle_path, const time::Clock& clock) {
  LlmJudgeBatch b;
  b.version = 1;
  b.created_at = graph_timestamp(clock.now());
  b.bundle_path = std::move(bundle_path);
  return b;
}

Res<LlmJudgeBatch> parse_llm_judge_batch(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto b = json::from_text<LlmJudgeBatch>(text);
  if (!b) return fail(b.error().message());
  return std::move(*b);
}

Res<LlmJudgeBatch> read_llm_judge_batch(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return tl::unexpected(text.error());
  return parse_llm_judge_batch(*text);
}

std::string llm_judge_batch_text(const LlmJudgeBatch& batch) { return json::to_text(batch, json::Style::Pretty); }

Status write_llm_judge_batch(const LlmJudgeBatch& batch, const std::filesystem::path& path) {
  std::size_t i = 0;
  return write_llm_judge_batch(
      batch, [&]() { return i < batch.requests.size() ? &batch.requests[i++] : nullptr; }, path);
}

Status write_llm_judge_batch(const LlmJudgeBatch& head, const std::function<const LlmJudgeRequest*()>& next,
                             const std::filesystem::path& path) {
  fs::AtomicWriteOptions opts;
  opts.keep_existing_mode = true;
  // The members in the order of the batch's record, as llm_judge_batch_text
  // writes them.
  return fs::write_file_atomic_streamed(
      path,
      [&](const fs::PieceWriter& write) {
        // Written member by member, because encoding a whole LlmJudgeBatch would need all its
        // requests in memory. This pass drains next, which has no way to rewind; if it gives null
        // at once, the array is empty.
        return json::write_in_pieces(json::Style::Pretty, write, [&](json::Writer& w) {
          w.begin_object();
          w.key("version");
          json::encode(w, head.version);
          w.key("created_at");
          json::encode(w, head.created_at);
          w.key("bundle_path");
          json::encode(w, head.bundle_path);
          w.key("requests");
          w.begin_array();
          while (const LlmJudgeRequest* r = next()) json::encode(w, *r);
          w.end_array();
          w.end_object();
        });
      },
      opts);
}

RequestCounts count_llm_judge_requests(const LlmJudgeBatch& batch) {
  RequestCounts c;
  c.total = batch.requests.size();
  for (const auto& r : batch.requests) (r.response ? c.answered : c.pending)++;
  return c;
}

// The pointer leads into batch.requests, so adding or removing requests can leave it dangling. It
// is null when the list is empty or fully answered.
const LlmJudgeRequest* next_pending_llm_judge_request(const LlmJudgeBatch& batch) {
  for (const auto& r : batch.requests)
    if (!r.response) return &r;
  return nullptr;
}

Status record_llm_judge_answer(LlmJudgeBatch& batch, std::string_view request_id, std::string function,
                               float confidence, std::optional<std::string> rationale, const time::Clock& clock) {
  const std::string answered_at = graph_timestamp(clock.now());
  for (auto& r : batch.requests) {
    // The id is matched before the confidence is checked, so an unknown id with a NaN confidence
    // reports the unknown id.
    if (r.request_id != request_id) continue;
    // JSON has no NaN or infinity: such an answer could be written as null
    // only, and the bundle would no longer read back.
    if (!std::isfinite(confidence)) return failf("confidence must be a finite number, got {}", confidence);
    r.response = LlmJudgeResponse{std::move(function), confidence, std::move(rationale), answered_at};
    return {};
  }
  return failf("no request with id {}", request_id);
}

std::vector<NewGraphClassification> llm_judge_classification_rows(const LlmJudgeBatch& batch) {
  std::vector<NewGraphClassification> rows;
  for (const auto& r : batch.requests) {
    if (!r.response) continue;
    // The values go in by position, with function before tier, the reverse of PriorClassification.
    // Both are text, so a swap could compile unnoticed.
    rows.push_back(NewGraphClassification{r.citation_uuid, r.response->function, "llm_judge", r.response->rationale,
                                          r.response->confidence});
  }
  return rows;
}

// For out/judge.json the lock is out/.judge.json.lock. A bare judge.json has an empty parent,
// which still joins to a relative lock name but names no directory to sweep, hence the ".". The
// sweep must follow the locking, or it could delete a temporary that another writer is still
// filling. Its result is dropped, so a failed clean-up does not stop the caller.
Res<fs::FileLock> lock_llm_judge_batch(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  const auto lock_path = dir / ("." + path.filename().string() + ".lock");
  // The lock file goes with the lock: a bundle lies in the user's own
  // directory, which keeps nothing of ours between answers.
  auto lock = fs::lock_exclusive_transient(lock_path);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  // Every writer of the bundle holds this lock, so a temporary of the
  // bundle older than this moment was left by a writer that died.
  const std::string name = path.filename().string();
  (void)fs::sweep_stale_temporaries(dir.empty() ? std::filesystem::path(".") : dir,
                                    std::chrono::system_clock::now(),
                                    [&](std::string_view target) { return target == name; });
  return lock;
}

Res<RequestCounts> answer_llm_judge_request(const std::filesystem::path& path, std::string_view request_id,
                                            std::string function, float confidence,
                                            std::optional<std::string> rationale, const time::Clock& clock) {
  // Nothing is created beside a bundle that is not there.
  if (!fs::path_exists(path)) {
    // Reading the absent file yields the error to return. If the file appeared since the check,
    // the read succeeds and the answer goes ahead.
    auto missing = fs::read_file(path);
    if (!missing) return tl::unexpected(missing.error());
  }
  auto lock = lock_llm_judge_batch(path);
  if (!lock) return tl::unexpected(lock.error().context("lock the batch"));
  // Read only once the lock is held: an earlier copy could lack another process's answer, and
  // writing it back would erase that answer. The lock is a local, so it lasts past the write.
  auto batch = read_llm_judge_batch(path);
  if (!batch) return tl::unexpected(batch.error());
  if (auto r = record_llm_judge_answer(*batch, request_id, std::move(function), confidence, std::move(rationale), clock);
      !r)
    return tl::unexpected(r.error());
  if (auto w = write_llm_judge_batch(*batch, path); !w) return tl::unexpected(w.error());
  return count_llm_judge_requests(*batch);
}

Res<std::size_t> commit_llm_judge_batch(CitationGraph& g, const LlmJudgeBatch& batch) {
  std::size_t n = 0;
  for (const auto& row : llm_judge_classification_rows(batch)) {
    auto r = insert_citation_classification(g, row);
    // If the third row fails, n is 2 and the message says so, telling the caller how far the
    // commit got.
    if (!r)
      return tl::unexpected(r.error().to_error().context(
          fmt::format("insert classification for citation {} ({} inserted before)", row.citation_uuid, n)));
    ++n;
  }
  return n;
}

}  // namespace tamrow::graph
