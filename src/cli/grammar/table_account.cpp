// Account, installation and update commands.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {

Command login_command() {
  return command("login",
                 "Sign in via device-code login: request a code, show it, then poll until the web "
                 "page approves it")
      .arg(flag("emit_code").about(
          "Print the verification URL and user code, then exit 0 without polling. For an agent "
          "that wants to hand the sign-in to the person at the keyboard: the JSON envelope carries "
          "a `user_instruction` sentence to relay, and the person runs the approval in their own "
          "browser while the agent gets on with something else"))
      .arg(flag("no_browser").about(
          "Do not open a browser; print the URL instead. Also honoured as `TAMROW_NO_BROWSER=1`. "
          "Implied over SSH and on a Linux box with no display"));
}

Login fill_login(const Matches& m) { return Login{m.flag("emit_code"), m.flag("no_browser")}; }

Command logout_command() {
  return command("logout", "Sign out: revoke and remove the stored device-login token");
}

Command whoami_command() {
  return command("whoami",
                 "Report who this machine is signed in as, which credential answered. Exits 51 "
                 "when signed out, so a script can branch on it");
}

Command migrate_command() {
  return command("migrate",
                 "Move an existing install onto the managed layout: the tree at `<tamrow root>/bin`, "
                 "a shell profile hook, and the MCP server registered at user scope. Re-runnable, "
                 "and it never deletes the folder it moved away from. `--dry-run` reports the plan")
      .arg(flag("dry_run").about("Report what would change and change nothing"))
      .arg(flag("no_client").about("Leave the Claude Code registration alone"))
      .arg(flag("no_modify_path").about("Write no shell profile hook"));
}

MigrateArgs fill_migrate(const Matches& m) {
  return MigrateArgs{m.flag("dry_run"), m.flag("no_client"), m.flag("no_modify_path")};
}

Command claude_plugin_path_command() {
  return command("claude-plugin-path",
                 "Stage a Claude Code plugin directory and print its absolute path. This is the "
                 "command a marketplace entry names as a command source, so it prints one path and "
                 "nothing else, whatever `--format` says");
}

Command update_command() {
  const std::string about =
      "Self-update: check, apply, info. A bare `tamrow update` checks, which is the form the "
      "install contract documents";
  return command("update", about)
      .long_text(about +
                 ".\n\nThe subcommand is kept in the record's named `command` field because the "
                 "command-line parser accepts an optional subcommand only on a named field.")
      .sub(command("check", "Check whether a newer version is available (does not install)"))
      .sub(command("apply", "Download, verify, and install the latest release; then restart the daemon")
               .arg(flag("allow_major").about(
                   "Allow major-version upgrades, which are never installed without it")))
      .sub(command("info", "Print current version, embedded pubkey fingerprint, and update channel"));
}

Update fill_update(const Matches& m) {
  namespace u = args::update;
  const Matches* s = m.subcommand();
  if (!s) return Update{std::nullopt};
  const std::string& name = m.subcommand_name();
  if (name == "check") return Update{u::Check{}};
  if (name == "apply") return Update{u::Apply{s->flag("allow_major")}};
  return Update{u::Info{}};
}

}  // namespace tamrow::cli::grammar
