// The `extract` family: claim detection tools.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace extract_rows {

namespace e = args::extract;

// First step of the chain: `report.md` becomes `report.segments.json`, which `gold-init`, `batch`
// and `citations` then read. The `.tex` ending is what selects LaTeX handling, so a LaTeX file
// under another name is treated as something else.
Form<e::Segment> segment_cmd() {
  using Record = e::Segment;
  return Form<Record>("segment", "Preprocess + segment a document into sentences (writes <stem>.segments.json)")
      .arg(positional(FIELD(file)).req().about(
          "Input document (markdown, plain text, or LaTeX when it ends in .tex)"))
      .arg(option(FIELD(out)).req().about("Output directory for artifacts"));
}

// People edit the skeleton after it is written, so running the command twice must not replace it.
// That is why overwriting needs an explicit flag, and why its help spells out the loss.
Form<e::GoldInit> gold_init_cmd() {
  using Record = e::GoldInit;
  return Form<Record>("gold-init",
                      "Generate an annotation skeleton from a segmentation (writes <stem>.gold.toml). "
                      "Refuses to overwrite an existing gold file unless --force is passed, to prevent "
                      "clobbering human annotations")
      .arg(positional(FIELD(segments)).req().about(
          "A .segments.json produced by `extract segment`"))
      .arg(option(FIELD(out)).req())
      .arg(flag(FIELD(force)).about(
          "Overwrite an existing gold file (DESTRUCTIVE: discards existing annotations)"));
}

// The two optional stages thin out what the LLM must answer, in a fixed order. A heading is
// answered by the prefilter and never needs the classifier; a sentence that the classifier is
// unsure of stays pending. With neither option, no sentence is answered in advance. The classifier
// has no on/off flag: giving the path is what turns it on.
Form<e::Batch> batch_cmd() {
  using Record = e::Batch;
  return Form<Record>("batch", "Create an LLM extraction batch from a segmentation (writes <stem>.batch.json)")
      .arg(positional(FIELD(segments)).req())
      .arg(option(FIELD(out)).req())
      .arg(flag(FIELD(prefilter)).about(
          "Run the deterministic not-checkable prefilter: pre-answer obvious non-claims "
          "(headings, operative clauses, rhetorical questions, short fragments) so the "
          "driving LLM only sees the escalated remainder"))
      .arg(option(FIELD(classifier)).about(
          "Path to a trained local-classifier head (JSON from `train-claim-classifier`). "
          "When set, confident sentences are routed locally (bge + logistic, "
          "decided_by=\"local-clf\") and only the uncertain band stays pending for the "
          "LLM. Runs AFTER --prefilter"));
}

// Several directories may be given, and tags are numbered from 0, so two directories yield tags 0
// and 1. The tags let the trainer compare domains, so gold files from different domains belong in
// separate directories.
Form<e::EmbedGold> embed_gold_cmd() {
  using Record = e::EmbedGold;
  return Form<Record>("embed-gold",
                      "Embed gold sentences with the native bge embedder and write a feature file "
                      "(TCLF) for `train-claim-classifier`. Fully in-house: no Python")
      .arg(option(FIELD(gold)).req().about(
          "One or more directories of *.gold.toml. Each dir becomes a domain tag "
          "(0,1,\u2026) for the trainer's cross-domain report"))
      .arg(option(FIELD(out)).req().about(
          "Output feature file (e.g. `claim_features.bin`)"));
}

// Takes no output option because the prompt is printed. Requests already answered, for example by
// the prefilter, are not pending and so are left out.
Form<e::Prompt> prompt_cmd() {
  using Record = e::Prompt;
  return Form<Record>("prompt", "Print the rendered prompt for all pending requests in a batch")
      .arg(positional(FIELD(batch)).req());
}

// The batch file itself is rewritten, hence no output option; copy it first to keep the unanswered
// state. Each answer names its request through `request_id`, such as `s0` in the example.
Form<e::AnswerBatch> answer_batch_cmd() {
  using Record = e::AnswerBatch;
  return Form<Record>("answer-batch", "Apply a JSON array of answers to a batch (in place)")
      .arg(positional(FIELD(batch)).req())
      .arg(option(FIELD(responses)).req().about(
          "JSON file: `[{\"request_id\":\"s0\",\"checkable\":true,...}, ...]`"));
}

// Takes directories, not single files, and both are required, since a score needs answers and
// labels for the same documents. Batches should have gone through `answer-batch` first.
Form<e::Eval> eval_cmd() {
  using Record = e::Eval;
  return Form<Record>("eval", "Score answered batches against gold labels")
      .arg(option(FIELD(gold)).req().about("Directory of *.gold.toml files"))
      .arg(option(FIELD(batches)).req().about("Directory of *.batch.json files"));
}

// Enters the chain from outside: it writes the segments and the gold file in one go, so neither
// `segment` nor `gold-init` is needed for such data. The overwrite guard is the same as in
// `gold-init`.
Form<e::Import> import_cmd() {
  using Record = e::Import;
  return Form<Record>("import", "Import a labeled external dataset (CSV) into segments + gold (`binary_only`)")
      .arg(positional(FIELD(file)).req().about(
          "Input CSV (e.g. `ClaimBuster` groundtruth.csv, Claimify export)"))
      .arg(option(FIELD(dataset)).req().about("Dataset format: claimbuster | claimify"))
      .arg(option(FIELD(out)).req().about(
          "Output directory for <stem>.segments.json + <stem>.gold.toml"))
      .arg(flag(FIELD(force)).about(
          "Overwrite an existing gold file (DESTRUCTIVE: discards existing annotations)"));
}

// Reads the raw document, not a segmentation, so it can be run without `segment`.
Form<e::Coherence> coherence_cmd() {
  using Record = e::Coherence;
  return Form<Record>("coherence", "Deterministic writer checks; reports count-mismatch nudges in a document")
      .arg(positional(FIELD(file)).req().about("Input document (markdown / plain text)"));
}

// Without `--bib` the references come from the document's own text, so a document that lacks a
// reference list needs the option.
Form<e::Citations> citations_cmd() {
  using Record = e::Citations;
  return Form<Record>("citations", "Resolve in-text citations against the document's own reference apparatus")
      .arg(positional(FIELD(segments)).req().about("Segmented document (*.segments.json)"))
      .arg(option(FIELD(bib)).about(
          "Optional explicit bibliography source (.bib / .bbl); otherwise the apparatus is "
          "extracted from the document text itself"));
}

constexpr Alternative<ExtractCommand> kSubcommands[] = {
    alternative<ExtractCommand, segment_cmd>(),
    alternative<ExtractCommand, gold_init_cmd>(),
    alternative<ExtractCommand, batch_cmd>(),
    alternative<ExtractCommand, embed_gold_cmd>(),
    alternative<ExtractCommand, prompt_cmd>(),
    alternative<ExtractCommand, answer_batch_cmd>(),
    alternative<ExtractCommand, eval_cmd>(),
    alternative<ExtractCommand, import_cmd>(),
    alternative<ExtractCommand, coherence_cmd>(),
    alternative<ExtractCommand, citations_cmd>(),
};
// The table names each form function once, and a form left out of it can't be reached from the
// command line. The order has to agree with `ExtractCommand`; the build stops if it does not.
static_assert(in_variant_order(kSubcommands));

Form<ExtractCommand> extract_form() {
  return Form<ExtractCommand>("extract", "Claim detection: segmentation, gold sets, LLM batches, eval")
      .subcommands(kSubcommands);
}

}  // namespace extract_rows

Command extract_command() { return extract_rows::extract_form().build(); }

// The returned variant holds the record of the subcommand the user chose, for example an `e::Eval`
// with both directories after `extract eval`.
ExtractCommand fill_extract(const Matches& m) { return filled<extract_rows::extract_form>(m); }

std::vector<Probe<CliCommand>> extract_fields() { return fields_of<extract_rows::extract_form>(); }

}  // namespace tamrow::cli::grammar
