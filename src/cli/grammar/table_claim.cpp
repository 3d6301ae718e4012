// The `claim` family: authoring, bulk ingest and local verification.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command claim_command() {
  return command("claim",
                 "Author claims and bulk-ingest corpora into a workspace via the daemon. Requires "
                 "the daemon to be running on `--socket`")
      .needs_subcommand()
      .sub(command("add", "Author one claim into a workspace")
               .arg(option("workspace").req().about(
                   "Target workspace id (the ULID returned by `POST /workspaces`)"))
               .arg(option("text").req().about("The claim text"))
               .arg(option("evidence").many().split_at(',').about(
                   "Comma-separated evidence specifiers.  Each entry is one of: "
                   "`node_id:<NODEID>`           \u2014 point at an existing node "
                   "`code:<CANONICAL_PATH>`      \u2014 e.g. `code:std::sync::Mutex` "
                   "`pdf:<PATH>:<PAGE>:<Y0>:<Y1>` \u2014 Y0/Y1 in fractional units (0.0-1.0) "
                   "`lean:<PROJECT_KEY>:<DECL_PATH>` \u2014 e.g. "
                   "`lean:0fe0aaef24a8b339:Mathlib.Topology.Basic.continuous_id`"))
               .arg(option("provenance").def("manual").about(
                   "Provenance: typed, manual, ingested, mined"))
               .arg(flag("verified").def("true").about(
                   "Whether the claim should be marked verified at creation time"))
               .arg(option("source_doc").about(
                   "Optional source-doc identifier (e.g. arXiv id, PDF basename)"))
               .arg(option("speaker_label")
                        .about("Optional speaker label (e.g. `@alice`); resolved through "
                               "`tamrow_claims::PrincipalLabels`")))
      .sub(command("ingest", "Bulk-ingest a JSON file containing an array of claim objects")
               .arg(option("workspace").req().about("Target workspace id"))
               .arg(positional("file").path().req().about(
                   "Path to a JSON file containing `[ {claim}, {claim}, ... ]`")))
      .sub(command("verify",
                   "Walk a claim's `evidenced_by` edges and validate each piece against its source "
                   "layer. Runs locally against the on-disk workspace (no daemon required)")
               .needs_subcommand()
               .sub(command("one",
                            "Verify a single claim by its `claim_id` attribute (the "
                            "`\\claim{<id>}{...}` first argument, NOT the substrate `NodeId`)")
                        .arg(positional("claim_id").req().about("Claim id")))
               .sub(command("all", "Verify every claim in the workspace")
                        .arg(flag("continue_on_error").about(
                            "Continue verifying even after the first per-claim failure"))
                        .arg(option("concurrency")
                                 .u64()
                                 .def("64")
                                 .about("Maximum number of concurrent verifies. Default 64")
                                 .long_about("Maximum number of concurrent verifies. Default 64.\n\n"
                                             "Decorative in v0 because `Repository` isn't Clone; "
                                             "per-claim work runs sequentially. Wire-stable so "
                                             "`verify --all` v0.5 can flip on real concurrency "
                                             "without breaking the surface.")))
               .arg(option("workspace").path().named("PATH").glob().about(
                   "Override the workspace root (default: cwd)")));
}

ClaimCommand fill_claim(const Matches& m) {
  namespace c = args::claim;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "add")
    return c::Add{s.text("workspace"), s.text("text"), s.texts("evidence"), s.text("provenance"),
                  s.flag("verified"), s.opt_text("source_doc"), s.opt_text("speaker_label")};
  if (name == "ingest") return c::Ingest{s.text("workspace"), s.path("file")};
  const Matches& v = chosen(s);
  c::ClaimVerifyCommand cmd = s.subcommand_name() == "one"
                                  ? c::ClaimVerifyCommand{c::One{v.text("claim_id")}}
                                  : c::ClaimVerifyCommand{c::All{v.flag("continue_on_error"), v.u64("concurrency")}};
  return c::ClaimVerifyArgs{std::move(cmd), s.opt_path("workspace")};
}

}  // namespace tamrow::cli::grammar
