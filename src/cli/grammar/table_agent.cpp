// Schema, completions and REPL: the commands that serve agents and shells.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace agent_rows {

// The pairs tie each accepted word to its enum value, so `zsh` is read as S::Zsh. `pwsh` is an
// alias and is mapped to a listed word first: it becomes `powershell`, then S::Powershell. An
// alias must therefore name a word from the list.
Form<Completions> completions_form() {
  using Record = Completions;
  using S = CompletionShell;
  // The names in brackets repeat the choices below by hand, so a new shell has to be added in both
  // places.
  return Form<Record>("completions",
                      "Print shell completions for the named shell (bash, zsh, fish, powershell, elvish)")
      .arg(positional_choice(
               FIELD(shell),
               {{"bash", S::Bash},
                {"zsh", S::Zsh},
                {"fish", S::Fish},
                {"powershell", S::Powershell},
                {"elvish", S::Elvish}})
               .req()
               .value_alias("pwsh", "powershell")
               .about("Shell to generate completions for"));
}

}  // namespace agent_rows

Command completions_command() { return agent_rows::completions_form().build(); }

Completions fill_completions(const Matches& m) { return filled<agent_rows::completions_form>(m); }

// The completions form is the only one in this group; `schema` and `repl` declare no arguments and
// contribute no fields.
std::vector<Probe<CliCommand>> agent_fields() { return fields_of<agent_rows::completions_form>(); }

Command schema_command() {
  return command("schema",
                 "Emit the full CLI surface (subcommands, args, exit codes, error codes, envelope "
                 "shape) as JSON for agent self-discovery");
}

Command repl_command() {
  return command("repl",
                 "NDJSON batch mode for long-running agents. Reads `{cmd, args, id}` requests on "
                 "stdin and emits envelope responses on stdout, one per line. EOF or "
                 "`{\"cmd\":\"exit\"}` ends the session");
}

}  // namespace tamrow::cli::grammar
