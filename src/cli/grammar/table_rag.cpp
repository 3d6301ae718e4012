// The `rag` family: the unified retrieval index.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace rag_rows {

namespace r = args::rag;

// The corpus, project, kind and collection options narrow what is searched; the rest change how
// hits are ranked or cut. With `--rerank --rerank-depth 50 --k 10`, 50 candidates are fetched and
// scored and the best 10 returned, so a unit that retrieval put in place 51 can't be rescued.
Form<r::Query> query_cmd() {
  using Record = r::Query;
  // `--min-score` is measured in the reranker's logits, where 0 equals a probability of one half
  // under a sigmoid. The cosines quoted in its help, 0.755 and 0.911, are both high, so a cutoff
  // made for logits means nothing for them. Its tie to `--rerank` is stated as text here, not
  // declared on the row.
  return Form<Record>("query", "Search the unified index")
      .arg(positional(FIELD(query)).req())
      .arg(option(FIELD(k)))
      .arg(option(FIELD(corpus)).about("Restrict to a corpus: `library`, `lean`, or `code`"))
      .arg(option(FIELD(project)).about("Restrict to a project / workspace key"))
      .arg(option(FIELD(kind)).about(
          "Restrict to a unit kind (e.g. `pdf_chunk`, `lean_decl`, `code_item`)"))
      .arg(option(FIELD(collection))
               .about("Restrict to the members of a citation collection (e.g. `legal`). "
                      "Resolves the collection's entry keys and scopes the search to them"))
      .arg(flag(FIELD(hybrid)).about("Fuse lexical (BM25) with dense via RRF"))
      .arg(flag(FIELD(rerank)).about(
          "Reorder the shortlist with a local cross-encoder before returning it. Retrieves "
          "`--rerank-depth` candidates, scores each against the query, and keeps the best "
          "`k`. Reported scores become the model's raw logits rather than cosines"))
      .arg(option(FIELD(rerank_depth))
               .about("How many candidates to retrieve before reranking. Recall is "
                      "whatever the dense stage puts inside this depth, so raising it is "
                      "what lets the reranker find something the dense order buried"))
      .arg(option(FIELD(min_score)).about(
          "Return nothing rather than the least bad match when no candidate scores at "
          "least this logit. Requires `--rerank`: a cosine cannot carry this decision, "
          "since a query the corpus cannot answer scores 0.755 against 0.911 for one it "
          "answers well. Pass `0` for the model's own relevance boundary"));
}

// `--root` and `--project` are needed for the filesystem corpus only, so they can't be marked as
// required: a library sync would then ask for them too. `--deep` is hidden from the help but still
// declared, so that commands which pass it keep parsing. `--force` overrides the stop that guards
// against a source that looks nearly empty, such as an unmounted directory.
Form<r::Sync> sync_cmd() {
  using Record = r::Sync;
  return Form<Record>("sync", "Reconcile a corpus into the index. Supports `library` and `filesystem`")
      .arg(option(FIELD(corpus)))
      .arg(flag(FIELD(shallow)).about(
          "Index title-level `entry` units only, skipping the body-level `pdf_chunk` "
          "passages read from each entry's full-text store (`<lib>/ocr/<key>.jsonl`). "
          "Faster, and safe: a shallow pass reconciles entry units alone and leaves "
          "existing passages alone"))
      .arg(flag(FIELD(deep)).hide().about(
          "Accepted and ignored. Body-level passages are indexed by default"))
      .arg(flag(FIELD(force)).about(
          "Proceed even when the reconcile would drop most of the corpus"))
      .arg(option(FIELD(root)).about(
          "Root directory to walk for `.md` files. Required when `--corpus filesystem`"))
      .arg(option(FIELD(project)).about(
          "Project name used to scope filesystem units in the index (e.g. "
          "`mun-archives`). Required when `--corpus filesystem`"));
}

// More drastic than `sync`: everything is wiped first, yet only the library is filled again. If
// the index also holds `code` units, the command refuses until `--force` is given, and those units
// then have to be synced anew.
Form<r::Rebuild> rebuild_cmd() {
  using Record = r::Rebuild;
  return Form<Record>("rebuild", "Wipe and rebuild the index from scratch (library corpus)")
      .long_text("Wipe and rebuild the index from scratch (library corpus).\n\n"
                 "The wipe spans every corpus but only the library is rebuilt here, so "
                 "this refuses when another corpus holds units it would destroy without "
                 "restoring. Pass `--force` to accept that loss.")
      .arg(flag(FIELD(deep)).about("Index body-level `pdf_chunk` passages (see `sync --deep`)"))
      .arg(flag(FIELD(force)).about(
          "Proceed even though non-library corpora will be wiped and not rebuilt"));
}

Form<r::Status> status_cmd() {
  return Form<r::Status>("status", "Per-corpus counts and the model in use");
}

// Example of drift: a reconcile that is killed after writing vectors but before writing the
// registry leaves vectors with no matching row. The command reports this and takes no option to
// repair it.
Form<r::Doctor> doctor_cmd() {
  return Form<r::Doctor>("doctor", "Report drift between the registry and the vector backend")
      .long_text("Report drift between the registry and the vector backend.\n\n"
                 "A healthy index has one vector per registry row. Drift is reachable "
                 "because a reconcile writes the backend, the lexical index and the "
                 "registry in sequence with no rollback, so a kill in the middle leaves "
                 "them out of step.");
}

// The corpus is required, so a bare `prune` can't drop anything by accident. Without `--yes` it
// acts as a dry run, but exits non-zero, so a script must not take that code as a crash. The
// daemon has to be stopped first because the lexical index allows one writer at a time.
Form<r::Prune> prune_cmd() {
  using Record = r::Prune;
  return Form<Record>("prune", "Drop every unit of a corpus from the index")
      .long_text("Drop every unit of a corpus from the index.\n\n"
                 "The repair for a corpus whose source is gone. A reconcile cannot "
                 "express it: `sync` decides what to keep by walking that source, so with "
                 "the source absent there is nothing to reconcile against and the rows "
                 "stay.\n\n"
                 "Runs in-process against the index files, so stop the daemon first "
                 "(`tamrow daemon stop`); it holds the single lexical-index writer.")
      .arg(option(FIELD(corpus)).req())
      .arg(option(FIELD(project)).about(
          "Narrow to one project within the corpus (a workspace id for `code` and "
          "`workspace`, a project name for `filesystem`)"))
      .arg(flag(FIELD(yes)).about(
          "Confirm the drop. Without it the command reports what it would remove and "
          "exits non-zero"));
}

constexpr Alternative<RagCommand> kSubcommands[] = {
    alternative<RagCommand, query_cmd>(),
    alternative<RagCommand, sync_cmd>(),
    alternative<RagCommand, rebuild_cmd>(),
    alternative<RagCommand, status_cmd>(),
    alternative<RagCommand, doctor_cmd>(),
    alternative<RagCommand, prune_cmd>(),
};
// `RagCommand` and this table have to list the subcommands in the same order; the check turns a
// mismatch into a build error.
static_assert(in_variant_order(kSubcommands));

// The two directory overrides sit on `RagArgs`, not on each subcommand, so one declaration serves
// all six. Pointing `--rag-dir` at a scratch directory lets `rebuild` or `prune` be tried without
// touching the default index.
Form<RagArgs> rag_form() {
  using Record = RagArgs;
  return Form<Record>("rag", "Unified RAG over the library, Lean graph, and code: query, sync, status")
      .arg(option(FIELD(rag_dir)).glob().about("Override the RAG directory (default: `~/.tamrow/rag`)"))
      .arg(option(FIELD(library)).glob().about("Override the library root (default: `~/.tamrow/library`)"))
      .subcommands(&Record::command, kSubcommands);
}

}  // namespace rag_rows

Command rag_command() { return rag_rows::rag_form().build(); }

// The result carries the shared overrides and, in `command`, the record of the chosen subcommand,
// so the caller gets both from one call.
RagArgs fill_rag(const Matches& m) { return filled<rag_rows::rag_form>(m); }

std::vector<Probe<CliCommand>> rag_fields() { return fields_of<rag_rows::rag_form>(); }

}  // namespace tamrow::cli::grammar
