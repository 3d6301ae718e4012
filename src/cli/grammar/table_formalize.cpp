// The `formalize` family: bindings between LaTeX proofs and Lean.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace {

Arg lean_root() {
  return option("lean_root").path().named("PATH").about(
      "The Lean project root. Defaults to `[formalize].lean_root` in `.tamrow.toml`, then to "
      "`<workspace>/lean`");
}

}  // namespace

Command formalize_command() {
  return command("formalize", "Formal CI between hand-written (LaTeX) proofs and Lean declarations")
      .needs_subcommand()
      .sub(command("check",
                   "Verify every in-scope binding (resolve, sorry-free, axiom-audited, "
                   "drift-locked) and exit nonzero on any non-live binding")
               .arg(option("slice").about("Restrict to the dependency closure of this binding id"))
               .arg(flag("fail_on_dag").about(
                   "Treat DAG discrepancies (claimed-but-unused / used-but-undeclared) as hard "
                   "failures rather than warnings"))
               .arg(lean_root()))
      .sub(command("status", "Read-only status table; never fails on binding status").arg(lean_root()))
      .sub(command("approve",
                   "Record a human sign-off: render the receipt (LaTeX statement against the Lean "
                   "type and its machine prose), confirm, then write the drift lock. On a terminal "
                   "without `--yes` it prompts; `--yes` writes non-interactively")
               .arg(positional("binding_id").req().about("The `\\tamrowthm` binding id to approve"))
               .arg(option("by").def("").about("Approver identity recorded in the lock"))
               .arg(flag("yes").about("Write the lock entry without the interactive prompt (CI re-sign)"))
               .arg(lean_root()))
      .sub(command("receipt",
                   "Re-print the stored sign-off as a receipt (read-only), re-deriving the current "
                   "machine prose from the Lean type")
               .arg(positional("binding_id").req().about("The `\\tamrowthm` binding id to show"))
               .arg(lean_root()));
}

FormalizeCommand fill_formalize(const Matches& m) {
  namespace f = args::formalize;
  const Matches& s = chosen(m);
  const std::string& name = m.subcommand_name();
  if (name == "check") return f::Check{s.opt_text("slice"), s.flag("fail_on_dag"), s.opt_path("lean_root")};
  if (name == "status") return f::Status{s.opt_path("lean_root")};
  if (name == "approve")
    return f::Approve{s.text("binding_id"), s.text("by"), s.flag("yes"), s.opt_path("lean_root")};
  return f::Receipt{s.text("binding_id"), s.opt_path("lean_root")};
}

}  // namespace tamrow::cli::grammar
