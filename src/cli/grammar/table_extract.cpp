// The `extract` family: claim detection tools.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command extract_command() {
  return command("extract", "Claim detection: segmentation, gold sets, LLM batches, eval")
      .needs_subcommand()
      .sub(command("segment", "Preprocess + segment a document into sentences (writes <stem>.segments.json)")
               .arg(positional("file").path().req().about(
                   "Input document (markdown, plain text, or LaTeX when it ends in .tex)"))
               .arg(option("out").path().req().about("Output directory for artifacts")))
      .sub(command("gold-init",
                   "Generate an annotation skeleton from a segmentation (writes <stem>.gold.toml). "
                   "Refuses to overwrite an existing gold file unless --force is passed, to prevent "
                   "clobbering human annotations")
               .arg(positional("segments").path().req().about(
                   "A .segments.json produced by `extract segment`"))
               .arg(option("out").path().req())
               .arg(flag("force").about(
                   "Overwrite an existing gold file (DESTRUCTIVE: discards existing annotations)")))
      .sub(command("batch", "Create an LLM extraction batch from a segmentation (writes <stem>.batch.json)")
               .arg(positional("segments").path().req())
               .arg(option("out").path().req())
               .arg(flag("prefilter").about(
                   "Run the deterministic not-checkable prefilter: pre-answer obvious non-claims "
                   "(headings, operative clauses, rhetorical questions, short fragments) so the "
                   "driving LLM only sees the escalated remainder"))
               .arg(option("classifier").path().about(
                   "Path to a trained local-classifier head (JSON from `train-claim-classifier`). "
                   "When set, confident sentences are routed locally (bge + logistic, "
                   "decided_by=\"local-clf\") and only the uncertain band stays pending for the "
                   "LLM. Runs AFTER --prefilter")))
      .sub(command("embed-gold",
                   "Embed gold sentences with the native bge embedder and write a feature file "
                   "(TCLF) for `train-claim-classifier`. Fully in-house: no Python")
               .arg(option("gold").path().many().req().about(
                   "One or more directories of *.gold.toml. Each dir becomes a domain tag "
                   "(0,1,\u2026) for the trainer's cross-domain report"))
               .arg(option("out").path().req().about(
                   "Output feature file (e.g. `claim_features.bin`)")))
      .sub(command("prompt", "Print the rendered prompt for all pending requests in a batch")
               .arg(positional("batch").path().req()))
      .sub(command("answer-batch", "Apply a JSON array of answers to a batch (in place)")
               .arg(positional("batch").path().req())
               .arg(option("responses").path().req().about(
                   "JSON file: `[{\"request_id\":\"s0\",\"checkable\":true,...}, ...]`")))
      .sub(command("eval", "Score answered batches against gold labels")
               .arg(option("gold").path().req().about("Directory of *.gold.toml files"))
               .arg(option("batches").path().req().about("Directory of *.batch.json files")))
      .sub(command("import", "Import a labeled external dataset (CSV) into segments + gold (`binary_only`)")
               .arg(positional("file").path().req().about(
                   "Input CSV (e.g. `ClaimBuster` groundtruth.csv, Claimify export)"))
               .arg(option("dataset").req().about("Dataset format: claimbuster | claimify"))
               .arg(option("out").path().req().about(
                   "Output directory for <stem>.segments.json + <stem>.gold.toml"))
               .arg(flag("force").about(
                   "Overwrite an existing gold file (DESTRUCTIVE: discards existing annotations)")))
      .sub(command("coherence", "Deterministic writer checks; reports count-mismatch nudges in a document")
               .arg(positional("file").path().req().about("Input document (markdown / plain text)")))
      .sub(command("citations", "Resolve in-text citations against the document's own reference apparatus")
               .arg(positional("segments").path().req().about("Segmented document (*.segments.json)"))
               .arg(option("bib").path().about(
                   "Optional explicit bibliography source (.bib / .bbl); otherwise the apparatus is "
                   "extracted from the document text itself")));
}

ExtractCommand fill_extract(const Matches& m) {
  namespace e = args::extract;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "segment") return e::Segment{s.path("file"), s.path("out")};
  if (name == "gold-init") return e::GoldInit{s.path("segments"), s.path("out"), s.flag("force")};
  if (name == "batch")
    return e::Batch{s.path("segments"), s.path("out"), s.flag("prefilter"), s.opt_path("classifier")};
  if (name == "embed-gold") return e::EmbedGold{s.paths("gold"), s.path("out")};
  if (name == "prompt") return e::Prompt{s.path("batch")};
  if (name == "answer-batch") return e::AnswerBatch{s.path("batch"), s.path("responses")};
  if (name == "eval") return e::Eval{s.path("gold"), s.path("batches")};
  if (name == "import") return e::Import{s.path("file"), s.text("dataset"), s.path("out"), s.flag("force")};
  if (name == "coherence") return e::Coherence{s.path("file")};
  return e::Citations{s.path("segments"), s.opt_path("bib")};
}

}  // namespace tamrow::cli::grammar
