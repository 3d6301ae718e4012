/*
 * Runs the three results subcommands and defines how their answers look in JSON.
 * run_results_command first settles the project root, the index directory, the library and the
 * Lean policy, then branches on the subcommand: status and trace return early, and what remains is
 * sync. Each branch calls the results component, builds a terminal text beside the data, and hands
 * both to write_answer, which emits one or the other depending on the output context. exit_of then
 * turns the write's outcome into the process exit code. The record functions sit in the data
 * types' own namespace so that argument-dependent lookup can find them through the tag.
 */
#include "cli/commands/results.hpp"

#include "base/json_read.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/errors/codes.hpp"
#include "compose/results/status.hpp"
#include "compose/results/sync.hpp"
#include "file-routines/file_routines.hpp"
#include "ml/embedder_select.hpp"
#include "compose/results/trace.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

namespace tamrow::compose::results {

// The JSON forms of the answers.
const json::Record<StatusRow>& json_record(json::Tag<StatusRow>) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; the language makes this initialisation thread-safe. The other record functions here
  // follow the same pattern.
  static const auto r = json::Record<StatusRow>("StatusRow").field("id", &StatusRow::id).field("status", &StatusRow::status);
  return r;
}
const json::Record<TraceNode>& json_record(json::Tag<TraceNode>) {
  static const auto r = json::Record<TraceNode>("TraceNode")
                            .field("id", &TraceNode::id)
                            .field("kind", &TraceNode::kind)
                            .field("status", &TraceNode::status)
                            .field("title", &TraceNode::title);
  return r;
}
const json::Record<TraceEdge>& json_record(json::Tag<TraceEdge>) {
  static const auto r = json::Record<TraceEdge>("TraceEdge")
                            .field("from", &TraceEdge::from)
                            .field("kind", &TraceEdge::kind)
                            .field("to", &TraceEdge::to);
  return r;
}
const json::Record<SyncReport>& json_record(json::Tag<SyncReport>) {
  // not_embedded is the one optional key: it is left out when no value is set, as after a sync
  // that had its model, and may be missing when read.
  static const auto r = json::Record<SyncReport>("SyncReport")
                            .field("theorems", &SyncReport::theorems)
                            .field("citations", &SyncReport::citations)
                            .field("cites_edges", &SyncReport::cites_edges)
                            .field("proof_uses_edges", &SyncReport::proof_uses_edges)
                            .field("unresolved_cites", &SyncReport::unresolved_cites)
                            .field("embedded", &SyncReport::embedded)
                            .field("not_embedded", &SyncReport::not_embedded, json::MayBeAbsent | json::SkipIfNone);
  return r;
}
const json::Record<Trace>& json_record(json::Tag<Trace>) {
  static const auto r = json::Record<Trace>("Trace").field("nodes", &Trace::nodes).field("edges", &Trace::edges);
  return r;
}

}  // namespace tamrow::compose::results

namespace tamrow::cli::commands {

namespace {

namespace res = compose::results;

errors::CmdStatus command_error(Error e) { return tl::unexpected(errors::CommandError(std::move(e))); }

// Sends the envelope in machine mode and the human text otherwise. A failed envelope write is
// returned as an error, while a failed terminal write is ignored. Without a verdict the envelope
// is ok; only a verdict of kind Unknown makes it not ok, and the data is still sent with it.
template <class T>
errors::CmdStatus write_answer(const char* command, const T& data, const std::string& human,
                               std::optional<output::Verdict> verdict = std::nullopt) {
  if (output::ctx().machine()) {
    // An unknown verdict is a run that could not do its work: not ok.
    const bool ok = !verdict || verdict->kind != output::Verdict::Kind::Unknown;
    // The envelope holds a pointer to the caller's data, so data must outlive the write below.
    output::Envelope<T> env{.ok = ok, .verdict = verdict, .data = &data, .meta = output::new_envelope_meta(command)};
    auto wrote = output::write_envelope_data(env);
    if (!wrote) return command_error(std::move(wrote.error()));
    return {};
  }
  if (!human.empty()) (void)output::write_stdout_line(human);  // terminal text is best effort
  return {};
}

// A failed write wins over the code passed in: the error is returned and the code is dropped.
Result<std::uint8_t, errors::CommandError> exit_of(errors::CmdStatus st, errors::ExitCode code = errors::ExitCode::Success) {
  if (!st) return tl::unexpected(std::move(st.error()));
  return static_cast<std::uint8_t>(code);
}

}  // namespace

Result<std::uint8_t, errors::CommandError> run_results_command(const ResultsArgs& args) {
  const std::filesystem::path root = args.root.value_or(".");
  std::filesystem::path rag_dir;
  // Directories are resolved before the subcommand is looked at, so a data root that cannot be
  // determined also stops status and trace, unless the index directory was given.
  if (args.rag_dir) {
    rag_dir = *args.rag_dir;
  } else {
    auto data_root = paths::resolve_data_root();
    if (!data_root) return tl::unexpected(errors::CommandError(std::move(data_root.error())));
    rag_dir = *data_root / "rag";
  }
  // Past this block library always holds a path, which the dereferences in the sync branch rely
  // on.
  std::optional<std::filesystem::path> library = args.library;
  if (!library) {
    auto lib = paths::resolve_library_root();
    if (!lib) return tl::unexpected(errors::CommandError(std::move(lib.error())));
    library = *lib;
  }
  const res::LeanPolicy lean = res::lean_policy_from_env();

  if (const auto* status = std::get_if<args::results::Status>(&args.command)) {
    auto rows = res::load_results_inputs(root, lean);
    if (!rows) return tl::unexpected(errors::CommandError(std::move(rows.error())));
    std::vector<res::StatusRow> shown;
    for (auto& r : *rows) {
      // Without an id every row is kept. An id that matches nothing leaves an empty list, which
      // still succeeds: machine mode gets an empty array and the terminal gets no output.
      if (!status->id || r.id == *status->id) shown.push_back(std::move(r));
    }
    std::string human;
    for (const auto& r : shown) human += fmt::format("{:<14} {}\n", r.status, r.id);
    return exit_of(write_answer("results.status", shown, human));
  }
  if (const auto* trace = std::get_if<args::results::Trace>(&args.command)) {
    auto t = res::trace_theorem(root, library, trace->id, lean);
    if (!t) return tl::unexpected(errors::CommandError(std::move(t.error())));
    std::string human;
    for (const auto& n : t->nodes) {
      // A node without a status shows "-", which keeps the columns aligned; a missing title is
      // simply blank.
      human += fmt::format("{:<12} {:<14} {} {}\n", n.kind, n.status.value_or("-"), n.id, n.title.value_or(""));
    }
    for (const auto& e : t->edges) human += fmt::format("  {} --{}--> {}\n", e.from, e.kind, e.to);
    return exit_of(write_answer("results.trace", *t, human));
  }
  // sync: the library first, so a library that cannot be opened writes nothing.
  if (auto lib = file_routines::open_library_layout(*library); !lib) {
    return tl::unexpected(errors::CommandError(std::move(lib.error()).context("open library")));
  }
  // Loaded only here, so status and trace never need a model.
  auto embedder = ml::embedder_from_env();
  if (!embedder) {
    // The theorem graph needs no model: it is written, and the answer says
    // which statements the index did not get.
    auto graph = res::sync_theorem_graph(root, *library);
    if (!graph) return tl::unexpected(errors::CommandError(std::move(graph.error())));
    // Only the report member is moved out; graph->units is untouched and is counted on the next
    // line.
    res::SyncReport report = std::move(graph->report);
    report.not_embedded = graph->units.size();
    // The same reason serves the terminal text and the verdict, so both outputs give the same
    // count and cause.
    const std::string reason = fmt::format("{} theorem statements not embedded: model unavailable (embedder: {})",
                                           *report.not_embedded, embedder.error().message());
    const std::string human = fmt::format(
        "results: +{} theorems, +{} citations, +{} cites, +{} proof-uses\n  {}\n  run `results sync` again once the "
        "model can be loaded to index them\n",
        report.theorems, report.citations, report.cites_edges, report.proof_uses_edges, reason);
    // The graph has been written, yet the run counts as incomplete: the Unknown verdict makes the
    // envelope not ok, and the exit code is VerifyUnknown rather than Success.
    return exit_of(write_answer("results.sync", report, human, output::Verdict::unknown(reason)),
                   errors::ExitCode::VerifyUnknown);
  }
  // The first * unwraps the result and the second the pointer it holds; the check above guarantees
  // the result has a value.
  auto report = res::run_results_sync(root, rag_dir, *library, **embedder);
  if (!report) return tl::unexpected(errors::CommandError(std::move(report.error())));
  std::string human = fmt::format("results: +{} theorems, +{} citations, +{} cites, +{} proof-uses, {} embedded\n",
                                  report->theorems, report->citations, report->cites_edges,
                                  report->proof_uses_edges, report->embedded);
  // Unresolved citations are listed but do not fail the sync, which still exits with Success.
  if (!report->unresolved_cites.empty()) {
    human += fmt::format("  unresolved cites: {}\n", fmt::join(report->unresolved_cites, ", "));
  }
  return exit_of(write_answer("results.sync", *report, human));
}

}  // namespace tamrow::cli::commands
