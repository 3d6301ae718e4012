/*
 * Carries out the rag subcommands on the unified search index: sync, query, status, doctor, prune
 * and rebuild. The entry point at the end settles the index and library directories and dispatches
 * on the parsed command. Reading commands open the index read-only, while those that change it
 * open it as a writer and persist it directly or through the library sync. A library sync goes to
 * a daemon if one answers and runs in this process otherwise, and both ways feed the same progress
 * view and the same report. Output is a JSON envelope or plain text, as output::ctx().machine()
 * decides.
 */
#include "cli/commands/rag.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "cite/config/collections.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/io/results/results.hpp"
#include "ml/embedder_select.hpp"
#include "ml/reranker.hpp"
#include "paths/paths.hpp"
#include "rag/corpus/filesystem.hpp"
#include "rag/index.hpp"
#include "rag/query.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
// Last: the grammar declares a `tamrow::Status` command record that would shadow the
// kit's tamrow::Status in the headers above.
#include "cli/grammar/cli.hpp"
#include "cli/support/progress.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;
using Clock = std::chrono::steady_clock;

CmdStatus rag_fail(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }
// Passes the Error on whole instead of reducing it to its message.
CmdStatus rag_fail(const Error& e) { return tl::unexpected(CommandError(e)); }

CmdStatus rag_out_line(const std::string& text) {
  if (auto st = output::write_stdout_line(text); !st) return rag_fail(st.error());
  return {};
}

// A model that cannot be fetched is the network's failure, coded as one.
Result<std::shared_ptr<ml::Embedder>, CommandError> load_embedder() {
  auto e = ml::embedder_from_env();
  if (!e) {
    // Null when the failure was not a download. The transport detail is passed on only if the
    // download error has one, and the pointer stays valid because e lives until the return.
    const auto* d = e.error().as<ml::worker_error::Download>();
    return tl::unexpected(
        errors::model_fetch_failure("embedder", e.error().message(), d && d->transport ? &*d->transport : nullptr));
  }
  return *e;
}

// Turns the index's own progress types into the records that the daemon stream also delivers, so
// one view can show both. The last branch takes whatever alternative is left and compiles only if
// that has added, removed and unchanged.
records::SyncProgress to_record(const rag::SyncProgress& p) {
  return std::visit(
      [](const auto& v) -> records::SyncProgress {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, rag::ScanProgress>) return records::SyncScan{v.done, v.total, v.key};
        else if constexpr (std::is_same_v<T, rag::EmbedProgress>) return records::SyncEmbed{v.done, v.total};
        else if constexpr (std::is_same_v<T, rag::PersistProgress>) return records::SyncPersist{};
        else return records::SyncDone{v.added, v.removed, v.unchanged};
      },
      p);
}

// Progress records as JSON lines on standard error, whatever the format.
void write_progress(const rag::SyncProgress& p) {
  (void)io::write_sync_progress(to_record(p));  // progress is informational; a lost line changes nothing
}

// The progress of `rag sync`. Off a terminal its records go to standard
// error as JSON lines, for the program that reads them; on a terminal a
// person reads them, so each phase is drawn as one line redrawn in place
// (done of total, rate, elapsed) and the run ends with a summary line.
class SyncProgressView {
 public:
  // bar_ is set exactly when terminal_ is true. show relies on this and uses bar_ without testing
  // it.
  SyncProgressView() : terminal_(support::progress_wanted()) {
    if (terminal_) bar_.emplace("rag sync", 0, true);
  }

  // On a terminal only the scan and embed records are drawn. Persist and done records are dropped
  // there, since finish writes the closing line.
  void operator()(const records::SyncProgress& p) {
    if (!terminal_) {
      (void)io::write_sync_progress(p);  // informational; a lost line changes nothing
      return;
    }
    if (const auto* scan = std::get_if<records::SyncScan>(&p)) show("scan", scan->done, scan->total);
    else if (const auto* embed = std::get_if<records::SyncEmbed>(&p)) show("embed", embed->done, embed->total);
  }
  // Used by the syncs that run in this process; the daemon stream calls the other overload
  // directly.
  void operator()(const rag::SyncProgress& p) { (*this)(to_record(p)); }

  // The summary line, with the time since the view was made.
  void finish(std::uint64_t added, std::uint64_t removed, std::uint64_t unchanged) {
    // Does nothing off a terminal. With 3 added, 1 removed and 40 unchanged the line reads "+3 -1
    // =40 (unchanged)".
    if (bar_) bar_->finish(fmt::format("+{} -{} ={} (unchanged)", added, removed, unchanged));
  }

 private:
  void show(const char* phase, std::uint64_t done, std::uint64_t total) {
    // phase_ starts out empty, so the first record opens a phase. The total is taken only at this
    // change: if embed starts as 0 of 200, the bar keeps 200 until another phase begins, whatever
    // later embed records say.
    if (phase_ != phase) {
      bar_->phase(fmt::format("rag sync ({})", phase), static_cast<std::size_t>(total));
      phase_ = phase;
    }
    // done is the count so far, not a step to add, so a skipped or repeated record does no harm to
    // the position.
    bar_->reach(static_cast<std::size_t>(done));
  }

  bool terminal_ = false;
  std::string phase_;
  std::optional<support::Progress> bar_;
};

output::EnvelopeMeta meta_for(const char* command, Clock::time_point start) {
  output::EnvelopeMeta meta = output::new_envelope_meta(command);
  // Elapsed time differs from run to run, so it is left out when the output has to be
  // reproducible.
  if (!output::is_deterministic()) {
    meta.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  return meta;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The caller builds the human text in either mode; in machine mode it goes unused and the counts
// come from summary. summary has to outlive the call only, as the envelope just points to it.
CmdStatus write_sync_report(const io::SyncSummary& summary, Clock::time_point start, const std::string& human) {
  if (output::ctx().machine()) {
    output::Envelope<io::SyncSummary> env{.ok = true, .data = &summary, .meta = meta_for("rag.sync", start)};
    if (auto st = io::write_sync_envelope(env); !st) return rag_fail(st.error());
    return {};
  }
  return rag_out_line(human);
}

std::optional<std::uint64_t> count_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  // Only a non-negative whole number counts. A parsed 12 gives 12, while -1, 3.5, "12" and a
  // missing key all give nullopt.
  if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// ---- sync -----------------------------------------------------------------------

CmdStatus sync_library_via_daemon(const daemon_client::DaemonTransport& t, const fs::Path& library,
                                  const args::rag::Sync& a, Clock::time_point start) {
  nlohmann::json body = nlohmann::json::object();
  // The command line asks for shallow and the request for deep, hence the negation.
  body["deep"] = !a.shallow;
  body["force"] = a.force;
  body["progress"] = true;
  body["root"] = library.string();
  // Filled by the stream call when the daemon sends its final result. Staying unset after a stream
  // that ended normally is handled as a failure below.
  std::optional<nlohmann::json> result;
  SyncProgressView view;
  auto sink = [&view](const records::SyncProgress& p) { view(p); };
  // A sync can fail in three ways, tested in turn: the stream itself breaks, it ends without a
  // result, or the result carries an error text. The counts are read only after all three.
  if (auto st = daemon_client::stream_library_sync(t, "/library/sync", body, sink, result); !st) {
    return rag_fail(fmt::format("daemon library sync failed: {}", st.error().message()));
  }
  if (!result) return rag_fail("daemon library sync failed: the response stream ended without a result");
  if (result->is_object()) {
    auto err = result->find("error");
    if (err != result->end() && err->is_string()) {
      return rag_fail(fmt::format("daemon library sync failed: {}", err->get<std::string>()));
    }
  }
  io::SyncSummary s;
  // A count that is missing or of the wrong type is shown as 0 and does not fail a sync that has
  // already been done.
  s.added = count_of(*result, "added").value_or(0);
  s.removed = count_of(*result, "removed").value_or(0);
  s.unchanged = count_of(*result, "unchanged").value_or(0);
  view.finish(s.added, s.removed, s.unchanged);
  return write_sync_report(s, start,
                           fmt::format("library: +{} -{} ={} (unchanged) [daemon] in {:.1f}s\n", s.added, s.removed,
                                       s.unchanged, seconds_since(start)));
}

// Library goes to the daemon or runs here, filesystem always runs here, and any other corpus is
// refused. The name is parsed before the clock starts.
CmdStatus run_sync(const fs::Path& index_dir, const fs::Path& library,
                   const daemon_client::SocketOption& socket_option, const args::rag::Sync& a) {
  auto corpus = rag::parse_corpus(a.corpus);
  if (!corpus) return rag_fail(corpus.error());
  const auto start = Clock::now();
  if (*corpus == rag::Corpus::Library) {
    auto endpoint = daemon_client::daemon_endpoint(socket_option);
    // If no endpoint can be worked out, that is not reported; the sync runs in this process, as
    // when no daemon is listening.
    if (endpoint) {
      // A daemon that answers /healthz at all does the sync, on its socket
      // or its loopback port; with none listening the sync runs here. One
      // that accepts and then fails the probe is an error: a second writer
      // beside it would only meet its lock.
      daemon_client::DaemonClientOptions probe;
      probe.read_timeout = daemon_client::kHealthzReadTimeout;
      auto health = daemon_client::endpoint_get(*endpoint, "/healthz", probe);
      if (health) {
        (void)health->response.read_body();
        // The transport that answered the probe is used again, so the sync goes to the same place,
        // be it the socket or the port.
        return sync_library_via_daemon(health->transport, library, a, start);
      }
      if (!daemon_client::is_unreachable(health.error())) {
        return rag_fail(fmt::format("daemon at {} did not answer /healthz: {}",
                                    daemon_client::endpoint_places_text(*endpoint), health.error().message()));
      }
    }
    // Loaded only once it is clear that the work is done here, because the daemon path above makes
    // no use of it.
    auto embedder = load_embedder();
    if (!embedder) return tl::unexpected(embedder.error());
    SyncProgressView view;
    auto report = rag::sync_library_corpus(**embedder, index_dir, library, !a.shallow, a.force,
                                           [&view](const rag::SyncProgress& p) { view(p); }, output::is_deterministic());
    if (!report) return rag_fail(report.error());
    io::SyncSummary s{report->added, report->removed, report->unchanged, std::nullopt};
    view.finish(s.added, s.removed, s.unchanged);
    // The phase times are optional and copied only when the sync measured them.
    if (report->phase_ms) s.phase_ms = io::PhaseTimings{report->phase_ms->scan, report->phase_ms->reconcile,
                                                        report->phase_ms->persist};
    return write_sync_report(s, start,
                             fmt::format("library: +{} -{} ={} (unchanged) in {:.1f}s\n", s.added, s.removed,
                                         s.unchanged, seconds_since(start)));
  }
  // parse_corpus knows more names than this command handles, so a valid name can still be refused
  // here.
  if (*corpus != rag::Corpus::Filesystem) {
    return rag_fail(
        "CLI sync supports `library` and `filesystem`; the lean and code corpora are kept in step by the daemon "
        "(tamrow daemon)");
  }
  // Both options are tested before the model is loaded, so a forgotten one is reported without
  // that wait.
  if (!a.root) return rag_fail("--root <PATH> is required when --corpus filesystem");
  if (!a.project) return rag_fail("--project <NAME> is required when --corpus filesystem");
  auto embedder = load_embedder();
  if (!embedder) return tl::unexpected(embedder.error());
  // The tree is scanned before the index is opened, so a failed scan leaves the index untouched.
  auto units = rag::filesystem_units(*a.root, *a.project);
  if (!units) return rag_fail(fmt::format("scan {}: {}", a.root->string(), units.error().message()));
  auto index = rag::open_unified_index(index_dir);
  if (!index) return rag_fail(index.error());
  rag::SyncOptions options;
  options.project = *a.project;  // another project's units are not this tree's to remove
  options.force = a.force;
  SyncProgressView view;
  // This sync has never written JSON progress lines; only a terminal sees its progress.
  if (support::progress_wanted()) options.progress = [&view](const rag::SyncProgress& p) { view(p); };
  auto report = rag::sync_corpus(**index, std::move(*units), rag::Corpus::Filesystem, **embedder, options);
  if (!report) return rag_fail(report.error());
  // The sync's changes are saved by this separate call; the library branch above has no such step
  // because it leaves the whole job to sync_library_corpus.
  if (auto st = rag::persist_unified_index(**index); !st) return rag_fail(st.error());
  io::SyncSummary s{report->added, report->removed, report->unchanged, std::nullopt};
  // Comes after the save, so no closing line is shown for a sync that was not kept.
  view.finish(s.added, s.removed, s.unchanged);
  return write_sync_report(s, start,
                           fmt::format("filesystem/{}: +{} -{} ={} (unchanged) in {:.1f}s\n", *a.project, s.added,
                                       s.removed, s.unchanged, seconds_since(start)));
}

// ---- query ----------------------------------------------------------------------

std::string excerpt_line(const std::string& excerpt) {
  // The limit counts characters, not bytes. A text of 120 is returned whole; one of 121 is cut to
  // 120 and gets the ellipsis.
  if (text::count_chars(excerpt) <= 120) return excerpt;
  return rag::truncate_chars(excerpt, 120) + "\u2026";
}

// Searches the index and, if asked, has a reranker reorder a deeper list of hits. The model and
// the index are opened only after the options and the collection have been accepted.
CmdStatus rag_run_query(const fs::Path& index_dir, const fs::Path& library, const args::rag::Query& a) {
  if (a.min_score && !a.rerank) {
    return rag_fail(
        "--min-score needs --rerank. It reads the cross-encoder's logit, and the dense path reports a cosine, on "
        "which no fixed floor separates a query this corpus answers from one it cannot.");
  }
  // Unset means that no collection was named, and the query then carries no list of ids. The
  // members come from the registry in the library directory.
  std::optional<std::vector<std::string>> scope;
  if (a.collection) {
    auto registry = cite::config::load_collections(library);
    if (!registry) return rag_fail(fmt::format("load collections: {}", registry.error().message()));
    scope = cite::config::collection_members(*registry, *a.collection);
  }
  auto embedder = load_embedder();
  if (!embedder) return tl::unexpected(embedder.error());
  // The reranker has to see at least as many hits as it should return. With k 10 and a rerank
  // depth of 50, 50 hits are fetched and cut to 10 later; with k 80 and the same depth, 80 are
  // fetched. Without reranking k is used as it is.
  const std::size_t depth = a.rerank ? std::max(a.rerank_depth, a.k) : a.k;
  // A query changes nothing, so it does not open the index as a writer.
  auto index = rag::open_unified_index(index_dir, rag::StoreAccess::ReadOnly);
  if (!index) return rag_fail(index.error());
  rag::UnitQuery q;
  q.text = a.query;
  if (a.corpus) {
    auto c = rag::parse_corpus(*a.corpus);
    if (!c) return rag_fail(c.error());
    q.corpus = *c;
  }
  q.project = a.project;
  q.kind = a.kind;
  q.native_ids = scope;
  q.top_k = depth;
  q.hybrid = a.hybrid;
  auto hits = rag::hybrid_query(**index, **embedder, q);
  if (!hits) return rag_fail(hits.error());
  if (a.rerank) {
    // The second model is loaded only after the search has succeeded, so an invalid query fails
    // without it.
    auto reranker = ml::load_reranker();
    if (!reranker) return rag_fail(fmt::format("reranker: {}", reranker.error().message()));
    // Both the score floor and the cut from depth down to k are handed over here. The result
    // replaces hits, so the output code below serves both paths.
    auto reranked = rag::rerank_hits(std::move(*hits), a.min_score, **reranker, a.query, a.k);
    if (!reranked) return rag_fail(reranked.error());
    hits = std::move(reranked);
  }
  if (output::ctx().machine()) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data").begin_array();
    for (const auto& h : *hits) {
      w.begin_object();
      w.key("corpus").string(rag::corpus_name(h.corpus));
      // The key is written for every hit, with null for one that belongs to no project, so readers
      // need not test for its presence.
      w.key("project");
      if (h.project) w.string(*h.project);
      else w.null();
      w.key("kind").string(h.kind);
      w.key("native_id").string(h.native_id);
      w.key("ord").unsigned_integer(h.ord);
      w.key("score").number_f32(h.score);
      w.key("excerpt").string(h.excerpt);
      w.end_object();
    }
    w.end_array();
    output::write_meta_field(w, output::new_envelope_meta("rag.query"));
    w.end_object();
    line += '\n';
    if (auto st = output::write_stdout_line(line); !st) return rag_fail(st.error());
    return {};
  }
  // Only the plain form gets this far; the machine form has already written an empty array.
  // Finding nothing is a success in both.
  if (hits->empty()) {
    if (a.min_score) {
      return rag_out_line(fmt::format("no hits: nothing scored at least {}. The corpus was searched and holds no answer "
                                  "to this.\n",
                                  json::format_f32(*a.min_score)));
    }
    return rag_out_line("no hits\n");
  }
  // The whole list is gathered first and written in one call.
  std::string out;
  for (const auto& h : *hits) {
    out += fmt::format("[{:.4f}] {}/{}  {}#{}\n", h.score, rag::corpus_name(h.corpus), h.kind, h.native_id, h.ord);
    if (!h.excerpt.empty()) out += fmt::format("    {}\n", excerpt_line(h.excerpt));
  }
  return rag_out_line(out);
}

// ---- maintenance ----------------------------------------------------------------

CmdStatus rag_run_status(const fs::Path& index_dir) {
  auto index = rag::open_unified_index(index_dir, rag::StoreAccess::ReadOnly);
  if (!index) return rag_fail(index.error());
  auto stats = rag::registry_corpus_stats(*(*index)->registry);
  if (!stats) return rag_fail(stats.error());
  // An index without a recorded model gives an empty string, so both forms still show the model
  // entry.
  const std::string model = stats->model.value_or("");
  if (output::ctx().machine()) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data").begin_object();
    w.key("total").unsigned_integer(stats->total);
    w.key("model").string(model);
    w.key("per_corpus").begin_array();
    // Each corpus is a pair of name and count, such as ["library", 42], which keeps the order of
    // the list.
    for (const auto& [c, n] : stats->per_corpus) w.begin_array().string(rag::corpus_name(c)).unsigned_integer(n).end_array();
    w.end_array();
    w.end_object();
    output::write_meta_field(w, output::new_envelope_meta("rag.status"));
    w.end_object();
    line += '\n';
    if (auto st = output::write_stdout_line(line); !st) return rag_fail(st.error());
    return {};
  }
  std::string out = fmt::format("model: {}\n", model);
  for (const auto& [c, n] : stats->per_corpus) out += fmt::format("  {:<8} {}\n", rag::corpus_name(c), n);
  out += fmt::format("total: {}\n", stats->total);
  return rag_out_line(out);
}

// Compares the registry with the stored vectors and only reports. The index is opened read-only
// and nothing is repaired, and drift still ends in success: a script has to read the clean member,
// not the exit status.
CmdStatus run_doctor(const fs::Path& index_dir) {
  auto index = rag::open_unified_index(index_dir, rag::StoreAccess::ReadOnly);
  if (!index) return rag_fail(index.error());
  auto r = rag::doctor_index(**index);
  if (!r) return rag_fail(r.error());
  if (output::ctx().machine()) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data").begin_object();
    w.key("registry_rows").unsigned_integer(r->registry_rows);
    w.key("backend_vectors").unsigned_integer(r->backend_vectors);
    w.key("registry_dangling").unsigned_integer(r->registry_dangling);
    w.key("backend_orphans").unsigned_integer(r->backend_orphans);
    w.key("clean").boolean(r->clean());
    w.key("dense_format").unsigned_integer(r->dense_format);
    w.key("dense_centroids").unsigned_integer(r->dense_centroids);
    w.key("rebuild_recommended").boolean(r->legacy_codes);
    w.end_object();
    output::write_meta_field(w, output::new_envelope_meta("rag.doctor"));
    w.end_object();
    line += '\n';
    if (auto st = output::write_stdout_line(line); !st) return rag_fail(st.error());
    return {};
  }
  std::string out = fmt::format("registry rows   : {}\n", r->registry_rows);
  out += fmt::format("backend vectors : {}\n", r->backend_vectors);
  out += fmt::format("dangling rows   : {}  (row present, vector missing; re-embedded by the next sync)\n",
                     r->registry_dangling);
  out += fmt::format("backend orphans : {}  (vector present, no row; swept by the next sync)\n", r->backend_orphans);
  out += fmt::format("dense codes     : format {}, {} centroids\n", r->dense_format, r->dense_centroids);
  // The format of the vectors is reported apart from the verdict below: this advice depends on
  // legacy_codes alone.
  if (r->legacy_codes) {
    out += "\nthe dense vectors use the first quantiser, which finds fewer of the nearest passages; they still "
           "search as before. `tamrow rag rebuild` re-embeds them with the current one.\n";
  }
  out += r->clean() ? "\nclean\n"
                    : "\ndrift present; run `tamrow rag sync --corpus <name>` to repair it. A corpus whose source is "
                      "gone cannot be reconciled: drop it with `tamrow rag prune --corpus <name>`.\n";
  return rag_out_line(out);
}

// Drops the units of one corpus, or of one project in it. The units are selected first, so that an
// empty selection and a missing --yes can both be answered before anything is removed.
CmdStatus run_prune(const fs::Path& index_dir, const args::rag::Prune& a) {
  auto corpus = rag::parse_corpus(a.corpus);
  if (!corpus) {
    return rag_fail(fmt::format("{}. Expected one of: library, lean, code, workspace, filesystem", corpus.error().message()));
  }
  auto index = rag::open_unified_index(index_dir);
  if (!index) return rag_fail(index.error());
  rag::UnitFilter filter;
  // The same corpus and project go to prune_corpus_units below, so the number in the refusal
  // describes the same selection that --yes would drop.
  filter.corpus = *corpus;
  filter.project = a.project;
  auto ids = rag::select_unit_ids(*(*index)->registry, filter);
  if (!ids) return rag_fail(ids.error());
  // removed starts at 0, which is right for the empty case. report captures summary by reference,
  // so the count set after the removal is what it writes.
  io::PruneSummary summary{std::string(rag::corpus_name(*corpus)), a.project, 0};
  auto report = [&](const std::string& human) -> CmdStatus {
    if (output::ctx().machine()) {
      output::Envelope<io::PruneSummary> env{
          .ok = true, .data = &summary, .meta = output::new_envelope_meta("rag.prune")};
      if (auto st = io::write_prune_envelope(env); !st) return rag_fail(st.error());
      return {};
    }
    return rag_out_line(human);
  };
  // Nothing to remove is a success and needs no --yes.
  if (ids->empty()) return report("nothing to prune\n");
  if (!a.yes) {
    return rag_fail(fmt::format(
        "`rag prune` would drop {} units from the `{}` corpus{}. Their vectors cannot be recovered without "
        "re-embedding from source. Pass --yes to proceed.",
        ids->size(), rag::corpus_name(*corpus), format_project_suffix(a.project)));
  }
  auto removed = rag::prune_corpus_units(**index, *corpus, a.project);
  if (!removed) return rag_fail(removed.error());
  // Saved before the report, so a failed save is not announced as a completed prune.
  if (auto st = rag::persist_unified_index(**index); !st) return rag_fail(st.error());
  summary.removed = *removed;
  return report(fmt::format("pruned {} units from `{}`\n", *removed, rag::corpus_name(*corpus)));
}

CmdStatus run_rebuild(const fs::Path& index_dir, const fs::Path& library, const args::rag::Rebuild& a) {
  const auto start = Clock::now();
  // Loaded before anything is wiped. If the model cannot be had, the command stops here and the
  // old index is still in place.
  auto embedder = load_embedder();
  if (!embedder) return tl::unexpected(embedder.error());
  std::error_code ec;
  const bool exists = std::filesystem::exists(index_dir, ec);
  // The guard reads the counts of the existing index and refuses if any corpus besides library has
  // units. With --force it is skipped, and the index is not opened for counting.
  if (!a.force && exists) {
    std::string others;
    {
      // The inner block closes this read-only handle before the index is opened as a writer
      // further down.
      auto index = rag::open_unified_index(index_dir, rag::StoreAccess::ReadOnly);
      if (!index) return rag_fail(index.error());
      auto stats = rag::registry_corpus_stats(*(*index)->registry);
      if (!stats) return rag_fail(stats.error());
      for (const auto& [c, n] : stats->per_corpus) {
        // Library is rebuilt below and an empty corpus loses nothing, so neither is listed. With
        // library 500, code 0 and lean 12, only lean is named, and it alone causes the refusal.
        if (c == rag::Corpus::Library || n == 0) continue;
        if (!others.empty()) others += '\n';
        others += fmt::format("  {:<11} {} units", rag::corpus_name(c), n);
      }
    }
    if (!others.empty()) {
      return rag_fail(fmt::format(
          "refusing to rebuild: the wipe would destroy corpora this command does not restore.\n{}\n\n`rag rebuild` "
          "wipes the whole index directory and rebuilds only `library`. To re-embed the library in place without "
          "touching the rest, use `tamrow rag sync --corpus library` instead: a unit whose stored model differs from "
          "the current embedder now counts as stale and is re-embedded. Pass --force to wipe anyway.",
          others));
    }
  }
  if (exists) {
    // A store another process writes (a running daemon) is not wiped under
    // it: taking the writer lock first turns that into an error.
    {
      // The block ends before the wipe, so this process has the index closed again when its files
      // are removed.
      auto held = rag::open_unified_index(index_dir);
      if (!held) return rag_fail(held.error());
    }
    if (auto st = rag::wipe_index_files(index_dir); !st) {
      return rag_fail(fmt::format("wipe {}: {}", index_dir.string(), st.error().message()));
    }
  }
  // The depth flag works the other way round from sync: a rebuild is deep only on request, a sync
  // unless told to be shallow. The force flag that skipped the guard is also passed on to the
  // sync. Progress goes through write_progress, so it stays JSON lines even on a terminal.
  auto report = rag::sync_library_corpus(**embedder, index_dir, library, a.deep, a.force, write_progress,
                                         output::is_deterministic());
  if (!report) return rag_fail(report.error());
  io::SyncSummary s{report->added, report->removed, report->unchanged, std::nullopt};
  if (report->phase_ms) s.phase_ms = io::PhaseTimings{report->phase_ms->scan, report->phase_ms->reconcile,
                                                      report->phase_ms->persist};
  // The plain text gives no duration, but start still feeds the elapsed time of the envelope.
  return write_sync_report(s, start, fmt::format("library: +{} -{} ={} (unchanged)\n", s.added, s.removed, s.unchanged));
}

}  // namespace

std::string format_project_suffix(const std::optional<std::string>& project) {
  // The text begins with a space so that it can follow a word directly: for a project named notes
  // it is " (project `notes`)", and without a project it adds nothing.
  return project ? fmt::format(" (project `{}`)", *project) : std::string();
}

// Both directories are settled before dispatch, also for subcommands that use only the index. A
// path given on the command line is taken as it is, and its default root is then not looked up, so
// a failure there cannot matter.
CmdStatus run_rag_command(const RagArgs& args, const daemon_client::SocketOption& socket_option) {
  fs::Path index_dir;
  if (args.rag_dir) {
    index_dir = *args.rag_dir;
  } else {
    auto root = paths::resolve_data_root();
    if (!root) return rag_fail(root.error());
    index_dir = *root / "rag";
  }
  fs::Path library;
  if (args.library) {
    library = *args.library;
  } else {
    auto root = paths::resolve_library_root();
    if (!root) return rag_fail(root.error());
    library = *root;
  }
  return std::visit(
      [&](const auto& c) -> CmdStatus {
        using C = std::decay_t<decltype(c)>;
        namespace r = args::rag;
        // The handlers take different argument types, so the branches have to be chosen at compile
        // time. Only sync is given the socket option, as it alone may talk to the daemon. Prune is
        // the alternative left for the last branch.
        if constexpr (std::is_same_v<C, r::Query>) return rag_run_query(index_dir, library, c);
        else if constexpr (std::is_same_v<C, r::Sync>) return run_sync(index_dir, library, socket_option, c);
        else if constexpr (std::is_same_v<C, r::Rebuild>) return run_rebuild(index_dir, library, c);
        else if constexpr (std::is_same_v<C, r::Status>) return rag_run_status(index_dir);
        else if constexpr (std::is_same_v<C, r::Doctor>) return run_doctor(index_dir);
        else return run_prune(index_dir, c);
      },
      args.command);
}

}  // namespace tamrow::cli::commands
