// The `formalize` family: bindings between LaTeX proofs and Lean.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace formalize_rows {

namespace f = args::formalize;

// The option every subcommand takes, filling the field of the same name.
template <class R>
Field<R, std::optional<Path>> lean_root() {
  using Record = R;
  // FIELD needs a type called `Record`, so the template parameter is aliased to that name. The
  // return type fixes the member as an optional path, which keeps "not given" apart from a given
  // path and lets the fallbacks apply. With no option and no config entry, workspace `/w` gives
  // `/w/lean`.
  return option(FIELD(lean_root)).named("PATH").about(
      "The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to "
      "`<workspace>/lean`");
}

// If binding A depends on B and B on C, `--slice A` checks A, B and C and skips the rest. DAG
// discrepancies are only warnings until `--fail-on-dag` is passed, so a CI job that relies on them
// has to set it.
Form<f::Check> check_cmd() {
  using Record = f::Check;
  return Form<Record>("check",
                      "Verify every in-scope binding (resolve, sorry-free, axiom-audited, "
                      "drift-locked) and exit nonzero on any non-live binding")
      .arg(option(FIELD(slice)).about("Restrict to the dependency closure of this binding id"))
      .arg(flag(FIELD(fail_on_dag)).about(
          "Treat DAG discrepancies (claimed-but-unused / used-but-undeclared) as hard "
          "failures rather than warnings"))
      .arg(lean_root<Record>());
}

// Meant for looking, not for gating: a broken binding shows in the table but does not change the
// outcome. Use `check` where the exit code matters.
Form<f::Status> status_cmd() {
  using Record = f::Status;
  return Form<Record>("status", "Read-only status table; never fails on binding status").arg(lean_root<Record>());
}

// The doubled backslash in the id's help text matters: a single one would turn `\t` into a tab and
// print `amrowthm`. Without `--yes` a person confirms the receipt before the lock is written, so
// unattended runs need the flag.
Form<f::Approve> approve_cmd() {
  using Record = f::Approve;
  return Form<Record>("approve",
                      "Record a human sign-off: render the receipt (LaTeX statement against the Lean "
                      "type and its machine prose), confirm, then write the drift lock. On a terminal "
                      "without `--yes` it prompts; `--yes` writes non-interactively")
      .arg(positional(FIELD(binding_id)).req().about("The `\\tamrowthm` binding id to approve"))
      .arg(option(FIELD(by)).about("Approver identity recorded in the lock"))
      .arg(flag(FIELD(yes)).about("Write the lock entry without the interactive prompt (CI re-sign)"))
      .arg(lean_root<Record>());
}

// Shows the stored sign-off beside prose derived afresh from the Lean type, so a change since
// approval can be seen. It writes nothing; renewing the lock is left to `approve`.
Form<f::Receipt> receipt_cmd() {
  using Record = f::Receipt;
  return Form<Record>("receipt",
                      "Re-print the stored sign-off as a receipt (read-only), re-deriving the current "
                      "machine prose from the Lean type")
      .arg(positional(FIELD(binding_id)).req().about("The `\\tamrowthm` binding id to show"))
      .arg(lean_root<Record>());
}

constexpr Alternative<FormalizeCommand> kSubcommands[] = {
    alternative<FormalizeCommand, check_cmd>(),
    alternative<FormalizeCommand, status_cmd>(),
    alternative<FormalizeCommand, approve_cmd>(),
    alternative<FormalizeCommand, receipt_cmd>(),
};
// Fails the build if a row is added, moved or dropped without the same change in
// `FormalizeCommand`.
static_assert(in_variant_order(kSubcommands));

Form<FormalizeCommand> formalize_form() {
  return Form<FormalizeCommand>("formalize", "Formal CI between hand-written (LaTeX) proofs and Lean declarations")
      .subcommands(kSubcommands);
}

}  // namespace formalize_rows

Command formalize_command() { return formalize_rows::formalize_form().build(); }

FormalizeCommand fill_formalize(const Matches& m) { return filled<formalize_rows::formalize_form>(m); }

std::vector<Probe<CliCommand>> formalize_fields() { return fields_of<formalize_rows::formalize_form>(); }

}  // namespace tamrow::cli::grammar
