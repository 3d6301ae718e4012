// tamrow: the command-line program. Start-up, one command, the exit status.
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/commands/account.hpp"
#include "cli/commands/build.hpp"
#include "cli/commands/check.hpp"
#include "cli/commands/claude_plugin_path.hpp"
#include "cli/commands/completions.hpp"
#include "cli/commands/daemon_service.hpp"
#include "cli/commands/doctor.hpp"
#include "cli/commands/claim.hpp"
#include "cli/commands/compose.hpp"
#include "cli/commands/coverage.hpp"
#include "cli/commands/explain.hpp"
#include "cli/commands/feedback.hpp"
#include "cli/commands/fleet.hpp"
#include "cli/commands/extract.hpp"
#include "cli/commands/formalize.hpp"
#include "cli/commands/gpu.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/materialize.hpp"
#include "cli/commands/migrate.hpp"
#include "cli/commands/numerics.hpp"
#include "cli/commands/pdf_ml.hpp"
#include "cli/commands/rag.hpp"
#include "cli/commands/reception.hpp"
#include "cli/commands/repl.hpp"
#include "cli/commands/results.hpp"
#include "cli/commands/rust.hpp"
#include "cli/commands/schema.hpp"
#include "cli/commands/stale_summaries.hpp"
#include "cli/commands/status.hpp"
#include "cli/commands/trace.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/verify.hpp"
#include "cli/errors/codes.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/grammar.hpp"
#include "output/context.hpp"
#include "paths/env_bridge.hpp"
#include "paths/paths.hpp"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

namespace {

using namespace tamrow;
using namespace tamrow::cli;

// The names of the top-level commands, in the order of CliCommand.
constexpr std::array<std::string_view, 35> kCommandNames = {
    "init",    "check",   "build",     "status",   "doctor",  "verify",
    "formalize", "numerics", "trace",   "coverage", "stale-summaries",
    "materialize", "compose", "claim",  "cite",     "rag",     "results",
    "login",   "logout",  "whoami",    "rust",     "migrate", "claude-plugin-path",
    "daemon",  "update",  "reception", "extract",  "explain", "feedback",
    "fleet",   "schema",  "completions", "repl",   "pdf-ml",  "gpu"};
// This compares the counts only. Two names in the wrong order would still compile and mislabel
// commands, so a new command must take the same position in both lists.
static_assert(std::variant_size_v<CliCommand> == kCommandNames.size());

// The index of the active alternative picks the name: a variant holding the first alternative has
// index 0 and gives "init".
std::string command_name(const CliCommand& c) { return std::string(kCommandNames[c.index()]); }

// Commands whose subsystem has not landed yet fail plainly with E0002.
struct Outcome {
  // Success or the error to report; main looks here first and uses exit_status only on success.
  errors::CmdStatus status;
  // Read only when override_code is true; otherwise main derives the code from the error itself.
  errors::ErrorCode code_override = errors::ErrorCode::E0000;
  bool override_code = false;
  std::uint8_t exit_status = 0;  // a success's status (a verdict's, say)
};

// A command that answers with an exit status of its own.
Outcome with_status(Result<std::uint8_t, errors::CommandError> r) {
  // Only the status is filled in, so override_code stays false and the error decides its own code.
  if (!r) return {tl::unexpected(std::move(r.error()))};
  // The empty inner braces give a successful status; the command's own number is then put beside
  // it.
  Outcome o{{}};
  o.exit_status = *r;
  return o;
}

// The error is a plain message, so the E0002 code has to travel in the override fields for main to
// report it.
Outcome not_implemented(const std::string& name) {
  Outcome o{tl::unexpected(errors::CommandError(Error(fmt::format("`{}` is not implemented yet", name)))),
            errors::ErrorCode::E0002, true};
  return o;
}

// Picks the command's function at compile time from the type of the active alternative. Commands
// that return their own exit status go through with_status, while the others are wrapped in braces
// and exit with 0 on success. An alternative without a branch still compiles and is answered by
// not_implemented, so the compiler does not point out a forgotten one.
Outcome dispatch(const Cli& cli, const std::string& name) {
  // Keeps the socket together with whether the user gave it, so that the commands which receive it
  // can tell a chosen value from a default.
  const cli::daemon_client::SocketOption socket{cli.socket, cli.socket_given};
  return std::visit(
      [&](const auto& args) -> Outcome {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, Check>) {
          return with_status(commands::run_check_command(args));
        } else if constexpr (std::is_same_v<T, Build>) {
          return with_status(commands::run_build_command());
        } else if constexpr (std::is_same_v<T, StaleSummaries>) {
          return with_status(commands::run_stale_summaries());
        } else if constexpr (std::is_same_v<T, ClaudePluginPath>) {
          return {commands::run_claude_plugin_path()};
        } else if constexpr (std::is_same_v<T, ExplainArgs>) {
          return {commands::run_explain(args)};
        } else if constexpr (std::is_same_v<T, Schema>) {
          return {commands::print_cli_schema()};
        } else if constexpr (std::is_same_v<T, Completions>) {
          return {commands::run_completions(args)};
        } else if constexpr (std::is_same_v<T, Repl>) {
          return {commands::run_repl()};
        } else if constexpr (std::is_same_v<T, ExtractCommand>) {
          return {commands::run_extract_command(args)};
        } else if constexpr (std::is_same_v<T, CiteArgs>) {
          return with_status(cite_cmd::run_cite(args));
        } else if constexpr (std::is_same_v<T, Rust>) {
          return {commands::run_rust_command(args)};
        } else if constexpr (std::is_same_v<T, RagArgs>) {
          return {commands::run_rag_command(args, socket)};
        } else if constexpr (std::is_same_v<T, Init>) {
          return {commands::run_init(args)};
        } else if constexpr (std::is_same_v<T, Materialize>) {
          return {commands::run_materialize()};
        } else if constexpr (std::is_same_v<T, Coverage>) {
          return {commands::run_coverage()};
        } else if constexpr (std::is_same_v<T, Trace>) {
          return {commands::run_trace(args)};
        } else if constexpr (std::is_same_v<T, Numerics>) {
          return {commands::run_numerics()};
        } else if constexpr (std::is_same_v<T, Verify>) {
          return {commands::run_verify(args)};
        } else if constexpr (std::is_same_v<T, ComposeArgs>) {
          return {commands::run_compose_command(args)};
        } else if constexpr (std::is_same_v<T, ResultsArgs>) {
          return with_status(commands::run_results_command(args));
        } else if constexpr (std::is_same_v<T, PdfMl>) {
          return {commands::run_pdf_ml_command(args, socket)};
        } else if constexpr (std::is_same_v<T, FormalizeCommand>) {
          return {commands::run_formalize_command(args)};
        } else if constexpr (std::is_same_v<T, ClaimCommand>) {
          return with_status(commands::run_claim_command(args, socket));
        } else if constexpr (std::is_same_v<T, Login>) {
          return {commands::run_login_command(args)};
        } else if constexpr (std::is_same_v<T, Logout>) {
          return {commands::run_logout_command()};
        } else if constexpr (std::is_same_v<T, Whoami>) {
          return {commands::run_whoami_command()};
        } else if constexpr (std::is_same_v<T, FeedbackCmd>) {
          return {commands::run_feedback_command(args)};
        } else if constexpr (std::is_same_v<T, FleetArgs>) {
          return {commands::run_fleet_command(args)};
        } else if constexpr (std::is_same_v<T, MigrateArgs>) {
          return {commands::run_migrate_command(args)};
        } else if constexpr (std::is_same_v<T, DaemonCommand>) {
          return {commands::run_daemon_command(args)};
        } else if constexpr (std::is_same_v<T, ReceptionCommand>) {
          return {commands::run_reception(args)};
        } else if constexpr (std::is_same_v<T, tamrow::cli::Status>) {
          // Written out in full because tamrow::Status also exists, and with both using directives
          // the bare name would be ambiguous.
          return with_status(commands::run_status_command());
        } else if constexpr (std::is_same_v<T, Doctor>) {
          return {commands::run_doctor_command()};
        } else if constexpr (std::is_same_v<T, Gpu>) {
          return {commands::run_gpu_command(args, socket)};
        } else if constexpr (std::is_same_v<T, Update>) {
          return with_status(commands::run_update_command(args));
        } else {
          (void)cli;
          return not_implemented(name);
        }
      },
      cli.command);
}

}  // namespace

// Runs one command from start to exit status. The order matters: streams and signals first, then
// the environment and data root, parsing, the output context, the check of the data root, logging,
// and at last the command. Bad usage ends early, before a data folder is checked or a log is set
// up.
int main(int argc, char** argv) {
  // Comes before anything opens a file. A new file takes the lowest free descriptor, so with
  // standard output closed it could become descriptor 1 and receive the program's printed text.
  proc::reopen_closed_standard_streams();
  // A closed pipe turns into a failed write that the command reports,
  // instead of a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);

  // Has to run before the data root is resolved and before the log options are read from the
  // environment, so that later readers see the bridged variables.
  paths::bridge_legacy_env_vars();

  // Failing to find a data root is not fatal here. Each later use tests data_root first, so
  // without one there is no crash hook, no folder check and no logs folder.
  const auto data_root = paths::resolve_data_root();
  // Installed before parsing, so that a crash in the parser is covered too.
  if (data_root) log::install_crash_log_hook(*data_root / "logs", kVersion);

  // The result is either a ParseExit, with text to print and a status to return, or a Cli that
  // holds the command to run.
  CliParse parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    // The parser decides the stream, so text that was asked for can go to standard output and
    // complaints to standard error.
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fputs(exit->text.c_str(), stream);
    std::fflush(stream);
    return exit->status;
  }
  // Moves the command out of parsed, which must not be read after this line.
  Cli cli = std::get<Cli>(std::move(parsed));

  const bool stdout_is_tty = ::isatty(STDOUT_FILENO) == 1;
  // The choice depends on the requested format and on whether standard output is a terminal, and
  // it can fail.
  auto format = output::choose_output_format(cli.format, stdout_is_tty);
  if (!format) {
    // The output context is not set up yet, so the message is printed directly, and the program
    // ends with status 2.
    std::fprintf(stderr, "Error: %s\n", format.error().message().c_str());
    return 2;
  }
  const bool deterministic = output::is_deterministic();
  // Must come before the data root check and the dispatch, so that reports and commands find the
  // chosen format and flags in place.
  output::init(output::OutputCtx{*format, cli.quiet, cli.verbose, stdout_is_tty, deterministic});

  // Taken once, as the same name serves the error reports, the log entry and the dispatch.
  const std::string name = command_name(cli.command);
  // Every command writes its log into the data root, and most read or
  // write data there: a root, or a folder in it, that another account made
  // or may change is refused before anything in it is used (the user's own
  // is made 0700). `doctor` only reports such folders and changes nothing.
  if (data_root && !std::holds_alternative<Doctor>(cli.command)) {
    if (auto held = paths::hold_data_dir(*data_root, paths::DataUse::Read); !held) {
      // Wraps the failure as PermissionDenied, which lets error_code_of find a code for it, and
      // adds the path of the folder to the message.
      const auto refused = errors::CommandError::of_kind(
          errors::CodedKind::PermissionDenied,
          std::move(held.error()).context(fmt::format("open the data root {}", tamrow::fs::display(*data_root))));
      // This call has to end the program, because the code below would otherwise go on to use the
      // refused folder.
      errors::report_fatal_error(name, errors::error_code_of(refused), refused);
    }
  }

  // The log file lives under a data root that exists already: a command
  // that only reads never brings one into being.
  std::optional<std::filesystem::path> logs_dir;
  // Tested after the check above. If the folder does not exist, logs_dir stays empty and the log
  // options are made without a folder.
  if (data_root && tamrow::fs::is_dir(*data_root)) logs_dir = *data_root / "logs";
  // The guard stays in scope until main ends, so it outlives the command and whatever the command
  // logs. It may be empty, which is why it is tested before the shutdown.
  auto guard = log::set_up_logging(log::setup_options_from_env(cli.quiet, cli.verbose, logs_dir));

  log::debug("tamrow::cli", "running command", {{"command", name}});
  Outcome outcome = dispatch(cli, name);

  if (outcome.status) {
    // The log writer is shut down explicitly once the command is done, before the status is
    // returned.
    if (guard) log::shut_down_log_writer(*guard);
    std::fflush(stdout);
    // A command run through with_status that answered 3 makes the program exit with 3; one wrapped
    // in plain braces leaves the default 0.
    return outcome.exit_status;
  }
  // An override wins over the error's own code, so a command answered by not_implemented is
  // reported as E0002.
  const errors::ErrorCode code =
      outcome.override_code ? outcome.code_override : errors::error_code_of(outcome.status.error());
  errors::report_fatal_error(name, code, outcome.status.error());
}
