// The `results` family: the theorem results graph.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace results_rows {

namespace r = args::results;

Form<r::Sync> sync_cmd() { return Form<r::Sync>("sync", "Scan macros, persist the subgraph, and embed statements"); }

// The id is an option without req(), so a line that leaves it out is still accepted, unlike in
// trace_cmd, where the id is positional and required.
Form<r::Status> status_cmd() {
  using Record = r::Status;
  return Form<Record>("status", "Report each theorem's verification status, computed from its artifacts")
      .arg(option(FIELD(id)).about("Restrict to a single theorem id"));
}

Form<r::Trace> trace_cmd() {
  using Record = r::Trace;
  return Form<Record>("trace",
                      "Walk a theorem's proof-uses and cite edges, hydrating cited library entries and "
                      "annotating every node with its computed status")
      .arg(positional(FIELD(id)).req().about("The theorem id to trace from"));
}

// Each row takes its form function as a template argument, so the table is a compile-time
// constant. Rows must stand in the order of ResultsCommand's alternatives: Sync, Status, Trace.
constexpr Alternative<ResultsCommand> kSubcommands[] = {
    alternative<ResultsCommand, sync_cmd>(),
    alternative<ResultsCommand, status_cmd>(),
    alternative<ResultsCommand, trace_cmd>(),
};
// A row added or moved out of step with ResultsCommand stops the build here.
static_assert(in_variant_order(kSubcommands));

// Declares its three path options on the parent with glob(), so the subcommand forms don't repeat
// them.
Form<ResultsArgs> results_form() {
  using Record = ResultsArgs;
  return Form<Record>("results",
                      "Results graph: ingest theorem macros, compute verification status, trace "
                      "provenance. Subcommands: sync")
      .arg(option(FIELD(root)).glob().about("Workspace root (default: current directory)"))
      .arg(option(FIELD(rag_dir)).glob().about("Override the RAG directory (default: `~/.tamrow/rag`)"))
      .arg(option(FIELD(library)).glob().about("Override the citation library root (default: `~/.tamrow/library`)"))
      .subcommands(&Record::command, kSubcommands);
}

}  // namespace results_rows

// This function, fill_results and results_fields all start from results_form, so a change to the
// form reaches the parser, the record and the field list together.
Command results_command() { return results_rows::results_form().build(); }

ResultsArgs fill_results(const Matches& m) { return filled<results_rows::results_form>(m); }

std::vector<Probe<CliCommand>> results_fields() { return fields_of<results_rows::results_form>(); }

}  // namespace tamrow::cli::grammar
