// Workspace and manuscript commands, provenance and numerics, and compose.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

namespace workspace_rows {

// The name is required, so a bare init is refused by the parser before any record is filled.
Form<Init> init_form() {
  using Record = Init;
  return Form<Record>("init", "Initialise a new Tamrow workspace in the current directory")
      .arg(positional(FIELD(name)).req().about("Workspace name (e.g. \"pmp\")"));
}


// Declares no rule between its options, so combinations such as json with a baseline are accepted
// by the parser, and their meaning is left to the code that runs the checks. The long text holds
// what the short line can't: where the LaTeX root is found, and that a missing or empty one exits
// non-zero instead of passing.
Form<Check> check_form() {
  using Record = Check;
  return Form<Record>("check", "Run all CI checks and report")
      .long_text(
          "Run all CI checks and report.\n\n"
          "The checks read every .tex file below the LaTeX root: the `latex/` folder in the "
          "current directory, or the directory that TAMROW_LATEX_ROOT names (absolute, or "
          "relative to the current directory; `TAMROW_LATEX_ROOT=.` for a project with its "
          "main .tex at the top). When there is no such folder, or it holds no .tex file, the "
          "command says so and exits non-zero rather than reporting a clean run.")
      .arg(option(FIELD(check)).about(
          "Run only the named check (e.g. `em_dashes`, `quote_style`). May be repeated to run a "
          "subset"))
      .arg(flag(FIELD(json)).about(
          "Emit machine-readable JSON diagnostics on stdout instead of the default coloured "
          "human-readable output"))
      .arg(option(FIELD(baseline)).about(
          "Path to a baseline file. Diagnostics whose `<file>:<line>:<check>` triple appears in "
          "the baseline are silenced. Use `--write-baseline` to generate one"))
      .arg(option(FIELD(write_baseline))
               .about("Write the current diagnostics as a baseline file at the given path and exit "
                      "0. Future runs with `--baseline <path>` will silence everything in this "
                      "baseline"))
      .arg(flag(FIELD(fix)).about(
          "Auto-fix safe rule violations: em-dashes (--- and U+2014 become \", \"), straight ASCII "
          "double-quotes (converted to LaTeX backtick-pair style), and known abbreviation "
          "typesetting (sigma-algebra becomes \\(\\sigma\\)-algebra). Other rules are reported "
          "but not auto-fixed"));
}

// Only the path is required; the entry point may be left out. The path is described as relative to
// the workspace root, not to the current directory, and the form itself does not check it.
Form<Verify> verify_form() {
  using Record = Verify;
  return Form<Record>("verify", "Verify a single formal artefact (.lean / .smt2 / .py)")
      .arg(positional(FIELD(path)).req().about("Path to artefact, relative to workspace root"))
      .arg(option(FIELD(entry)).about("Optional named entry point inside the artefact"));
}

// The doubled backslash is C++ escaping: the help page shows a single one before claim. The id is
// the first braced argument of that macro.
Form<Trace> trace_form() {
  using Record = Trace;
  return Form<Record>("trace", "Walk the hypergraph from a claim id and print its provenance tree")
      .arg(positional(FIELD(claim_id)).req().about("claim id (the `\\claim{<id>}{...}{...}` first argument)"));
}

// named() sets the placeholder shown for a value, such as N or PATH. The defaults for top_k,
// workspace and embedder are written only in the help text, as no def() is set, so the text must
// change along with the code that applies them. The embedder is not declared as a choice here.
Form<ComposeArgs> compose_form() {
  using Record = ComposeArgs;
  return Form<Record>("compose",
                      "Fan out a query across the semantic / code / Lean layers and return a unified "
                      "`EvidencePack`. Use --format json for the canonical wire form")
      .arg(positional(FIELD(query)).req().about("Free-text query"))
      .arg(option(FIELD(top_k)).named("N").about("Per-layer top-k. Defaults to 5"))
      .arg(option(FIELD(workspace)).named("PATH").about("Override the workspace root (default: cwd)"))
      .arg(option(FIELD(embedder))
               .named("KIND")
               .about("Embedder for the semantic layer: `bge` (default, on-device ONNX) or "
                      "`fastembed` (requires TAMROW_FASTEMBED). Resolved through the "
                      "same `tamrow_ml::resolve_embedder` every other command uses, so compose's "
                      "dense scores are comparable with theirs"));
}

}  // namespace workspace_rows

// Each form below yields a pair: one function builds the command for the parser, the other fills
// the record from its matches. Both must use the same form, or the record would be read through
// arguments the parser was never given. The top-level table joins each pair under one name, and
// root_table aborts if that name differs from the form's.
Command init_command() { return workspace_rows::init_form().build(); }
Init fill_init(const Matches& m) { return filled<workspace_rows::init_form>(m); }
Command check_command() { return workspace_rows::check_form().build(); }
Check fill_check(const Matches& m) { return filled<workspace_rows::check_form>(m); }
Command verify_command() { return workspace_rows::verify_form().build(); }
Verify fill_verify(const Matches& m) { return filled<workspace_rows::verify_form>(m); }
Command trace_command() { return workspace_rows::trace_form().build(); }
Trace fill_trace(const Matches& m) { return filled<workspace_rows::trace_form>(m); }
Command compose_command() { return workspace_rows::compose_form().build(); }
ComposeArgs fill_compose(const Matches& m) { return filled<workspace_rows::compose_form>(m); }

// Joins the field lists of the five forms in this file that have arguments, in the order init,
// check, verify, trace, compose. A new form here must be added to the list by hand, since nothing
// in this function notices a missing one.
std::vector<Probe<CliCommand>> workspace_fields() {
  std::vector<Probe<CliCommand>> out;
  // The list holds pointers to functions of one type, which lets auto* deduce it; each is called
  // only when its turn comes. The vector returned by fields() lives until the inner loop ends, so
  // its elements can be moved out.
  for (auto* fields : {fields_of<workspace_rows::init_form>,
                       fields_of<workspace_rows::check_form>,
                       fields_of<workspace_rows::verify_form>,
                       fields_of<workspace_rows::trace_form>,
                       fields_of<workspace_rows::compose_form>})
    for (auto& f : fields()) out.push_back(std::move(f));
  return out;
}

// This command and the ones below have no form and no fill function. The top-level table pairs
// them with unit<>, which makes an empty record and ignores the matches. An argument added here
// would be parsed and then dropped; it needs a form, a fill function and a record<> entry as well.
Command build_command() {
  return command("build", "Run xelatex + biber + xelatex + xelatex with checks gating");
}

Command status_command() {
  return command("status",
                 "Check what this machine needs: the daemon, a workspace here, the citation library and index, the "
                 "OCR, ML and PDF workers; each missing one names the command that provides it. Exit 0 when ready");
}

// Has no format option of its own: the format the text mentions is the root's global option.
Command doctor_command() {
  return command("doctor",
                 "Print a self-diagnostic report: resolved paths, data-dir writability, active env "
                 "overrides, daemon presence, recent crash logs. Use `--format json` and pass to "
                 "`feedback --context-file`");
}

// The doubled backslash in the text prints as one, as in the macro's own spelling.
Command numerics_command() {
  return command("numerics", "Run all \\numverify aux records through the numerics orchestrator");
}

Command coverage_command() {
  return command("coverage", "Report the fraction of claims that have at least one provenance edge");
}

Command stale_summaries_command() {
  return command("stale-summaries", "List summaries whose source PDF was modified more recently");
}

// Idempotence is promised for node identity only, so the wording should not be widened to the
// hyperedges without checking the code that writes them.
Command materialize_command() {
  return command("materialize",
                 "Persist .aux records and .bib entries into the hypergraph; build Provenance "
                 "hyperedges per claim. Idempotent over node identity");
}

}  // namespace tamrow::cli::grammar
