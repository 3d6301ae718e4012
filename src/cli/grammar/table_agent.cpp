// Schema, completions and REPL: the commands that serve agents and shells.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command schema_command() {
  return command("schema",
                 "Emit the full CLI surface (subcommands, args, exit codes, error codes, envelope "
                 "shape) as JSON for agent self-discovery");
}

Command completions_command() {
  return command("completions",
                 "Print shell completions for the named shell (bash, zsh, fish, powershell, elvish)")
      .arg(positional("shell")
               .req()
               .one_of({"bash", "zsh", "fish", "powershell", "elvish"})
               .value_alias("pwsh", "powershell")
               .about("Shell to generate completions for"));
}

Completions fill_completions(const Matches& m) {
  const std::string shell = m.choice("shell");
  if (shell == "zsh") return Completions{CompletionShell::Zsh};
  if (shell == "fish") return Completions{CompletionShell::Fish};
  if (shell == "powershell") return Completions{CompletionShell::Powershell};
  if (shell == "elvish") return Completions{CompletionShell::Elvish};
  return Completions{CompletionShell::Bash};
}

Command repl_command() {
  return command("repl",
                 "NDJSON batch mode for long-running agents. Reads `{cmd, args, id}` requests on "
                 "stdin and emits envelope responses on stdout, one per line. EOF or "
                 "`{\"cmd\":\"exit\"}` ends the session");
}

}  // namespace tamrow::cli::grammar
