// Workspace and manuscript commands, provenance and numerics, and compose.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command init_command() {
  return command("init", "Initialise a new Tamrow workspace in the current directory")
      .arg(positional("name").req().about("Workspace name (e.g. \"pmp\")"));
}

Init fill_init(const Matches& m) { return Init{m.text("name")}; }

Command check_command() {
  return command("check", "Run all CI checks and report")
      .long_text(
          "Run all CI checks and report.\n\n"
          "The checks read every .tex file below the LaTeX root: the `latex/` folder in the "
          "current directory, or the directory that TAMROW_LATEX_ROOT names (absolute, or "
          "relative to the current directory; `TAMROW_LATEX_ROOT=.` for a project with its "
          "main .tex at the top). When there is no such folder, or it holds no .tex file, the "
          "command says so and exits non-zero rather than reporting a clean run.")
      .arg(option("check").many().about(
          "Run only the named check (e.g. `em_dashes`, `quote_style`). May be repeated to run a "
          "subset"))
      .arg(flag("json").about(
          "Emit machine-readable JSON diagnostics on stdout instead of the default coloured "
          "human-readable output"))
      .arg(option("baseline").path().about(
          "Path to a baseline file. Diagnostics whose `<file>:<line>:<check>` triple appears in "
          "the baseline are silenced. Use `--write-baseline` to generate one"))
      .arg(option("write_baseline")
               .path()
               .about("Write the current diagnostics as a baseline file at the given path and exit "
                      "0. Future runs with `--baseline <path>` will silence everything in this "
                      "baseline"))
      .arg(flag("fix").about(
          "Auto-fix safe rule violations: em-dashes (--- and U+2014 become \", \"), straight ASCII "
          "double-quotes (converted to LaTeX backtick-pair style), and known abbreviation "
          "typesetting (sigma-algebra becomes \\(\\sigma\\)-algebra). Other rules are reported "
          "but not auto-fixed"));
}

Check fill_check(const Matches& m) {
  return Check{m.texts("check"), m.flag("json"), m.opt_path("baseline"), m.opt_path("write_baseline"),
               m.flag("fix")};
}

Command build_command() {
  return command("build", "Run xelatex + biber + xelatex + xelatex with checks gating");
}

Command status_command() {
  return command("status", "Show workspace status (counts of nodes, citations, summaries, ...)");
}

Command doctor_command() {
  return command("doctor",
                 "Print a self-diagnostic report: resolved paths, data-dir writability, active env "
                 "overrides, daemon presence, recent crash logs. Use `--format json` and pass to "
                 "`feedback --context-file`");
}

Command verify_command() {
  return command("verify", "Verify a single formal artefact (.lean / .smt2 / .py)")
      .arg(positional("path").path().req().about("Path to artefact, relative to workspace root"))
      .arg(option("entry").about("Optional named entry point inside the artefact"));
}

Verify fill_verify(const Matches& m) { return Verify{m.path("path"), m.opt_text("entry")}; }

Command numerics_command() {
  return command("numerics", "Run all \\numverify aux records through the numerics orchestrator");
}

Command trace_command() {
  return command("trace", "Walk the hypergraph from a claim id and print its provenance tree")
      .arg(positional("claim_id").req().about(
          "claim id (the `\\claim{<id>}{...}{...}` first argument)"));
}

Trace fill_trace(const Matches& m) { return Trace{m.text("claim_id")}; }

Command coverage_command() {
  return command("coverage", "Report the fraction of claims that have at least one provenance edge");
}

Command stale_summaries_command() {
  return command("stale-summaries", "List summaries whose source PDF was modified more recently");
}

Command materialize_command() {
  return command("materialize",
                 "Persist .aux records and .bib entries into the hypergraph; build Provenance "
                 "hyperedges per claim. Idempotent over node identity");
}

Command compose_command() {
  return command("compose",
                 "Fan out a query across the semantic / code / Lean layers and return a unified "
                 "`EvidencePack`. Use --format json for the canonical wire form")
      .arg(positional("query").req().about("Free-text query"))
      .arg(option("top_k").u64().named("N").about("Per-layer top-k. Defaults to 5"))
      .arg(option("workspace").path().named("PATH").about(
          "Override the workspace root (default: cwd)"))
      .arg(option("embedder")
               .named("KIND")
               .def("bge")
               .about("Embedder for the semantic layer: `bge` (default, on-device ONNX) or "
                      "`fastembed` (requires TAMROW_FASTEMBED). Resolved through the "
                      "same `tamrow_ml::resolve_embedder` every other command uses, so compose's "
                      "dense scores are comparable with theirs"));
}

ComposeArgs fill_compose(const Matches& m) {
  return ComposeArgs{m.text("query"), m.opt_u64("top_k"), m.opt_path("workspace"), m.text("embedder")};
}

}  // namespace tamrow::cli::grammar
