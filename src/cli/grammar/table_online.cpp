// Reception, explain, feedback and fleet.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace online_rows {

namespace r = args::reception;

// A fresh cached copy is used before the network, so the result may lag behind the server;
// `refresh` is the way round that. In the DOI example the slash inside the identifier is written
// `%2F`, which leaves the first slash as the only one, between scheme and id.
Form<r::Lookup> lookup_cmd() {
  using Record = r::Lookup;
  // The default URL is joined in from the constant so that the help can't drift from it. Starting
  // with a `std::string` makes each `+` a concatenation, where adding two plain literals would not
  // compile.
  return Form<Record>("lookup", "Fetch and display the reception aggregate for `canonical-id`")
      .long_text("Fetch and display the reception aggregate for `canonical-id`.\n\n"
                 "`canonical-id` is a canonical identifier (e.g. `arxiv/2412.14740v2`, "
                 "`doi/10.1038%2Fs41586-022-05172-4`, `ecli/ECLI:EU:C:2024:347`).\n\n"
                 "Reads from the local cache if a fresh copy exists; otherwise performs an "
                 "HTTPS GET against the configured reception base URL.")
      .arg(positional(FIELD(canonical_id)).req())
      .arg(flag(FIELD(json)).about("Emit machine-readable JSON instead of the default human-readable aggregate"))
      .arg(option(FIELD(base_url))
               .about(std::string("Override the reception base URL (defaults to `") + kReceptionDefaultBaseUrl +
                      "`)"));
}

// Works on one identifier per call and drops its cached copy, so the next read has to go to the
// server.
Form<r::Refresh> refresh_cmd() {
  using Record = r::Refresh;
  return Form<Record>("refresh", "Force-refresh a single reception blob by invalidating its cache")
      .arg(positional(FIELD(canonical_id)).req())
      .arg(option(FIELD(base_url)).about("Override the reception base URL"));
}

constexpr Alternative<ReceptionCommand> kReception[] = {
    alternative<ReceptionCommand, lookup_cmd>(),
    alternative<ReceptionCommand, refresh_cmd>(),
};
static_assert(in_variant_order(kReception));

// Neither subcommand shares an option at this level; `--base-url` is declared separately in both,
// so it comes after `lookup` or `refresh`.
Form<ReceptionCommand> reception_form() {
  return Form<ReceptionCommand>("reception", "Citation-reception aggregate view (Layer-1 R2 dataset)")
      .subcommands(kReception);
}

// Both the code and `--list` are optional, because either one alone is a full request. The form
// does not rule out giving both or neither, so the code that runs the command has to settle those
// cases.
Form<ExplainArgs> explain_form() {
  using Record = ExplainArgs;
  return Form<Record>("explain",
                      "Print the explanation for an Tamrow error code (e.g. `tamrow explain E3002`). Use "
                      "`--list` to see every code in the taxonomy")
      .arg(positional(FIELD(code)).about("Error code to explain (e.g. `E3002`). Omit to use `--list`"))
      .arg(flag(FIELD(list)).about("Print a one-line index of every code in the taxonomy"));
}

// Kind, title and body are required, while the context file and the key are extras. A key in the
// context file replaces a default of the same name, so avoid reusing names by accident. Sending
// the same `--dedup-key` twice ends in one issue, which makes a retry after a failed call
// harmless.
Form<FeedbackCmd> feedback_form() {
  using Record = FeedbackCmd;
  return Form<Record>("feedback", "Submit feedback (bug report, feature request, or suggestion) to Tamrow.")
      .arg(option(FIELD(kind)).req().about("Kind of feedback: bug, issue, feature, or suggestion"))
      .arg(option(FIELD(title)).req().about("Short title summarising the feedback (required, non-empty)"))
      .arg(option(FIELD(body)).req().about("Full description of the feedback (required, non-empty)"))
      .arg(option(FIELD(context_file))
               .named("FILE")
               .about("Path to a JSON object file whose keys are merged into the context payload "
                      "sent with the report.  Caller keys win over defaults"))
      .arg(option(FIELD(dedup_key))
               .named("KEY")
               .about("Optional deduplication key.  The server will collapse repeated submissions "
                      "with the same key into a single issue"));
}

// One form covers two views: `fleet` alone gives the summary, `fleet M --account-id A` the
// timeline of machine M. The account can't be marked as required, since the summary would then
// demand it too. `--stale-secs` matters only for the summary and `--limit` only for the timeline.
Form<FleetArgs> fleet_form() {
  using Record = FleetArgs;
  return Form<Record>("fleet", "Show fleet update telemetry (admin). Requires `TAMROW_ADMIN_KEY`")
      .arg(positional(FIELD(machine_id))
               .about("Show the update-event timeline for one machine instead of the fleet summary"))
      .arg(option(FIELD(account_id))
               .about("Account that owns the machine (required with a `machine_id`). Machine ids are only "
                      "unique within an account; read it from the fleet summary's account column"))
      .arg(option(FIELD(stale_secs))
               .about("Mark machines not seen within this many seconds as stale (fleet view)"))
      .arg(option(FIELD(limit)).about("Max events to show in the per-machine timeline"));
}

}  // namespace online_rows

// Four independent commands share this table, each with a build and fill pair. Only reception has
// subcommands, so its fill returns a variant and the others return plain structs.
Command reception_command() { return online_rows::reception_form().build(); }
ReceptionCommand fill_reception(const Matches& m) { return filled<online_rows::reception_form>(m); }
Command explain_command() { return online_rows::explain_form().build(); }
ExplainArgs fill_explain(const Matches& m) { return filled<online_rows::explain_form>(m); }
Command feedback_command() { return online_rows::feedback_form().build(); }
FeedbackCmd fill_feedback(const Matches& m) { return filled<online_rows::feedback_form>(m); }
Command fleet_command() { return online_rows::fleet_form().build(); }
FleetArgs fill_fleet(const Matches& m) { return filled<online_rows::fleet_form>(m); }

// The probes are typed by `CliCommand`, the same for every family, which is what lets lists from
// different forms go into one vector. A fifth form in this table would have to be named here as
// well.
std::vector<Probe<CliCommand>> online_fields() {
  std::vector<Probe<CliCommand>> out;
  for (auto* fields : {fields_of<online_rows::reception_form>,
                       fields_of<online_rows::explain_form>,
                       fields_of<online_rows::feedback_form>,
                       fields_of<online_rows::fleet_form>})
    for (auto& f : fields()) out.push_back(std::move(f));
  return out;
}

}  // namespace tamrow::cli::grammar
