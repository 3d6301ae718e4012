#pragma once
// Where things live: the per-user data root (~/.tamrow unless TAMROW_ROOT
// names another), every path derived from it, the take-over of the earlier
// product's names (~/.vorlane, a project's .vorlane/ and .vorlane.toml), and
// the choice of a project's workspace directory.
//
// Nothing is cached: every call reads the environment and the file system
// again, and nothing here creates a file or directory except the renames of
// legacy names and the folders hold_data_dir is asked to make for a write.
// No function stops the process; failures are values.

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::paths {

using Path = std::filesystem::path;

// The message of a data root that cannot be found.
inline constexpr std::string_view kNoDataRootMessage =
    "cannot determine the tamrow base directory; set TAMROW_ROOT to an explicit path";

// HOME when set and non-empty, else the real user's home directory in the
// user database when that is non-empty, else none.
std::optional<Path> home_dir();

// The value of `primary` when it is set, valid UTF-8 and non-empty; else the
// value of `legacy` when it is set and valid UTF-8 (even when empty); else
// none. Never warns: deprecation is the start-up bridge's business.
std::optional<std::string> env_var_with_legacy(const char* primary, const char* legacy);

// The rule for on/off environment variables: absent, not UTF-8, or (trimmed
// of white space) empty, "0", "no" or "false" in any ASCII case is off;
// anything else is on.
bool env_flag_enabled(const std::optional<std::string>& value);

// TAMROW_ROOT (or VORLANE_ROOT) when non-empty, used exactly as given;
// otherwise <home>/.tamrow, taking over <home>/.vorlane by a rename when only
// that exists. A failed rename is reported on standard error and the legacy
// directory is used in place.
Res<Path> resolve_data_root();

// Derived paths. Each fails only when the data root cannot be resolved, and
// then with that error even when an override is set.
Res<Path> resolve_config_path();   // TAMROW_CONFIG, else <root>/config.toml
Res<Path> resolve_library_root();  // TAMROW_LIBRARY, else <root>/library
Res<Path> secrets_file_path();     // <root>/secrets.toml
Res<Path> credentials_file_path(); // <root>/credentials.json
Res<Path> daemon_port_path();      // <root>/daemon.port
Res<Path> daemon_token_path();     // <root>/daemon.token
Res<Path> daemon_pid_path();       // <root>/daemon.pid
Res<Path> rag_dir();               // <root>/rag
Res<Path> citation_graph_path();   // <root>/graph.sqlite
Res<Path> pdf_ml_hf_cache_dir();   // <root>/pdf-ml/hf-cache
Res<Path> pdf_ml_ready_marker_path();  // <root>/pdf-ml/.ready
Res<Path> managed_bin_dir();       // <root>/bin

// <home>/.vorlane, whether or not it exists; none without a home directory.
std::optional<Path> legacy_data_root();

// In `project`: renames .vorlane/ to .tamrow/ and .vorlane.toml to
// .tamrow.toml, each only when the current name is absent and the legacy one
// present. A failed rename is ignored; the legacy name then stays.
void migrate_legacy_project_files(const Path& project);

// Whether `dir` is the data root (resolve_data_root) or the legacy one
// (<home>/.vorlane) rather than a project's workspace: from the home
// directory, <home>/.tamrow is the data root, and its config.toml is the
// global configuration, never a project's. The same directory under
// another name (a link, a relative path) is the same; a directory that
// does not exist is compared by its absolute path.
bool is_data_root(const Path& dir);

// What a program is about to do with a folder of its data.
enum class DataUse { Read, Write };

// Holds `dir` before a program reads or writes its data there. When it is
// the data root or lies within it (by its path as given, or with links
// resolved), the data root, every folder from it down to `dir`, and the
// folders directly inside the data root and inside `dir` must be the
// user's own and reach no one else (fs::hold_private_tree): another
// account's is refused with the fix, one of the user's own is made 0700;
// for Write the missing ones are made, 0700. A folder outside the data root
// (a library named with --library or TAMROW_LIBRARY) is the user's own
// arrangement: for Write it is made as fs::create_private_dirs makes it,
// and nothing more is asked of it. A data root that cannot be resolved
// treats `dir` as such a folder.
Status hold_data_dir(const Path& dir, DataUse use);

// The workspace directory of `project` (only that directory is examined):
// after taking over legacy names, the one of .tamrow/ and .vorlane/ that
// holds workspace.json, else the one that exists, else .tamrow/ (which need
// not exist). Never fails.
Path resolve_workspace_dir(const Path& project);

}  // namespace tamrow::paths
