#pragma once
// `tamrow doctor`: a description of the installation for a bug report, in
// words a person can act on: where the data root and its paths are, whether
// the root is writable (or, absent, can be made), which path overrides are
// set, whether a daemon left its files and answers on its Unix socket and on
// loopback TCP, what a failing subsystem reports, version skew, crash logs, legacy
// directories, a library inside a sync folder, hand-made binary backups and
// how the program was installed. Findings are never failures: the command
// exits with 0 whatever it finds. Its JSON form is meant for
// `tamrow feedback --context-file`.

#include "cli/errors/fatal.hpp"
#include "paths/install.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::cli::commands {

// The loopback probe ends within this time, connection to last byte.
inline constexpr std::chrono::milliseconds kDoctorProbeTimeout{2000};

struct StaleBackups {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> paths;  // sorted by path
};

// Hand-made copies of the programs in `dirs`: names that are UTF-8, start
// with "tamrow" and have at least one character after their first ".bak"
// (the updater's own `<binary>.bak` is not one). Each directory is visited
// once, however often it is listed or linked to. None when there are none.
std::optional<StaleBackups> find_stale_backups(const std::vector<std::filesystem::path>& dirs);

// Whether a file can be made in `root`: `.tamrow-write-probe-<pid>` (with
// a further suffix when that name is taken) is created exclusively, never
// through a link, so a name planted there in a root others can write is
// neither followed nor truncated; only the file this call made is removed.
bool probe_root_writable(const std::filesystem::path& root);

// A data root that does not exist yet: the first command that writes makes
// it, with its missing parents, inside `ancestor` (the nearest path that
// exists), which it can when that is a directory this user may add to.
// Nothing is made to find out.
struct AbsentRoot {
  std::filesystem::path ancestor;
  bool creatable = false;
};
AbsentRoot inspect_absent_root(const std::filesystem::path& root);

struct DaemonTransportReport {
  bool port_present = false;
  bool token_present = false;
  std::optional<bool> reachable;  // none unless both files exist
  std::optional<std::string> version;
  std::optional<bool> version_skew;
  std::optional<std::string> failing_subsystem;
  std::optional<std::string> failing_detail;
};

// The daemon's Unix socket, where it always listens: asked the same
// question when the socket file exists.
struct DaemonSocketReport {
  bool present = false;
  std::optional<bool> reachable;  // none unless the socket file exists
  std::optional<std::string> version;
  std::optional<bool> version_skew;
  std::optional<std::string> failing_subsystem;
  std::optional<std::string> failing_detail;
};

// GET /healthz on `socket`, the whole exchange within `bound`. Never fails.
DaemonSocketReport probe_daemon_socket(const std::filesystem::path& socket,
                                       std::chrono::milliseconds bound = kDoctorProbeTimeout);

// GET /healthz on 127.0.0.1 at the port in `port_file` with the bearer
// token in `token_file`, the whole exchange within `bound`. Never fails.
DaemonTransportReport probe_daemon_transport(const std::filesystem::path& port_file,
                                             const std::filesystem::path& token_file,
                                             std::chrono::milliseconds bound = kDoctorProbeTimeout);

// The names among TAMROW_ROOT, TAMROW_CONFIG, TAMROW_LIBRARY whose variable
// or VORLANE_ twin is set to a non-empty value.
std::vector<std::string> list_env_overrides();

struct DoctorPath {
  std::string label;
  std::string path;
  bool exists = false;
};

struct DoctorReport {
  std::string version;
  std::filesystem::path root;
  bool root_writable = false;          // writable, or absent and creatable
  // Set when the disk holding the data root has almost no room left: the
  // words that say so and how much is free. A full disk still takes an
  // empty file, so the writability probe alone passes it.
  std::optional<std::string> disk_full;
  std::optional<AbsentRoot> absent_root;  // set when the root does not exist
  std::vector<std::string> overrides;
  std::vector<DoctorPath> paths;
  bool daemon_pid_present = false;
  bool recent_panic_log = false;
  bool legacy_home = false;
  bool legacy_project = false;
  // The data root or its logs folder belongs to another account or is open
  // to others' writes: each entry says which and the fix. The daemon's
  // files in it are then not used.
  std::vector<std::string> unsafe_folders;
  DaemonTransportReport transport;
  DaemonSocketReport socket;
  std::optional<std::string> sync_service;
  std::optional<StaleBackups> backups;
  std::optional<paths::InstallMethod> install_method;
  // The settings file exists but cannot be read as settings: the reader's
  // report, which names the file and the place.
  std::optional<std::string> config_error;
  std::vector<std::string> notes;
};

// The advisory notes for what the report found, in their fixed order.
std::vector<std::string> collect_doctor_notes(const DoctorReport& r, const std::filesystem::path& logs_dir);

// The human form (control characters in paths and the daemon's text shown
// escaped) and the JSON envelope line, each ending in "\n".
std::string doctor_human(const DoctorReport& r);
std::string doctor_json(const DoctorReport& r);

errors::CmdStatus run_doctor_command();

}  // namespace tamrow::cli::commands
