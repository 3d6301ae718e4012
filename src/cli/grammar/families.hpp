#pragma once
// Internal: the tables of the command families, one file each. Every family
// declares its command(s) and the fill function that turns that level's
// `Matches` into its record; the root table puts them in help order.

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "cli/grammar/bound_args.hpp"
#include "cli/grammar/cli.hpp"
#include "cli/grammar/parser.hpp"
#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

// Workspace, manuscript, provenance, numerics and compose.
Command init_command();
Init fill_init(const Matches& m);
Command check_command();
Check fill_check(const Matches& m);
Command build_command();
Command status_command();
Command doctor_command();
Command verify_command();
Verify fill_verify(const Matches& m);
Command numerics_command();
Command trace_command();
Trace fill_trace(const Matches& m);
Command coverage_command();
Command stale_summaries_command();
Command materialize_command();
Command compose_command();
ComposeArgs fill_compose(const Matches& m);

Command formalize_command();
FormalizeCommand fill_formalize(const Matches& m);

Command claim_command();
ClaimCommand fill_claim(const Matches& m);

Command rag_command();
RagArgs fill_rag(const Matches& m);

Command results_command();
ResultsArgs fill_results(const Matches& m);

// Account, installation and update.
Command login_command();
Login fill_login(const Matches& m);
Command logout_command();
Command whoami_command();
Command migrate_command();
MigrateArgs fill_migrate(const Matches& m);
Command claude_plugin_path_command();
Command update_command();
Update fill_update(const Matches& m);

Command rust_command();
Rust fill_rust(const Matches& m);

// Daemon, GPU and PDF-ML.
Command daemon_command();
DaemonCommand fill_daemon(const Matches& m);
Command pdf_ml_command();
PdfMl fill_pdf_ml(const Matches& m);
Command gpu_command();
Gpu fill_gpu(const Matches& m);

Command extract_command();
ExtractCommand fill_extract(const Matches& m);

// Reception, explain, feedback and fleet.
Command reception_command();
ReceptionCommand fill_reception(const Matches& m);
Command explain_command();
ExplainArgs fill_explain(const Matches& m);
Command feedback_command();
FeedbackCmd fill_feedback(const Matches& m);
Command fleet_command();
FleetArgs fill_fleet(const Matches& m);

// Schema, completions and REPL.
Command schema_command();
Command completions_command();
Completions fill_completions(const Matches& m);
Command repl_command();

// The chosen subcommand of a level that requires one; a parse that got this
// far always has one.
const Matches& chosen(const Matches& m);

// The record of a parsed level of the command that `make()` declares. The
// parser hands over only what the table accepts, so a level that cannot be
// read means the table and its reader are out of step: fatal.
template <auto make>
auto filled(const Matches& m) -> typename decltype(make())::Record {
  auto r = make().read(m);
  if (!r) {
    std::fprintf(stderr, "fatal: the '%s' table and its reader disagree: %s\n", m.command().name.c_str(),
                 r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Every bound argument of the top-level command that `make()` declares.
template <auto make>
std::vector<Probe<CliCommand>> fields_of() {
  return alternative<CliCommand, make>().probes();
}

// Every bound argument of each family's top-level commands, seen from the
// command they fill; `cite` has its own (cite_fields).
std::vector<Probe<CliCommand>> workspace_fields();
std::vector<Probe<CliCommand>> formalize_fields();
std::vector<Probe<CliCommand>> claim_fields();
std::vector<Probe<CliCommand>> rag_fields();
std::vector<Probe<CliCommand>> results_fields();
std::vector<Probe<CliCommand>> account_fields();
std::vector<Probe<CliCommand>> rust_fields();
std::vector<Probe<CliCommand>> daemon_fields();
std::vector<Probe<CliCommand>> extract_fields();
std::vector<Probe<CliCommand>> online_fields();
std::vector<Probe<CliCommand>> agent_fields();

}  // namespace tamrow::cli::grammar
