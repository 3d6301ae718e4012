#pragma once
// `tamrow migrate`: moves an installation onto the managed layout. The
// programs and their companions are copied (never moved) into
// <data root>/bin, two environment files put the right directory on PATH
// (<data root>/env for POSIX shells, <data root>/env.fish), one line in each
// existing shell profile reads the POSIX one, and the daemon's MCP mode is
// registered with `claude` at user scope. Installs a package manager owns
// keep their files where they are. `--dry-run` reports the plan and touches
// nothing; a second run finds the hooks in place and leaves them.
//
// Lines that every shell start runs must not become code: the paths written
// into them may hold blanks and "'" but no `"`, `$`, backquote, backslash or
// control character, and a path with one is refused before anything is
// written. Every file is replaced through a temporary and a rename, so a
// running managed daemon is never overwritten in place, and a profile that
// is a symbolic link (a dotfile manager's) is rewritten at its target.

#include "base/json.hpp"
#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "paths/install.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::commands {

struct MigrateStep {
  std::string action;
  std::string detail;
  std::optional<std::string> note;
  bool operator==(const MigrateStep&) const = default;
};

struct MigrateReport {
  bool dry_run = false;
  std::string kind;            // "managed", "homebrew", "scoop", "cargo", "unpacked"
  std::string managed_prefix;  // <data root>/bin
  std::vector<std::string> notes;
  std::string reason;
  std::string source_prefix;  // the running program's directory
  std::vector<MigrateStep> steps;
};

// What a migration works on, read from the process by the command and set
// directly by tests.
struct MigrateSettings {
  std::filesystem::path source_dir;
  std::filesystem::path data_root;
  std::optional<std::filesystem::path> home;  // none: HOME is unset
  std::optional<std::string> path_value;      // PATH, none when unset
  // How long each `claude` run may take before it is killed.
  std::chrono::milliseconds client_timeout{std::chrono::seconds(60)};
};

// The reason text of an install kind ("an unpacked tarball", ...).
std::string_view install_kind_reason(paths::InstallMethod m);

// Appends every regular file below `dir` as a path relative to `base`:
// directories named "__pycache__" or ".venv" are not entered, symbolic
// links and other kinds are passed over, subdirectories are walked depth
// first in name order. A directory that cannot be listed fails with
// "reading {dir}".
tamrow::Status list_files_for_migration(const std::filesystem::path& base, const std::filesystem::path& dir,
                                        std::vector<std::filesystem::path>& out);

// Whether `path` may be written between double quotes into a shell start
// file: fails naming the path and what it holds when it has a `"`, `$`,
// backquote, backslash or control character, or is not UTF-8.
tamrow::Status check_shell_safe_path(const std::filesystem::path& path);

// The POSIX and fish environment files that put `prefix` on PATH once.
std::string posix_env_text(const std::filesystem::path& prefix);
std::string fish_env_text(const std::filesystem::path& prefix);
// `if [ -f "{env}" ]; then . "{env}"; fi`
std::string profile_hook_line(const std::filesystem::path& env_file);

// The whole migration: files, PATH, client. File-system failures are
// errors ("copying {}", "writing {}", ...); what is only skipped (a .venv
// that would not move, `claude` absent or failing, HOME unset, a profile
// that is not UTF-8) becomes a step or a note.
Res<MigrateReport> migrate_install(const MigrateArgs& args, const MigrateSettings& settings);

// The report as people read it, every line ending in "\n".
std::string migrate_report_text(const MigrateReport& report);
// The report as the `data` of the envelope (members in name order), and
// the whole envelope line of the command.
void write_migrate_report(json::Writer& w, const MigrateReport& report);
std::string migrate_envelope_line(const MigrateReport& report);

errors::CmdStatus run_migrate_command(const MigrateArgs& args);

}  // namespace tamrow::cli::commands
