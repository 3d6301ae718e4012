// Reception, explain, feedback and fleet.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command reception_command() {
  return command("reception", "Citation-reception aggregate view (Layer-1 R2 dataset)")
      .needs_subcommand()
      .sub(command("lookup", "Fetch and display the reception aggregate for `canonical-id`")
               .long_text("Fetch and display the reception aggregate for `canonical-id`.\n\n"
                          "`canonical-id` is a canonical identifier (e.g. `arxiv/2412.14740v2`, "
                          "`doi/10.1038%2Fs41586-022-05172-4`, `ecli/ECLI:EU:C:2024:347`).\n\n"
                          "Reads from the local cache if a fresh copy exists; otherwise performs an "
                          "HTTPS GET against the configured reception base URL.")
               .arg(positional("canonical_id").req())
               .arg(flag("json").about(
                   "Emit machine-readable JSON instead of the default human-readable aggregate"))
               .arg(option("base_url").about(std::string("Override the reception base URL (defaults to `") +
                                             kReceptionDefaultBaseUrl + "`)")))
      .sub(command("refresh", "Force-refresh a single reception blob by invalidating its cache")
               .arg(positional("canonical_id").req())
               .arg(option("base_url").about("Override the reception base URL")));
}

ReceptionCommand fill_reception(const Matches& m) {
  namespace r = args::reception;
  const Matches& s = chosen(m);
  if (m.subcommand_name() == "lookup")
    return r::Lookup{s.text("canonical_id"), s.flag("json"), s.opt_text("base_url")};
  return r::Refresh{s.text("canonical_id"), s.opt_text("base_url")};
}

Command explain_command() {
  return command("explain",
                 "Print the explanation for an Tamrow error code (e.g. `tamrow explain E3002`). Use "
                 "`--list` to see every code in the taxonomy")
      .arg(positional("code").about("Error code to explain (e.g. `E3002`). Omit to use `--list`"))
      .arg(flag("list").about("Print a one-line index of every code in the taxonomy"));
}

ExplainArgs fill_explain(const Matches& m) { return ExplainArgs{m.opt_text("code"), m.flag("list")}; }

Command feedback_command() {
  return command("feedback", "Submit feedback (bug report, feature request, or suggestion) to Tamrow.")
      .arg(option("kind").req().about("Kind of feedback: bug, issue, feature, or suggestion"))
      .arg(option("title").req().about("Short title summarising the feedback (required, non-empty)"))
      .arg(option("body").req().about("Full description of the feedback (required, non-empty)"))
      .arg(option("context_file")
               .path()
               .named("FILE")
               .about("Path to a JSON object file whose keys are merged into the context payload "
                      "sent with the report.  Caller keys win over defaults"))
      .arg(option("dedup_key")
               .named("KEY")
               .about("Optional deduplication key.  The server will collapse repeated submissions "
                      "with the same key into a single issue"));
}

FeedbackCmd fill_feedback(const Matches& m) {
  return FeedbackCmd{m.text("kind"), m.text("title"), m.text("body"), m.opt_path("context_file"),
                     m.opt_text("dedup_key")};
}

Command fleet_command() {
  return command("fleet", "Show fleet update telemetry (admin). Requires `TAMROW_ADMIN_KEY`")
      .arg(positional("machine_id").about(
          "Show the update-event timeline for one machine instead of the fleet summary"))
      .arg(option("account_id").about(
          "Account that owns the machine (required with a `machine_id`). Machine ids are only "
          "unique within an account; read it from the fleet summary's account column"))
      .arg(option("stale_secs").u64().about(
          "Mark machines not seen within this many seconds as stale (fleet view)"))
      .arg(option("limit").u32().about("Max events to show in the per-machine timeline"));
}

FleetArgs fill_fleet(const Matches& m) {
  return FleetArgs{m.opt_text("machine_id"), m.opt_text("account_id"), m.opt_u64("stale_secs"),
                   m.opt_u32("limit")};
}

}  // namespace tamrow::cli::grammar
