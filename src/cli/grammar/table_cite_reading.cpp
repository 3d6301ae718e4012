// The `cite` subcommands that search, read and judge entries and check a
// project's citations: embed to check-project.
#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cite.hpp"
#include "cli/grammar/families.hpp"
#include "cli/grammar/table_cite_parts.hpp"

namespace tamrow::cli::grammar {
namespace {

namespace c = args::cite;

// ---- embedding, search, OCR and fidelity -----------------------------------

Form<c::Embed> embed_cmd() {
  using Record = c::Embed;
  // Keys and `--all` are accepted together, and the keys win: `embed --all somekey` is meant to
  // embed that entry alone. Neither is required by the form, so a call with no selection also
  // parses.
  return Form<Record>("embed", "Compute or refresh embeddings for entries")
      .arg(flag(FIELD(all)).about("Embed every entry in the library"))
      .arg(positional(FIELD(keys)).about("Specific keys to embed (overrides --all)"))
      .arg(option(FIELD(project)).about(
          "Project root for resolving summaries (for hash-driven re-embed)"));
}

// The resolved library decides which corpus is searched, and the user has no option here to pick
// one. A change to either search path has to keep the long text true, since it is the only place
// in this form that tells the two apart.
Form<c::Search> search_cmd() {
  using Record = c::Search;
  // The long text opens by repeating the short description, so the two have to be edited together.
  return Form<Record>("search", "Semantic search over the library's per-entry embeddings")
      .long_text(
          "Semantic search over the library's per-entry embeddings.\n\n"
          "Embeds the query with the resolved embedder and prints the top `--k` entries with "
          "their title / DOI / score. With `--with-snippet`, also pulls a representative OCR text "
          "block per result.\n\n"
          "Two corpora, picked by which library is resolved. For the machine default, the unified "
          "RAG index at `~/.tamrow/rag`, which carries `pdf_chunk` units as well as per-entry "
          "vectors. For any other `--library`, cosine similarity against every `.bin` under "
          "`<library>/embeddings/`, since the RAG index holds the default library's vectors and "
          "would answer from the wrong shelf.")
      .arg(positional(FIELD(query)).req().about("Natural-language query"))
      .arg(option(FIELD(k)).about("How many top hits to return"))
      .arg(flag(FIELD(json)).about("Emit a JSON array on stdout instead of the human-readable table"))
      .arg(flag(FIELD(with_snippet)).about(
          "Attach a representative OCR text-block snippet per hit (page 1, first block longer "
          "than 200 chars)"));
}

// The backend and the worker location come from the environment, so they are described in the long
// text and have no argument here. As with `embed`, named keys take precedence over `--all`.
// `--embed-math` writes a second file, `<key>.math.bin`, and leaves `<key>.bin` in place.
Form<c::Ocr> ocr_cmd() {
  using Record = c::Ocr;
  return Form<Record>("ocr", "Run math-aware OCR transcription on entries' PDFs")
      .long_text(
          "Run math-aware OCR transcription on entries' PDFs.\n\n"
          "Backend resolution: `TAMROW_OCR_BACKEND` env (`mineru` | `nougat`; default `mineru`). "
          "Worker location: `TAMROW_OCR_WORKER_CRATE` env, default "
          "`<manifest>/../tamrow-ocr-worker`.")
      .arg(flag(FIELD(all)).about("Run OCR on every entry in the library whose PDF is present"))
      .arg(positional(FIELD(keys)).about("Specific keys (overrides `--all`)"))
      .arg(flag(FIELD(embed_math)).about(
          "After OCR, also rebuild the math-aware embedding at `embeddings/<key>.math.bin` "
          "alongside the existing `<key>.bin`"));
}

// This is where a judging batch starts: `--llm-judge-queue` writes the file that the `llm-judge`
// subcommands then take as `--batch`. Only citations that the earlier rules could not classify go
// into it.
Form<c::CheckFidelity> check_fidelity_cmd() {
  using Record = c::CheckFidelity;
  // `--json` takes a path here and is bound with option(), while in `search`, `source-view` and
  // `check-project` it is a flag that switches the output. The automatic search for .bib files
  // applies when the bundle is a directory; for a single `.tex` file, `--bib` names the
  // bibliography.
  return Form<Record>("check-fidelity",
                      "Score citation fidelity for a citing LaTeX bundle (Axis B wedge). For each "
                      "`\\cite{...}` whose bib entry resolves to an arXiv paper, compares the cited "
                      "version against the latest known version via WI-4 structural diff and emits a "
                      "per-citation verdict: `Stable` / `Drifted` / `Resolvable` / `Unknown`")
      .arg(positional(FIELD(bundle)).req().about(
          "Path to a single `.tex` file OR a directory containing the citing bundle's .tex + .bib "
          "files"))
      .arg(option(FIELD(bib)).about(
          "Explicit .bib file path. If omitted, .bib files in `bundle` (when `bundle` is a "
          "directory) are auto-discovered"))
      .arg(option(FIELD(json)).about(
          "Write the full `FidelityReport` as JSON to this path. Stdout gets a human summary "
          "either way"))
      .arg(option(FIELD(llm_judge_queue))
               .about("Write pending classifications (cites with no Bluebook or rule-based "
                      "result) to a batch JSON file for Tier-3 judgment via `cite llm-judge "
                      "next/answer/commit`"));
}

// ---- judging, source view and project check --------------------------------

Form<c::llm_judge::Status> judge_status_cmd() {
  using Record = c::llm_judge::Status;
  // The batch is required here and in the other three judging subcommands because they are
  // separate processes that share nothing but that file.
  return Form<Record>("status", "Show pending / answered counts for a batch").arg(option(FIELD(batch)).req());
}

Form<c::llm_judge::Next> judge_next_cmd() {
  using Record = c::llm_judge::Next;
  // choice() ties each spelling to its enum value, so `--format json` arrives as
  // LlmJudgeFormat::Json and the handler compares no strings. A new format needs an enumerator and
  // a pair in this list.
  return Form<Record>("next", "Print the next pending request as markdown (or JSON with --format json)")
      .arg(option(FIELD(batch)).req())
      // Its own option: it shadows the root's --format here and never
      // shares a value with it in either direction.
      .arg(choice(FIELD(format), {{"md", c::LlmJudgeFormat::Md}, {"json", c::LlmJudgeFormat::Json}}));
}

// The request id says which pending request the answer belongs to, so several can be answered in
// any order. Only the rationale may be left out. The function names are listed in help text alone,
// so a change to the accepted set has to be repeated there by hand. Two of them are written with
// an underscore, `extended_by` and `refuted_by`.
Form<c::llm_judge::Answer> judge_answer_cmd() {
  using Record = c::llm_judge::Answer;
  return Form<Record>("answer", "Record a classification answer for a specific request")
      .arg(option(FIELD(batch)).req())
      .arg(option(FIELD(request_id)).req())
      .arg(option(FIELD(function)).req().about(
          "One of: supporting contrasting mentioning methods background distinguishing "
          "`extended_by` `refuted_by`"))
      .arg(option(FIELD(confidence)).req())
      .arg(option(FIELD(rationale)));
}

// This is the step that moves answers from the batch file into the graph. It takes the answered
// requests only, so with 3 of 5 answered it persists 3 and the other 2 have no classification to
// store.
Form<c::llm_judge::Commit> judge_commit_cmd() {
  using Record = c::llm_judge::Commit;
  return Form<Record>("commit",
                      "Persist all answered requests as Tier-3 `LlmJudge` Classifications in the graph")
      .arg(option(FIELD(batch)).req());
}

// Two readers use this table: the form of `llm-judge` below and parse_llm_judge_args() at the end
// of the file. Keeping one list means that a subcommand added here reaches both.
constexpr Alternative<c::LlmJudgeCommand> kLlmJudge[] = {
    alternative<c::LlmJudgeCommand, judge_status_cmd>(),
    alternative<c::LlmJudgeCommand, judge_next_cmd>(),
    alternative<c::LlmJudgeCommand, judge_answer_cmd>(),
    alternative<c::LlmJudgeCommand, judge_commit_cmd>(),
};
// The order is that of LlmJudgeCommand and not of CiteCommand, so this check is separate from the
// one on the family's part below.
static_assert(in_variant_order(kLlmJudge));

// The usual round is `next`, then `answer` with the request id, repeated until `status` shows
// nothing pending, then `commit`. The calls keep no session between them, so a round can be
// stopped and taken up again from the same batch file.
Form<c::LlmJudge> llm_judge_cmd() {
  return Form<c::LlmJudge>("llm-judge",
                           "Tier-3 LLM-judge CLI handshake \u2014 driven by chained Bash calls with no "
                           "HTTP, no API keys, no polling. The batch JSON file is the shared state")
      .subcommands(&c::LlmJudge::command, kLlmJudge);
}

// The user gives a bare value and not its scheme, because the lookup tries the known schemes
// itself. That is why there is one positional and no option to name the kind of identifier.
Form<c::SourceView> source_view_cmd() {
  using Record = c::SourceView;
  return Form<Record>("source-view",
                      "Show what the citation graph knows about a Source \u2014 its known parallel "
                      "identifiers, coordinate count by kind, distinct citing documents, and Function "
                      "classification distribution across all observed cites. The per-Source dashboard "
                      "view (Scite-style aggregate)")
      .arg(positional(FIELD(id)).req().about(
          "Identifier value to look up \u2014 try arxiv id, DOI, Bluebook cite, CELEX code, ECLI, "
          "federal register cite, etc. The graph's `find_source_by_any_identifier` tries all "
          "known schemes"))
      .arg(flag(FIELD(json)).about(
          "Output as JSON instead of human-readable. Useful for piping into MCP / HTTP surfaces"));
}

// A `.tex` file counts as a main only if it has a `\documentclass`, so chapters pulled in by a
// main are not checked as documents of their own. The path may be omitted, and the current
// directory is then used.
Form<c::CheckProject> check_project_cmd() {
  using Record = c::CheckProject;
  return Form<Record>("check-project",
                      "Batch-check every main (.tex with \\documentclass) under a project directory "
                      "against its auto-detected .bib, and report where sibling mains (e.g. main-light "
                      "/ main-dark) diverge. On first run this downloads and caches the on-device models")
      .arg(positional(FIELD(path)).about(
          "Project directory to search. Defaults to the current directory"))
      .arg(flag(FIELD(json)).about("Emit the full report as JSON instead of a human summary"));
}

}  // namespace

// This is the last part of the family. It holds the indices 30 to 36, which brings the total to
// the 37 alternatives that table_cite_parts.hpp checks against the size of CiteCommand.
constexpr Alternative<CiteCommand> kCiteReadingCommands[] = {
    cite_sub<embed_cmd>(),
    cite_sub<search_cmd>(),
    cite_sub<ocr_cmd>(),
    cite_sub<check_fidelity_cmd>(),
    cite_sub<llm_judge_cmd>(),
    cite_sub<source_view_cmd>(),
    cite_sub<check_project_cmd>(),
};
// This checks order and position only. The header's own assertion on the sum of the counts is what
// catches an alternative added to CiteCommand but to none of the parts.
static_assert(cite_commands_from(kCiteReadingFirst, kCiteReadingCommands));

// This stands outside the unnamed namespace so that other sources can call it, while kLlmJudge
// stays private to this one. It yields the nested LlmJudgeCommand without the CiteCommand around
// it, so `m` has to be the matches in which the `llm-judge` subcommand was chosen. A failure comes
// back as the error string of the expected.
tl::expected<args::cite::LlmJudgeCommand, std::string> parse_llm_judge_args(const Matches& m) {
  return read_chosen(m, kLlmJudge);
}

}  // namespace tamrow::cli::grammar
