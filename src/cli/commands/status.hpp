#pragma once
// `tamrow status`: is everything this machine needs in place, and if not,
// what to run. Seven requirements in a fixed order (the program, the
// daemon, the current directory's workspace, the library with the
// retrieval index, the OCR, ML and PDF workers), each with a verdict, a
// `required` flag, what was found and a remedy. The exit code summarises
// the report: 60 when the daemon is not ok, else 61 when a required worker
// is missing, else 1 when anything else required fails, 0 when ready.
//
// It reports without changing anything: the library and the index are read
// where they are and never created, the workspace's workspace.json is read
// without opening its graph, and the daemon probe is bounded as a whole.

#include "cli/daemon_client/daemon_client.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/io/results/results.hpp"
#include "paths/components.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::cli::commands {

inline constexpr const char* kStatusOs = "linux";
inline constexpr const char* kStatusArch = "x86_64";

// A daemon that accepts and never answers is unreachable within this time.
inline constexpr std::chrono::milliseconds kStatusProbeTimeout{3000};

// What a health reply tells, whoever asked: the daemon's version, whether it
// differs from ours byte for byte, its first failing subsystem and what the
// daemon says of that subsystem ("missing at /opt/...").
struct HealthFacts {
  std::optional<std::string> version;
  std::optional<bool> version_skew;
  std::optional<std::string> failing_subsystem;
  std::optional<std::string> failing_detail;
};

// The first member, in byte order of names, of the reply's `subsystems`
// object whose value is an object with `ok` the boolean false; one that
// says `"required":true` before any that does not.
std::optional<std::string> first_failing_subsystem(const nlohmann::json& reply);

// Version, skew and failing subsystem of a parsed reply; nothing for a
// value that is not an object.
HealthFacts read_health_facts(const nlohmann::json& reply);

struct DaemonItem {
  bool ok = false;
  bool reachable = false;
  HealthFacts facts;
  std::optional<std::string> remedy;
  // Where it answered, when probed through an endpoint.
  std::optional<daemon_client::DaemonTransport> answered_by;
};

// GET /healthz over `transport`, the body read whatever the status. A JSON
// object judges itself by its `ok` (missing or not a boolean counts as ok);
// other JSON is ok; every failure, a body that is not JSON included, is
// unreachable.
DaemonItem probe_daemon_health(const daemon_client::DaemonTransport& transport,
                               const daemon_client::DaemonClientOptions& opts);
// The same at the first place of `endpoint` that accepts (the socket, then
// the loopback port), with where it answered.
DaemonItem probe_daemon_health(const daemon_client::DaemonEndpoint& endpoint,
                               const daemon_client::DaemonClientOptions& opts);
// What a /healthz response (or the failure to get one) says.
DaemonItem health_item(Res<daemon_client::DaemonResponse> response);

struct BinaryItem {
  std::string version;
  std::string path;  // empty when the system cannot tell
};

struct WorkspaceItem {
  bool ok = false;
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<std::string> remedy;
};

// The workspace of `project_dir`, read from its workspace.json.
WorkspaceItem read_workspace_item(const std::filesystem::path& project_dir);

struct LibraryItem {
  bool ok = true;
  std::uint64_t entries = 0;
  std::uint64_t units = 0;
  bool present = true;  // false: no library was ever made at its root
  std::optional<std::string> remedy;
};

// Entries of the library and units of the retrieval index in `rag_dir`,
// both opened read-only; neither is made. A library that does not exist is
// absent, not ok, with `tamrow cite init` as its remedy; an index that does
// not exist yet counts 0 and is no problem.
LibraryItem count_library(const std::filesystem::path& library_root, const std::filesystem::path& rag_dir);

// The provisioning check's answer for the OCR worker.
struct OcrProvisionState {
  enum class Kind { NotProvisioned, Stale, Ready };
  Kind kind = Kind::NotProvisioned;
  std::string stale_message;         // Stale: what differs
  std::filesystem::path project_dir;  // Ready: the worker's project directory
};
io::Requirement ocr_worker_item(const OcrProvisionState& state);

// A worker component at `located`: missing, or checked against the first
// manifest component of `subsystem` when a manifest and the program's
// directory are known. The remedy is `tamrow update`, except for an install
// unpacked by hand (`unpacked`), which the updater does not serve: there it
// names the component, what it is for, whether it is optional and the
// variable that points at it.
io::Requirement check_worker_component(const std::optional<paths::Manifest>& manifest,
                                       const std::optional<std::filesystem::path>& exe_dir,
                                       paths::ComponentSubsystem subsystem, const std::filesystem::path& located,
                                       bool required, bool unpacked = false);

struct StatusReport {
  BinaryItem binary;
  DaemonItem daemon;
  WorkspaceItem workspace;
  LibraryItem library;
  io::Requirement ocr{.ok = false, .required = true};
  io::Requirement ml{.ok = false, .required = false};
  io::Requirement pdf{.ok = false, .required = true};
};

// The step that mends a daemon subsystem the daemon reports as failing,
// given what it says of it.
std::string daemon_subsystem_step(std::string_view subsystem, const std::optional<std::string>& detail);

bool status_ready(const StatusReport& r);
// The exit code of a report that is not ready: 60, 61 or 1.
std::uint8_t status_exit_code(const StatusReport& r);

// The human form, every line ending in "\n"; text that came from outside
// (paths, the daemon's reply) has its control characters escaped.
std::string status_human(const StatusReport& r);
// The JSON envelope line with its "\n".
std::string status_json(const StatusReport& r);

// Builds the report, prints it, and answers the exit code (0 when ready).
Result<std::uint8_t, errors::CommandError> run_status_command();

}  // namespace tamrow::cli::commands
