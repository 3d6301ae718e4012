// The `rag` family: the unified retrieval index.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command rag_command() {
  return command("rag", "Unified RAG over the library, Lean graph, and code: query, sync, status")
      .needs_subcommand()
      .arg(option("rag_dir").path().glob().about(
          "Override the RAG directory (default: `~/.tamrow/rag`)"))
      .arg(option("library").path().glob().about(
          "Override the library root (default: `~/.tamrow/library`)"))
      .sub(command("query", "Search the unified index")
               .arg(positional("query").req())
               .arg(option("k").u64().def("5"))
               .arg(option("corpus").about("Restrict to a corpus: `library`, `lean`, or `code`"))
               .arg(option("project").about("Restrict to a project / workspace key"))
               .arg(option("kind").about(
                   "Restrict to a unit kind (e.g. `pdf_chunk`, `lean_decl`, `code_item`)"))
               .arg(option("collection")
                        .about("Restrict to the members of a citation collection (e.g. `legal`). "
                               "Resolves the collection's entry keys and scopes the search to them"))
               .arg(flag("hybrid").about("Fuse lexical (BM25) with dense via RRF"))
               .arg(flag("rerank").about(
                   "Reorder the shortlist with a local cross-encoder before returning it. Retrieves "
                   "`--rerank-depth` candidates, scores each against the query, and keeps the best "
                   "`k`. Reported scores become the model's raw logits rather than cosines"))
               .arg(option("rerank_depth")
                        .u64()
                        .def("50")
                        .about("How many candidates to retrieve before reranking. Recall is "
                               "whatever the dense stage puts inside this depth, so raising it is "
                               "what lets the reranker find something the dense order buried"))
               .arg(option("min_score").f32().about(
                   "Return nothing rather than the least bad match when no candidate scores at "
                   "least this logit. Requires `--rerank`: a cosine cannot carry this decision, "
                   "since a query the corpus cannot answer scores 0.755 against 0.911 for one it "
                   "answers well. Pass `0` for the model's own relevance boundary")))
      .sub(command("sync", "Reconcile a corpus into the index. Supports `library` and `filesystem`")
               .arg(option("corpus").def("library"))
               .arg(flag("shallow").about(
                   "Index title-level `entry` units only, skipping the body-level `pdf_chunk` "
                   "passages read from each entry's full-text store (`<lib>/ocr/<key>.jsonl`). "
                   "Faster, and safe: a shallow pass reconciles entry units alone and leaves "
                   "existing passages alone"))
               .arg(flag("deep").hide().about(
                   "Accepted and ignored. Body-level passages are indexed by default"))
               .arg(flag("force").about(
                   "Proceed even when the reconcile would drop most of the corpus"))
               .arg(option("root").path().about(
                   "Root directory to walk for `.md` files. Required when `--corpus filesystem`"))
               .arg(option("project").about(
                   "Project name used to scope filesystem units in the index (e.g. "
                   "`mun-archives`). Required when `--corpus filesystem`")))
      .sub(command("rebuild", "Wipe and rebuild the index from scratch (library corpus)")
               .long_text("Wipe and rebuild the index from scratch (library corpus).\n\n"
                          "The wipe spans every corpus but only the library is rebuilt here, so "
                          "this refuses when another corpus holds units it would destroy without "
                          "restoring. Pass `--force` to accept that loss.")
               .arg(flag("deep").about("Index body-level `pdf_chunk` passages (see `sync --deep`)"))
               .arg(flag("force").about(
                   "Proceed even though non-library corpora will be wiped and not rebuilt")))
      .sub(command("status", "Per-corpus counts and the model in use"))
      .sub(command("doctor", "Report drift between the registry and the vector backend")
               .long_text("Report drift between the registry and the vector backend.\n\n"
                          "A healthy index has one vector per registry row. Drift is reachable "
                          "because a reconcile writes the backend, the lexical index and the "
                          "registry in sequence with no rollback, so a kill in the middle leaves "
                          "them out of step."))
      .sub(command("prune", "Drop every unit of a corpus from the index")
               .long_text("Drop every unit of a corpus from the index.\n\n"
                          "The repair for a corpus whose source is gone. A reconcile cannot "
                          "express it: `sync` decides what to keep by walking that source, so with "
                          "the source absent there is nothing to reconcile against and the rows "
                          "stay.\n\n"
                          "Runs in-process against the index files, so stop the daemon first "
                          "(`tamrow daemon stop`); it holds the single lexical-index writer.")
               .arg(option("corpus").req())
               .arg(option("project").about(
                   "Narrow to one project within the corpus (a workspace id for `code` and "
                   "`workspace`, a project name for `filesystem`)"))
               .arg(flag("yes").about(
                   "Confirm the drop. Without it the command reports what it would remove and "
                   "exits non-zero")));
}

RagArgs fill_rag(const Matches& m) {
  namespace r = args::rag;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  RagCommand cmd;
  if (name == "query") {
    cmd = r::Query{s.text("query"),      s.u64("k"),           s.opt_text("corpus"),
                   s.opt_text("project"), s.opt_text("kind"),   s.opt_text("collection"),
                   s.flag("hybrid"),      s.flag("rerank"),     s.u64("rerank_depth"),
                   s.opt_f32("min_score")};
  } else if (name == "sync") {
    cmd = r::Sync{s.text("corpus"), s.flag("shallow"),  s.flag("deep"),
                  s.flag("force"),  s.opt_path("root"), s.opt_text("project")};
  } else if (name == "rebuild") {
    cmd = r::Rebuild{s.flag("deep"), s.flag("force")};
  } else if (name == "status") {
    cmd = r::Status{};
  } else if (name == "doctor") {
    cmd = r::Doctor{};
  } else {
    cmd = r::Prune{s.text("corpus"), s.opt_text("project"), s.flag("yes")};
  }
  return RagArgs{m.opt_path("rag_dir"), m.opt_path("library"), std::move(cmd)};
}

}  // namespace tamrow::cli::grammar
