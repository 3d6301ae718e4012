// The `claim` family: authoring, bulk ingest and local verification.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace claim_rows {

namespace c = args::claim;

// FIELD is given a member name and nothing else, so it finds the struct through the local alias
// `Record`. A form function that uses FIELD has to declare that alias first, and a wrong alias
// would bind the rows to another struct.
Form<c::Add> add_cmd() {
  using Record = c::Add;
  // Evidence is split at commas only, because the entries themselves are full of colons:
  // `node_id:A,code:std::sync::Mutex` gives two entries, each still whole. In the PDF example,
  // page 1 with Y0 10 and Y1 20 marks a band 10 points high, about 0.14 inch.
  return Form<Record>("add", "Author one claim into a workspace")
      .arg(option(FIELD(workspace)).req().about("Target workspace id (the ULID returned by `POST /workspaces`)"))
      .arg(option(FIELD(text)).req().about("The claim text"))
      .arg(option(FIELD(evidence)).split_at(',').about(
          "Comma-separated evidence specifiers.  Each entry is one of: "
          "`node_id:<NODEID>`           \u2014 point at an existing node "
          "`code:<CANONICAL_PATH>`      \u2014 e.g. `code:std::sync::Mutex` "
          "`pdf:<PATH>:<PAGE>:<Y0>:<Y1>` \u2014 a span of an ingested PDF: PATH as it was ingested "
          "(absolute), PAGE and Y0/Y1 as its spans give them, Y0/Y1 in points (1/72 inch, not fractions "
          "of the page), e.g. `pdf:/papers/heat.pdf:1:10:20` "
          "`lean:<PROJECT_KEY>:<DECL_PATH>` \u2014 e.g. "
          "`lean:0fe0aaef24a8b339:Mathlib.Topology.Basic.continuous_id`"))
      .arg(option(FIELD(provenance)).about("Provenance: typed, manual, ingested, mined"))
      .arg(flag(FIELD(verified)).about("Whether the claim should be marked verified at creation time"))
      .arg(option(FIELD(source_doc)).about("Optional source-doc identifier (e.g. arXiv id, PDF basename)"))
      .arg(option(FIELD(speaker_label))
               .about("Optional speaker label (e.g. `@alice`); resolved through "
                      "`tamrow_claims::PrincipalLabels`"));
}

// The daemon table has an `ingest_cmd` too, with another return type. Both have external linkage,
// so the separate `_rows` namespaces are what keeps them from clashing.
Form<c::Ingest> ingest_cmd() {
  using Record = c::Ingest;
  return Form<Record>("ingest", "Bulk-ingest a JSON file containing an array of claim objects")
      .arg(option(FIELD(workspace)).req().about("Target workspace id"))
      .arg(positional(FIELD(file)).req().about("Path to a JSON file containing `[ {claim}, {claim}, ... ]`"));
}

Form<c::One> one_cmd() {
  using Record = c::One;
  return Form<Record>("one",
                      "Verify a single claim by its `claim_id` attribute (the "
                      "`\\claim{<id>}{...}` first argument, NOT the substrate `NodeId`)")
      .arg(positional(FIELD(claim_id)).req().about("Claim id"));
}

// The default of 64 is written in both help texts and no default is set on the row, so a change
// has to reach both strings as well as the code that applies it. Dropping the option would break
// scripts that already pass it.
Form<c::All> all_cmd() {
  using Record = c::All;
  return Form<Record>("all", "Verify every claim in the workspace")
      .arg(flag(FIELD(continue_on_error)).about("Continue verifying even after the first per-claim failure"))
      .arg(option(FIELD(concurrency))
               .about("Maximum number of concurrent verifies. Default 64")
               .long_about("Maximum number of concurrent verifies. Default 64.\n\n"
                           "Decorative in v0 because `Repository` isn't Clone; "
                           "per-claim work runs sequentially. Wire-stable so "
                           "`verify --all` v0.5 can flip on real concurrency "
                           "without breaking the surface."));
}

constexpr Alternative<c::ClaimVerifyCommand> kVerify[] = {
    alternative<c::ClaimVerifyCommand, one_cmd>(),
    alternative<c::ClaimVerifyCommand, all_cmd>(),
};
// Checked at compile time: a row added out of step with the variant stops the build instead of
// misrouting a subcommand.
static_assert(in_variant_order(kVerify));

// This level has an option of its own next to a nested choice, so its record is a struct and the
// chosen subcommand goes into the `command` member. For `claim verify one X`, that member holds a
// `One` whose claim id is X.
Form<c::ClaimVerifyArgs> verify_cmd() {
  using Record = c::ClaimVerifyArgs;
  return Form<Record>("verify",
                      "Walk a claim's `evidenced_by` edges and validate each piece against its source "
                      "layer. Runs locally against the on-disk workspace (no daemon required)")
      .arg(option(FIELD(workspace)).named("PATH").glob().about("Override the workspace root (default: cwd)"))
      .subcommands(&Record::command, kVerify);
}

constexpr Alternative<ClaimCommand> kSubcommands[] = {
    alternative<ClaimCommand, add_cmd>(),
    alternative<ClaimCommand, ingest_cmd>(),
    alternative<ClaimCommand, verify_cmd>(),
};
static_assert(in_variant_order(kSubcommands));

// With no options at this level the record is the variant itself, so `subcommands` needs no member
// pointer.
Form<ClaimCommand> claim_form() {
  return Form<ClaimCommand>("claim",
                            "Author claims and bulk-ingest corpora into a workspace via the daemon. Requires "
                            "the daemon to be running on `--socket`")
      .subcommands(kSubcommands);
}

}  // namespace claim_rows

Command claim_command() { return claim_rows::claim_form().build(); }

// Parsing and filling start from the same form, so a row added there reaches both. The matches
// must come from the command built by `claim_command`.
ClaimCommand fill_claim(const Matches& m) { return filled<claim_rows::claim_form>(m); }

std::vector<Probe<CliCommand>> claim_fields() { return fields_of<claim_rows::claim_form>(); }

}  // namespace tamrow::cli::grammar
