// The `results` family: the theorem results graph.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command results_command() {
  return command("results",
                 "Results graph: ingest theorem macros, compute verification status, trace "
                 "provenance. Subcommands: sync")
      .needs_subcommand()
      .arg(option("root").path().glob().about("Workspace root (default: current directory)"))
      .arg(option("rag_dir").path().glob().about(
          "Override the RAG directory (default: `~/.tamrow/rag`)"))
      .arg(option("library").path().glob().about(
          "Override the citation library root (default: `~/.tamrow/library`)"))
      .sub(command("sync", "Scan macros, persist the subgraph, and embed statements"))
      .sub(command("status", "Report each theorem's verification status, computed from its artifacts")
               .arg(option("id").about("Restrict to a single theorem id")))
      .sub(command("trace",
                   "Walk a theorem's proof-uses and cite edges, hydrating cited library entries and "
                   "annotating every node with its computed status")
               .arg(positional("id").req().about("The theorem id to trace from")));
}

ResultsArgs fill_results(const Matches& m) {
  namespace r = args::results;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  ResultsCommand cmd = name == "sync"     ? ResultsCommand{r::Sync{}}
                       : name == "status" ? ResultsCommand{r::Status{s.opt_text("id")}}
                                          : ResultsCommand{r::Trace{s.text("id")}};
  return ResultsArgs{m.opt_path("root"), m.opt_path("rag_dir"), m.opt_path("library"), std::move(cmd)};
}

}  // namespace tamrow::cli::grammar
