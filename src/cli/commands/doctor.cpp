/*
 * Gathers facts about the installation into one report and prints it, as a single JSON envelope
 * under a machine format and as plain text otherwise. run_doctor_command drives the work: it
 * resolves the paths, fills the report step by step, then has collect_doctor_notes turn the filled
 * fields into advice, so a field that a note reads must be set before that call. The socket and
 * TCP probes share one health request and one way of copying its facts, and they run only when no
 * folder fault was found. Problems become fields and notes, not a failed command; an unresolvable
 * path or a failed write to standard output does make it fail.
 */
#include "cli/commands/doctor.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "cite/config/global_config.hpp"
#include "cli/commands/status.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/routines.hpp"
#include "cli/support/sync_service.hpp"
#include "daemon/update/install.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace tamrow::cli::commands {

namespace {

using errors::CommandError;

// A folder that cannot be listed counts as having no crash log. Names are converted lossily first,
// so one with invalid bytes after the prefix still matches.
bool has_panic_log(const fs::Path& logs) {
  auto names = fs::list_dir(logs);
  if (!names) return false;
  return std::any_of(names->begin(), names->end(),
                     [](const std::string& n) { return text::from_utf8_lossy(n).starts_with("panic-"); });
}

// The separator goes in front of an item once something has been written: {"a", "b"} gives "a, b",
// and an empty list gives an empty string.
std::string doctor_joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// The key is written in every case, with null for "not known", so a reader can tell that from a
// plain false.
void optional_bool(json::Writer& w, std::string_view key, std::optional<bool> v) {
  w.key(key);
  if (v)
    w.boolean(*v);
  else
    w.null();
}

// What either probe of the daemon learnt from its health answer, written in
// the same members for the TCP port and the Unix socket.
template <typename Probe>
void write_probe_answer(json::Writer& w, const Probe& p) {
  // Null here means that no probe was tried, false that one was tried and brought no usable reply.
  optional_bool(w, "reachable", p.reachable);
  w.key("version");
  if (p.version)
    w.string(*p.version);
  else
    w.null();
  optional_bool(w, "version_skew", p.version_skew);
  // Unlike the members above, these two are left out when there is nothing to tell, not written as
  // null.
  if (p.failing_subsystem) w.key("failing_subsystem").string(*p.failing_subsystem);
  if (p.failing_detail) w.key("failing_detail").string(*p.failing_detail);
}

}  // namespace

// Gives none instead of a count of zero, so callers need only test whether there is a value.
// Directories that cannot be listed are passed over without an error.
std::optional<StaleBackups> find_stale_backups(const std::vector<fs::Path>& dirs) {
  // Keyed by the resolved path, so a directory listed twice, or reached through a symbolic link
  // such as /bin pointing to /usr/bin, is searched once and its bytes are not added up twice.
  std::set<fs::Path> visited;
  std::vector<std::pair<fs::Path, std::uint64_t>> found;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::Path canonical = std::filesystem::canonical(dir, ec);
    // A directory that cannot be resolved is still remembered, under the path as it was given.
    if (ec) canonical = dir;
    if (!visited.insert(canonical).second) continue;
    // An empty PATH entry lists nothing: it must not make the directory a
    // command runs in part of the search.
    if (dir.empty()) continue;
    auto names = fs::list_dir(dir);
    if (!names) continue;
    for (const auto& name : *names) {
      // PATH directories are shared with other programs, so only names with this prefix are looked
      // at.
      if (!text::is_valid_utf8(name) || !name.starts_with("tamrow")) continue;
      // The updater's single `<binary>.bak` ends at ".bak"; a hand-made copy
      // has something after it.
      const auto bak = name.find(".bak");
      // In "tamrow.bak" the match is at 6, and 6 + 4 equals the length of 10, so it is skipped.
      // "tamrow.bak2" is 11 long, so 10 falls short of the length and the file is counted.
      if (bak == std::string::npos || bak + 4 >= name.size()) continue;
      const fs::Path path = dir / name;
      auto st = fs::stat_of(path);
      // A file may disappear between the listing and this call; it is then left out of both the
      // count and the size.
      if (!st) continue;
      found.emplace_back(path, static_cast<std::uint64_t>(st->st_size));
    }
  }
  if (found.empty()) return std::nullopt;
  // Directory listings come in no fixed order; sorting keeps the reported paths the same from run
  // to run.
  std::sort(found.begin(), found.end());  // paths compare component by component
  StaleBackups b;
  for (const auto& [path, size] : found) {
    ++b.count;
    b.bytes += size;
    b.paths.push_back(fs::display(path));
  }
  return b;
}

// Tries a real file creation instead of reading permission bits, so a read-only mount or a full
// disk shows up as well. The root must already exist; run_doctor_command sends an absent one to
// inspect_absent_root.
bool probe_root_writable(const fs::Path& root) {
  // A name already taken (a probe left by a process that died, or a name
  // planted on purpose) says nothing about the root: try another.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // For process 4242 the names tried are ".tamrow-write-probe-4242", then the same with "-1" up
    // to "-7" added.
    const std::string name = attempt == 0 ? fmt::format(".tamrow-write-probe-{}", ::getpid())
                                          : fmt::format(".tamrow-write-probe-{}-{}", ::getpid(), attempt);
    const fs::Path probe = root / name;
    // O_EXCL makes the call fail if the name exists in any form, a symbolic link included, so a
    // file that was already there is never opened or changed.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name is worth another try; a different error would most likely meet the next
      // name too.
      if (errno == EEXIST) continue;
      return false;
    }
    // Device and inode together identify a file. lstat looks at the name itself, so a symbolic
    // link put in its place does not pass for the file made here.
    struct stat made {};
    struct stat now {};
    // Removed only while the name still stands for the file made here.
    if (::fstat(fd, &made) == 0 && ::lstat(probe.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      (void)::unlink(probe.c_str());
    ::close(fd);
    // Creating the file has already answered the question, so the result is true even when the
    // probe could not be removed.
    return true;
  }
  // Reached only when all eight names were taken; the root is then reported as not writable.
  return false;
}

// Climbs to the nearest ancestor that exists. For /home/u/a/b where only /home/u is there, the
// ancestor is /home/u, and its permissions decide whether the root could be made. Nothing is
// created.
AbsentRoot inspect_absent_root(const fs::Path& root) {
  AbsentRoot a;
  a.ancestor = root;
  while (!fs::path_exists(a.ancestor) && a.ancestor.has_relative_path()) a.ancestor = a.ancestor.parent_path();
  // A relative root such as "data" climbs to an empty path, which stands for the current
  // directory.
  if (a.ancestor.empty()) a.ancestor = ".";
  // Making an entry in a directory takes both write and search permission on it, hence the two
  // flags.
  a.creatable = fs::is_dir(a.ancestor) && ::access(a.ancestor.c_str(), W_OK | X_OK) == 0;
  return a;
}

namespace {

// What /healthz over `transport` says, the whole exchange within `bound` (a
// daemon that trickles its reply is unreachable too); none when no reply
// came. The status is not looked at; a body that is not JSON reads as a
// value that is not an object.
std::optional<HealthFacts> fetch_health(const daemon_client::DaemonTransport& transport,
                                        std::chrono::milliseconds bound) {
  daemon_client::DaemonClientOptions opts;
  opts.connect_timeout = bound;
  opts.read_timeout = bound;
  opts.total_timeout = bound;
  auto response = daemon_client::daemon_get(transport, "/healthz", opts);
  if (!response) return std::nullopt;
  auto body = response->read_body();
  // A reply that breaks off or runs out of time while its body is read counts as no reply at all.
  if (!body) return std::nullopt;
  auto reply = json::parse_sorted(*body);
  // Returning a value, even without facts, makes take_facts report the daemon as reachable:
  // something did answer.
  if (!reply) return HealthFacts{};
  return read_health_facts(*reply);
}

// Works for both report types because they name these members alike. Without facts only
// `reachable` is set, to false, and the other members keep what they had.
template <typename Report>
void take_facts(Report& r, const std::optional<HealthFacts>& facts) {
  r.reachable = facts.has_value();
  if (!facts) return;
  r.version = facts->version;
  r.version_skew = facts->version_skew;
  r.failing_subsystem = facts->failing_subsystem;
  r.failing_detail = facts->failing_detail;
}

}  // namespace

// With either file missing it returns before `reachable` is set, since there was nothing to try.
// The caller must have checked the folder first, as the token is used to contact whatever the port
// file names.
DaemonTransportReport probe_daemon_transport(const fs::Path& port_file, const fs::Path& token_file,
                                             std::chrono::milliseconds bound) {
  DaemonTransportReport t;
  t.port_present = fs::path_exists(port_file);
  t.token_present = fs::path_exists(token_file);
  if (!t.port_present || !t.token_present) return t;
  // Set before the files are read, so a port or token file that yields no transport counts as
  // unreachable and not as untried.
  t.reachable = false;
  auto transport = daemon_client::discover_tcp_transport(port_file, token_file);
  if (!transport) return t;
  take_facts(t, fetch_health(daemon_client::DaemonTransport{*transport}, bound));
  return t;
}

// Without a socket nothing is contacted and `reachable` stays unset; one that gives no reply
// within `bound` sets it to false.
DaemonSocketReport probe_daemon_socket(const fs::Path& socket, std::chrono::milliseconds bound) {
  DaemonSocketReport s;
  s.present = fs::link_exists(socket);
  if (!s.present) return s;
  take_facts(s, fetch_health(daemon_client::UnixTransport{socket.string()}, bound));
  return s;
}

std::vector<std::string> list_env_overrides() {
  static const std::vector<std::pair<std::string, std::string>> kPairs = {
      {"TAMROW_ROOT", "VORLANE_ROOT"}, {"TAMROW_CONFIG", "VORLANE_CONFIG"}, {"TAMROW_LIBRARY", "VORLANE_LIBRARY"}};
  std::vector<std::string> names;
  // Holds the search position between calls, so each call goes on after the last name found;
  // resetting it inside the loop would find the same name again.
  std::size_t cursor = 0;
  while (auto name = support::next_set_path_override(kPairs, cursor)) names.push_back(std::move(*name));
  return names;
}

// Works from the finished report alone and probes nothing itself. The order of the tests is the
// order in which the notes are shown. The text is left raw here; doctor_human escapes it when
// printing.
std::vector<std::string> collect_doctor_notes(const DoctorReport& r, const fs::Path& logs_dir) {
  std::vector<std::string> notes;
  if (r.config_error) {
    // The path shown is the one listed under the label "config"; without such an entry the note
    // falls back to the bare file name.
    const auto config = std::find_if(r.paths.begin(), r.paths.end(), [](const DoctorPath& p) { return p.label == "config"; });
    notes.push_back(fmt::format("the settings file {} cannot be used, so every command that reads it (`cite add`, "
                                "`cite verify`, ...) fails until it is mended or moved away: {}",
                                config == r.paths.end() ? std::string("config.toml") : config->path, *r.config_error));
  }
  // An absent root that cannot be made also has root_writable false, so this case must come first
  // or the less exact note below would be given instead.
  if (r.absent_root && !r.absent_root->creatable)
    notes.push_back(fmt::format(
        "tamrow data dir {} does not exist and cannot be made: {} is not a directory you can write to. Set "
        "TAMROW_ROOT to a writable path.",
        fs::display(r.root), fs::display(r.absent_root->ancestor)));
  else if (!r.root_writable)
    notes.push_back(fmt::format("tamrow data dir is not writable: {}. Set TAMROW_ROOT to a writable path.",
                                fs::display(r.root)));
  if (r.disk_full)
    notes.push_back(fmt::format("disk full: {}; claims, entries and indexes cannot be written until space is freed",
                                *r.disk_full));
  for (const auto& fault : r.unsafe_folders)
    notes.push_back(fmt::format("{}; until then doctor does not contact the daemon there (tamrow-daemon restricts "
                                "such a folder of yours when it starts, and refuses one of another account's)",
                                fault));
  if (r.install_method == paths::InstallMethod::Unpacked)
    notes.emplace_back(
        "this install sits in a folder unpacked by hand, so updates and the Claude Code plugin both need steps "
        "taken by hand; `tamrow migrate` moves it to the managed layout, copies rather than deletes, and is safe "
        "to run twice");
  if (r.recent_panic_log)
    notes.push_back(fmt::format("a crash log is present in {}; include it when reporting a bug", fs::display(logs_dir)));
  if (r.legacy_home)
    notes.emplace_back(
        "a legacy ~/.vorlane home dir still exists alongside the current one; safe to remove once you have "
        "confirmed the migration");
  if (r.legacy_project)
    notes.emplace_back(
        "the current directory has a leftover .vorlane/.vorlane.toml; run any tamrow command here to migrate it "
        "to .tamrow");
  if (r.sync_service)
    notes.push_back(fmt::format(
        "the citation library is inside {}. index.sqlite and its journal are synced as separate files, so a "
        "partial or reverted sync can leave the index corrupt. Nothing is lost when it does: entries/*.toml is the "
        "source of truth and `tamrow cite reindex` rebuilds the index from it. Pausing sync during large ingests "
        "avoids it, and a library opened from two machines at once should be expected to need a reindex.",
        *r.sync_service));
  // The socket's answer first: it is the daemon's own, always-on way in.
  const bool by_socket = r.socket.reachable.value_or(false);
  // Skew and version are taken from the same probe, so the note never mixes two answers. TCP is
  // used when the socket was not reached or not tried.
  const auto& skew = by_socket ? r.socket.version_skew : r.transport.version_skew;
  const auto& daemon_version = by_socket ? r.socket.version : r.transport.version;
  // An unset skew means that no comparison was made, and gives no note.
  if (skew.value_or(false))
    notes.push_back(fmt::format("CLI/daemon version skew: CLI is {}, daemon is {}; restart the daemon or reinstall to match",
                                r.version, daemon_version.value_or("unknown")));
  // The size is divided as whole numbers and rounds down: 3500000 bytes show as 3 MiB, and
  // anything under 1048576 as 0 MiB.
  if (r.backups)
    notes.push_back(fmt::format(
        "{} old binary backup(s) beside the Tamrow binaries, {} MiB: {}. The updater keeps one `<binary>.bak` and "
        "overwrites it, so these are manual copies; remove them when you no longer need them.",
        r.backups->count, r.backups->bytes / 1048576, doctor_joined(r.backups->paths)));
  // Chosen by the same rule as the skew above, so the subsystem and its detail belong to one
  // answer.
  const auto& failing = by_socket ? r.socket.failing_subsystem : r.transport.failing_subsystem;
  const auto& detail = by_socket ? r.socket.failing_detail : r.transport.failing_detail;
  if (failing)
    notes.push_back(detail ? fmt::format("daemon subsystem `{}` is unhealthy: {}; {}", *failing, *detail,
                                         daemon_subsystem_step(*failing, detail))
                           : fmt::format("daemon subsystem `{}` is unhealthy; {}", *failing,
                                         daemon_subsystem_step(*failing, std::nullopt)));
  return notes;
}

// Builds the whole envelope in one string. Some members are written in every case, others only
// when they have a value, so a reader must take a missing one as "nothing found".
std::string doctor_json(const DoctorReport& r) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  // Says that the command ran, not that the installation is healthy; problems are in the members
  // of `data`.
  w.key("ok").boolean(true);
  w.key("data").begin_object();
  w.key("version").string(r.version);
  w.key("os").string(kStatusOs);
  w.key("arch").string(kStatusArch);
  w.key("tamrow_root").string(fs::display(r.root));
  // For an absent root this tells whether it could be created, so it has to be read together with
  // `root_exists`.
  w.key("root_writable").boolean(r.root_writable);
  w.key("root_disk_full").boolean(r.disk_full.has_value());
  w.key("root_exists").boolean(!r.absent_root);
  w.key("overrides").begin_array();
  for (const auto& o : r.overrides) w.string(o);
  w.end_array();
  w.key("paths").begin_array();
  for (const auto& p : r.paths) {
    w.begin_object();
    w.key("label").string(p.label).key("path").string(p.path).key("exists").boolean(p.exists);
    w.end_object();
  }
  w.end_array();
  w.key("daemon_pid_present").boolean(r.daemon_pid_present);
  w.key("recent_panic_log").boolean(r.recent_panic_log);
  w.key("legacy").begin_object();
  w.key("home_present").boolean(r.legacy_home).key("project_present").boolean(r.legacy_project);
  w.end_object();
  // When this member is present the daemon was not contacted, which is why the two probe objects
  // below then hold no answer.
  if (!r.unsafe_folders.empty()) {
    w.key("unsafe_folders").begin_array();
    for (const auto& f : r.unsafe_folders) w.string(f);
    w.end_array();
  }
  w.key("daemon_transport").begin_object();
  w.key("port_present").boolean(r.transport.port_present);
  w.key("token_present").boolean(r.transport.token_present);
  write_probe_answer(w, r.transport);
  w.end_object();
  w.key("daemon_socket").begin_object();
  w.key("present").boolean(r.socket.present);
  write_probe_answer(w, r.socket);
  w.end_object();
  if (r.sync_service) w.key("library_sync_service").string(*r.sync_service);
  if (r.backups) {
    w.key("stale_backups").begin_object();
    w.key("count").unsigned_integer(r.backups->count).key("bytes").unsigned_integer(r.backups->bytes);
    w.key("paths").begin_array();
    for (const auto& p : r.backups->paths) w.string(p);
    w.end_array();
    w.end_object();
  }
  if (r.install_method) w.key("install_method").string(paths::install_method_name(*r.install_method));
  if (r.config_error) w.key("config_error").string(*r.config_error);
  w.key("notes").begin_array();
  for (const auto& n : r.notes) w.string(n);
  w.end_array();
  w.end_object();
  // Written after `data` is closed, which makes it a neighbour of `ok` and `data` and not a part
  // of the report.
  output::write_meta_field(w, output::new_envelope_meta("doctor"));
  w.end_object();
  line += '\n';
  return line;
}

// Paths, notes and the daemon's own words go through escape_controls, since file names and replies
// can hold control characters that a terminal would act on.
std::string doctor_human(const DoctorReport& r) {
  using text::escape_controls;
  std::string out = fmt::format("tamrow {}  ({}/{})\n", r.version, kStatusOs, kStatusArch);
  if (!r.absent_root)
    out += fmt::format("data root:  {}  (writable: {})\n", escape_controls(fs::display(r.root)), r.root_writable);
  else if (r.absent_root->creatable)
    out += fmt::format("data root:  {}  (absent; the first command that writes creates it)\n",
                       escape_controls(fs::display(r.root)));
  else
    out += fmt::format("data root:  {}  (absent; cannot be made)\n", escape_controls(fs::display(r.root)));
  if (!r.overrides.empty()) out += fmt::format("overrides:  {}\n", doctor_joined(r.overrides));
  out += fmt::format("daemon pid: {}\n", r.daemon_pid_present ? "present" : "absent");
  // Takes either report type, as both have the members it reads. An unset `reachable` prints as
  // "unknown", which keeps "not tried" apart from "unreachable".
  const auto probe_line = [&](std::string_view label, const auto& p) {
    out += fmt::format("{}: {}", label, !p.reachable ? "unknown" : *p.reachable ? "reachable" : "unreachable");
    if (p.version) out += fmt::format("  (daemon version {})", escape_controls(*p.version));
    if (p.failing_subsystem) {
      out += fmt::format("  (failing subsystem: {}", escape_controls(*p.failing_subsystem));
      if (p.failing_detail) out += fmt::format(", {}", escape_controls(*p.failing_detail));
      out += ')';
    }
    out += '\n';
  };
  // A way in that is not there gets no line. If a folder fault stopped the probes, neither line is
  // printed even though the files may exist.
  if (r.socket.present) probe_line("daemon sock", r.socket);
  if (r.transport.port_present && r.transport.token_present) probe_line("daemon tcp", r.transport);
  if (r.legacy_home || r.legacy_project)
    out += fmt::format("legacy dirs: home={} project={}\n", r.legacy_home, r.legacy_project);
  out += "paths:\n";
  // Labels are padded to nine columns; the longest that run_doctor_command passes, "graph_db" and
  // "pid_file", have eight, so the paths line up.
  for (const auto& p : r.paths)
    out += fmt::format("  {:<9} {}  ({})\n", p.label, escape_controls(p.path), p.exists ? "exists" : "missing");
  if (!r.notes.empty()) {
    out += "\nnotes:\n";
    for (const auto& n : r.notes) out += fmt::format("  - {}\n", escape_controls(n));
  }
  return out;
}

// Fills the report from top to bottom and prints it once. It leaves the data root as it was, apart
// from the short-lived probe file, and does not create a root that is absent.
errors::CmdStatus run_doctor_command() {
  const auto failed = [](Error e) { return tl::unexpected(CommandError(std::move(e))); };
  // These three lookups end the command on failure because nearly everything after them is built
  // from the paths they give.
  auto root = paths::resolve_data_root();
  if (!root) return failed(std::move(root.error()));
  auto config = paths::resolve_config_path();
  if (!config) return failed(std::move(config.error()));
  auto library = paths::resolve_library_root();
  if (!library) return failed(std::move(library.error()));
  const fs::Path logs = *root / "logs";
  const fs::Path pid = *root / "daemon.pid";

  DoctorReport r;
  r.version = kProgramVersion;
  r.root = *root;
  // The label "config" is also looked up by collect_doctor_notes, so changing it here alone would
  // lose the full path in that note.
  for (const auto& [label, path] : std::vector<std::pair<const char*, fs::Path>>{
           {"config", *config},
           {"library", *library},
           {"cache", *root / "cache"},
           {"graph_db", *root / "graph.sqlite"},
           {"logs", logs},
           {"secrets", *root / "secrets.toml"},
           {"pid_file", pid}})
    r.paths.push_back({label, fs::display(path), fs::path_exists(path)});
  // The write probe needs a root to work in. For an absent one, whether it could be made stands in
  // for whether it is writable.
  if (fs::link_exists(*root)) {
    r.root_writable = probe_root_writable(*root);
  } else {
    r.absent_root = inspect_absent_root(*root);
    r.root_writable = r.absent_root->creatable;
  }
  // "Full" means below a threshold, not at zero. When the free space cannot be measured, nothing
  // is claimed.
  if (const auto free = fs::free_bytes(*root); free && *free < fs::kNearlyFullDiskBytes)
    r.disk_full = fs::disk_full_text(*root);
  r.recent_panic_log = has_panic_log(logs);
  if (auto legacy = paths::legacy_data_root()) r.legacy_home = fs::path_exists(*legacy);
  std::error_code ec;
  // The current directory can have been removed while the shell was in it; the lookup then fails
  // and the check is skipped.
  if (const fs::Path cwd = std::filesystem::current_path(ec); !ec)
    r.legacy_project = fs::path_exists(cwd / ".vorlane") || fs::path_exists(cwd / ".vorlane.toml");
  // The folders the other commands hold before they use the data root:
  // the root, each folder in it, and the default library's entries.
  std::vector<fs::Path> held{*root};
  // Goes one level deep only. The default library is itself a folder in the root and is covered
  // here, so just its entries folder has to be added below.
  if (auto names = fs::list_dir(*root))
    for (const auto& name : *names)
      if (fs::is_dir(*root / name)) held.push_back(*root / name);
  // A library placed elsewhere is not added, so its entries folder has no part in deciding whether
  // the daemon is contacted.
  if (*library == *root / "library") held.push_back(*library / "entries");
  for (const auto& dir : held)
    if (auto fault = fs::private_dir_fault(dir)) r.unsafe_folders.push_back(std::move(*fault));
  // A socket or port file in a folder another account may change could be
  // that account's listener, which would be handed the token.
  if (r.unsafe_folders.empty()) {
    r.socket = probe_daemon_socket(*root / "daemon.sock");
    r.transport = probe_daemon_transport(*root / "daemon.port", *root / "daemon.token");
  }
  r.sync_service = support::detect_sync_service(*library);
  // The search starts from the running program's own path, so backups beside this binary can be
  // found.
  r.backups = find_stale_backups(update::candidate_binary_dirs(paths::current_exe()));
  r.install_method = paths::detect_install_method();
  // Only a file that exists is read: the reader writes the defaults where
  // there is none, and doctor changes nothing.
  if (fs::path_exists(*config))
    if (auto settings = cite::config::load_global_config(*config); !settings)
      r.config_error = settings.error().message();
  // Has to follow the fields above, since it reads them. The two set after it, the overrides and
  // the PID file's presence, are used by no note.
  r.notes = collect_doctor_notes(r, logs);
  r.overrides = list_env_overrides();
  r.daemon_pid_present = fs::path_exists(pid);

  const std::string text = output::ctx().machine() ? doctor_json(r) : doctor_human(r);
  // A failed write is returned as an error, so a lost report does not pass for success. Once
  // written, the result is success whatever the notes say; a script has to read the fields.
  if (auto st = output::write_stdout_line(text); !st) return failed(std::move(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
