// Account, installation and update commands.
#include "cli/grammar/families.hpp"

namespace tamrow::cli::grammar {
namespace account_rows {

// Each option takes its spelling from the field it is bound to: `no_browser` is given as
// `--no-browser`. Renaming the field therefore renames the option for users.
Form<Login> login_form() {
  using Record = Login;
  return Form<Record>("login",
                      "Sign in via device-code login: request a code, show it, then poll until the web "
                      "page approves it")
      .arg(flag(FIELD(emit_code)).about(
          "Print the verification URL and user code, then exit 0 without polling. For an agent "
          "that wants to hand the sign-in to the person at the keyboard: the JSON envelope carries "
          "a `user_instruction` sentence to relay, and the person runs the approval in their own "
          "browser while the agent gets on with something else"))
      .arg(flag(FIELD(no_browser)).about(
          "Do not open a browser; print the URL instead. Also honoured as `TAMROW_NO_BROWSER=1`. "
          "Implied over SSH and on a Linux box with no display"));
}

// All three are plain flags, so a bare `tamrow migrate` leaves them unset and makes the move; a
// report without changes has to be asked for.
Form<MigrateArgs> migrate_form() {
  using Record = MigrateArgs;
  return Form<Record>("migrate",
                      "Move an existing install onto the managed layout: the tree at `<tamrow root>/bin`, "
                      "a shell profile hook, and the MCP server registered at user scope. Re-runnable, "
                      "and it never deletes the folder it moved away from. `--dry-run` reports the plan")
      .arg(flag(FIELD(dry_run)).about("Report what would change and change nothing"))
      .arg(flag(FIELD(no_client)).about("Leave the Claude Code registration alone"))
      .arg(flag(FIELD(no_modify_path)).about("Write no shell profile hook"));
}

namespace u = args::update;

Form<u::Check> update_check_cmd() {
  return Form<u::Check>("check", "Check whether a newer version is available (does not install)");
}

Form<u::Apply> update_apply_cmd() {
  using Record = u::Apply;
  return Form<Record>("apply", "Download, verify, and install the latest release; then restart the daemon")
      .arg(flag(FIELD(allow_major)).about("Allow major-version upgrades, which are never installed without it"));
}

Form<u::Info> update_info_cmd() {
  return Form<u::Info>("info", "Print current version, embedded pubkey fingerprint, and update channel");
}

// Each row takes its form function as a template argument, which keeps the table a compile-time
// constant and lets the check below run during the build.
constexpr Alternative<UpdateCommand> kUpdate[] = {
    alternative<UpdateCommand, update_check_cmd>(),
    alternative<UpdateCommand, update_apply_cmd>(),
    alternative<UpdateCommand, update_info_cmd>(),
};
// The rows must stand in the order of UpdateCommand's alternatives; a row moved out of that order
// stops the build.
static_assert(in_variant_order(kUpdate));

Form<Update> update_form() {
  using Record = Update;
  // A std::string rather than a literal, because it is used twice: as the short help, and joined
  // with `+` to a second paragraph as the long help.
  const std::string about =
      "Self-update: check, apply, info. A bare `tamrow update` checks, which is the form the "
      "install contract documents";
  // The subcommands are optional, unlike those of `cite`, so a bare `tamrow update` is no usage
  // error.
  return Form<Record>("update", about)
      .long_text(about +
                 ".\n\nThe subcommand is kept in the record's named `command` field because the "
                 "command-line parser accepts an optional subcommand only on a named field.")
      .optional_subcommands(&Record::command, kUpdate);
}

}  // namespace account_rows

Command login_command() { return account_rows::login_form().build(); }
// Reads through the same form that login_command() builds from, so options and record cannot drift
// apart. The matches must come from that command: asking for an undeclared identifier stops the
// program.
Login fill_login(const Matches& m) { return filled<account_rows::login_form>(m); }
Command migrate_command() { return account_rows::migrate_form().build(); }
MigrateArgs fill_migrate(const Matches& m) { return filled<account_rows::migrate_form>(m); }
Command update_command() { return account_rows::update_form().build(); }
Update fill_update(const Matches& m) { return filled<account_rows::update_form>(m); }

std::vector<Probe<CliCommand>> account_fields() {
  std::vector<Probe<CliCommand>> out;
  // The instantiations share one function type, so they can be looped over as pointers. A new form
  // in this group has to be added here for its fields to be included.
  for (auto* fields : {fields_of<account_rows::login_form>,
                       fields_of<account_rows::migrate_form>,
                       fields_of<account_rows::update_form>})
    for (auto& f : fields()) out.push_back(std::move(f));
  return out;
}

// This command and the two below declare no arguments, so they have no form, no fill function and
// no entry in account_fields().
Command logout_command() {
  return command("logout", "Sign out: revoke and remove the stored device-login token");
}

Command whoami_command() {
  return command("whoami",
                 "Report who this machine is signed in as, which credential answered. Exits 51 "
                 "when signed out, so a script can branch on it");
}

Command claude_plugin_path_command() {
  return command("claude-plugin-path",
                 "Stage a Claude Code plugin directory and print its absolute path. This is the "
                 "command a marketplace entry names as a command source, so it prints one path and "
                 "nothing else, whatever `--format` says");
}

}  // namespace tamrow::cli::grammar
