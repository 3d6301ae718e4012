/*
 * Collects the health of the program's parts into one StatusReport and prints it as text or JSON.
 * run_status_command fills the report item by item: the daemon over its health route, the
 * workspace and library from files, the workers from the component locator and the provisioning
 * check. Most troubles become an item's `ok` and remedy, while a root or directory that cannot be
 * resolved ends the command. status_ready is the single judgement behind the human line, the JSON
 * `ok` and exit status 0; status_exit_code gives the number when it is false.
 */
#include "cli/commands/status.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "cite/library/entry_store.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "ocr/provision.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"
#include "paths/workspace.hpp"
#include "rag/registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tamrow::cli::commands {

namespace {

using errors::CommandError;

constexpr const char* kUnreachableRemedy = "daemon unreachable; run `tamrow daemon start`";
constexpr const char* kUpdateRemedy = "run `tamrow update`";
constexpr const char* kOcrRemedy = "run `tamrow pdf-ml setup --backend mineru`";

// A variable set to the empty string counts as unset, so `TAMROW_PDF_WORKER=` does not override
// the lookup with an empty path.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// "FAIL" is kept for items that block readiness; an optional one that is not ok shows "warn".
std::string_view tag_of(bool ok, bool required) {
  if (ok) return "ok";
  return required ? "FAIL" : "warn";
}

// One item line and, with a remedy, its remedy line.
std::string requirement_lines(std::string_view label, bool ok, bool required, std::string_view detail,
                              const std::optional<std::string>& remedy) {
  // The label is padded to 12 columns and the tag to 4, so the details line up. The detail can
  // hold text from a daemon reply or a file name, so control characters are escaped to keep the
  // item on one line.
  const std::string line = fmt::format("{:<12} {:<4} {}", label, tag_of(ok, required), text::escape_controls(detail));
  // With an empty detail, as for a worker without a path, the padding would leave blanks at the
  // end of the line.
  std::string out(text::trim_end(line));
  out += '\n';
  if (remedy) out += fmt::format("             remedy: {}\n", text::escape_controls(*remedy));
  return out;
}

void write_optional_remedy(json::Writer& w, const std::optional<std::string>& remedy) {
  if (remedy) w.key("remedy").string(*remedy);
}

}  // namespace

// ---- the daemon ------------------------------------------------------------------

std::optional<std::string> first_failing_subsystem(const nlohmann::json& reply) {
  // The reply is outside data, so each level is checked for its type before it is read; a shape
  // that does not fit yields no answer instead of an exception.
  if (!reply.is_object()) return std::nullopt;
  const auto subsystems = reply.find("subsystems");
  if (subsystems == reply.end() || !subsystems->is_object()) return std::nullopt;
  // Visited in byte order of names whatever order the reply was parsed in.
  // A failing subsystem the daemon needs comes before an optional one: it
  // is what keeps the daemon from being ready, and the one to fix first.
  std::optional<std::string> first;
  // Says whether the candidate in `first` is a required one; the two variables must change
  // together.
  bool first_required = false;
  for (const auto& [name, value] : subsystems->items()) {
    if (!value.is_object()) continue;
    const auto ok = value.find("ok");
    // A subsystem counts as failing when it says `ok` is false in so many words. One with `ok`
    // absent or of another type is passed over.
    if (ok == value.end() || !ok->is_boolean() || ok->get<bool>()) continue;
    const auto req = value.find("required");
    // Without a boolean `required`, the subsystem is ranked as optional.
    const bool required = req != value.end() && req->is_boolean() && req->get<bool>();
    // The candidate is replaced by a required one over an optional one, or by a smaller name of
    // equal rank. If optional "a" and required "m" and "k" all fail, the result goes from "a" to
    // "k" whatever the order of visiting.
    if (!first || (required && !first_required) || (required == first_required && name < *first)) {
      first = name;
      first_required = required;
    }
  }
  return first;
}

// Leaves a fact unset when the reply does not state it, which lets the printers omit it instead of
// showing a made-up value.
HealthFacts read_health_facts(const nlohmann::json& reply) {
  HealthFacts f;
  if (!reply.is_object()) return f;
  if (const auto v = reply.find("version"); v != reply.end() && v->is_string()) {
    f.version = v->get<std::string>();
    // Set together with the version, so an unset skew means the daemon named no version, not that
    // the versions match. The test is plain inequality: an older and a newer daemon both count as
    // skewed.
    f.version_skew = *f.version != std::string_view(kProgramVersion);
  }
  f.failing_subsystem = first_failing_subsystem(reply);
  if (f.failing_subsystem) {
    const auto& sub = reply.at("subsystems").at(*f.failing_subsystem);  // found there just now
    // An empty detail is dropped, otherwise the remedy in health_item would show a pair of empty
    // parentheses.
    if (const auto d = sub.find("detail"); d != sub.end() && d->is_string() && !d->get<std::string>().empty())
      f.failing_detail = d->get<std::string>();
  }
  return f;
}

DaemonItem probe_daemon_health(const daemon_client::DaemonTransport& transport,
                               const daemon_client::DaemonClientOptions& opts) {
  return health_item(daemon_client::daemon_get(transport, "/healthz", opts));
}

DaemonItem probe_daemon_health(const daemon_client::DaemonEndpoint& endpoint,
                               const daemon_client::DaemonClientOptions& opts) {
  auto reached = daemon_client::endpoint_get(endpoint, "/healthz", opts);
  // The connection error is passed through health_item, so an unreachable daemon gets its remedy
  // in one place for both overloads.
  if (!reached) return health_item(tl::unexpected(std::move(reached.error())));
  DaemonItem item = health_item(std::move(reached->response));
  // Recorded when the reply could be parsed as JSON; a transport that answered with something else
  // is not credited.
  if (item.reachable) item.answered_by = reached->transport;
  return item;
}

// Starts from the unreachable answer and upgrades it. Each early return before `reachable` is set
// therefore already carries the right remedy, whether there was no response, no readable body or
// no valid JSON.
DaemonItem health_item(Res<daemon_client::DaemonResponse> response) {
  DaemonItem item;
  item.remedy = kUnreachableRemedy;
  // The daemon answers 503 when unhealthy; the body is read either way.
  if (!response) return item;
  auto body = response->read_body();
  if (!body) return item;
  auto reply = json::parse_sorted(*body);
  if (!reply) return item;

  // Any body that parses as JSON proves that a daemon is there, so the unreachable remedy is
  // withdrawn before health is judged.
  item.reachable = true;
  item.ok = true;
  item.remedy.reset();
  // A JSON value that is not an object, such as `true`, counts as reachable and ok, with no facts.
  if (!reply->is_object()) return item;
  item.facts = read_health_facts(*reply);
  // An explicit false is needed to mark the daemon unhealthy. A reply without `ok` keeps the item
  // ok, even if a subsystem was found failing in the facts.
  if (const auto ok = reply->find("ok"); ok != reply->end() && ok->is_boolean() && !ok->get<bool>()) {
    item.ok = false;
    const auto& f = item.facts;
    // Three wordings, by how much the reply tells: no subsystem named, a subsystem with its
    // detail, or a subsystem alone. In the last two, daemon_subsystem_step supplies the clause
    // after the semicolon.
    item.remedy = !f.failing_subsystem ? std::string("daemon reachable but degraded; `tamrow daemon logs` shows why")
                  : f.failing_detail   ? fmt::format("daemon subsystem `{}` is unhealthy ({}); {}", *f.failing_subsystem,
                                                     *f.failing_detail,
                                                     daemon_subsystem_step(*f.failing_subsystem, f.failing_detail))
                                       : fmt::format("daemon subsystem `{}` is unhealthy; {}", *f.failing_subsystem,
                                                     daemon_subsystem_step(*f.failing_subsystem, std::nullopt));
  }
  return item;
}

// Returns a clause to follow "...is unhealthy; ", so it starts in lower case and has no full stop.
// The "read only:" prefix has to match the wording of the daemon's detail; if that changes, a held
// index falls through to the general advice to restart.
std::string daemon_subsystem_step(std::string_view subsystem, const std::optional<std::string>& detail) {
  // An index that another process writes is no fault of the daemon's: a
  // restart would find it held again, and the daemon takes it over by
  // itself once that process lets go.
  if (subsystem == "index" && detail && detail->starts_with("read only:"))
    return "it is taken over by itself once that process ends (an agent's MCP session: close the session)";
  // The daemon finds its workers through its own environment, so a worker
  // put in place (or a variable set) counts once the daemon starts again.
  if (subsystem == "ocr_worker")
    return "put the OCR worker project `tamrow-ocr-worker` beside `tamrow-daemon` (or set TAMROW_OCR_WORKER_CRATE for "
           "the daemon), run `tamrow pdf-ml setup --backend mineru`, then `tamrow daemon restart`";
  if (subsystem == "pdf_worker")
    return "put `tamrow-pdf-worker` beside `tamrow-daemon` (`tamrow update` does for a managed install) or set "
           "TAMROW_PDF_WORKER for the daemon, then `tamrow daemon restart`";
  if (subsystem == "ml_worker")
    return "put the ML worker project `tamrow-ml-worker` beside `tamrow-daemon` (`tamrow update` does for a managed "
           "install) or set TAMROW_ML_WORKER_CRATE for the daemon, then `tamrow daemon restart`";
  // Reached by names without advice of their own, and by "index" when its detail does not start
  // with "read only:".
  return "`tamrow daemon logs` shows why; `tamrow daemon restart` opens it afresh";
}

// ---- workspace and library -------------------------------------------------------------

WorkspaceItem read_workspace_item(const std::filesystem::path& project_dir) {
  // `ok` is set to true at the very end, after the metadata has been parsed; the two returns
  // before that supply a remedy instead.
  WorkspaceItem item;
  // Only workspace.json is read: opening the workspace would create its
  // graph file and objects/ when they are missing.
  const auto meta_path = paths::resolve_workspace_dir(project_dir) / "workspace.json";
  // A file that cannot be read and one that is not UTF-8 get the same answer, the advice to run
  // `init`.
  auto text = fs::read_file(meta_path);
  if (!text || !text::is_valid_utf8(*text)) {
    item.remedy = "no workspace in this directory; run `tamrow init <name>`";
    return item;
  }
  // The file exists but does not parse. The remedy carries the reader's error and does not suggest
  // `init`, since a workspace is already there.
  auto meta = paths::read_workspace_metadata(*text);
  if (!meta) {
    item.remedy = fmt::format("workspace unavailable: {}", core::CoreError::from_json(std::move(meta.error())).text());
    return item;
  }
  item.ok = true;
  item.name = std::move(meta->name);
  item.id = std::move(meta->id);
  return item;
}

// Looks at the library and the rag index independently and gathers the troubles of both, so one
// broken part does not hide the count or the problem of the other.
LibraryItem count_library(const std::filesystem::path& library_root, const std::filesystem::path& rag_dir) {
  LibraryItem item;
  std::vector<std::string> problems;
  // A library or index that was never made holds nothing; neither is made
  // here. A library that does not exist is told as such: the commands that
  // read it answer "no library" until `cite init` makes it.
  if (!fs::path_exists(library_root / "entries")) {
    // Kept apart from an entry count of 0: an existing library with nothing in it is present and
    // ok, an absent one is neither.
    item.present = false;
    problems.push_back(fmt::format("no library at {}; run `tamrow cite init`", fs::display(library_root)));
  } else {
    auto keys = cite::list_entry_keys(library_root);
    if (keys)
      item.entries = keys->size();
    else
      problems.push_back(fmt::format("citation library: {}", keys.error().message()));
  }
  // The registry file is tested first, so an index that was never built skips the open and reports
  // 0 units without a problem.
  if (fs::path_exists(rag_dir / rag::kRegistryFile)) {
    auto registry = rag::open_registry_read_only(rag_dir);
    // An open error is recast as a stats error, so opening and counting share the one failure
    // branch below.
    Res<rag::CorpusStats> stats = registry ? rag::registry_corpus_stats(**registry)
                                           : Res<rag::CorpusStats>(tl::unexpected(registry.error()));
    if (stats)
      item.units = stats->total;
    else
      problems.push_back(fmt::format("rag index: {}", stats.error().message()));
  } else if (fs::path_exists(rag_dir) && !fs::is_dir(rag_dir)) {
    // A path that exists but is no directory is reported, while a path that does not exist at all
    // is passed over in silence.
    problems.push_back(fmt::format("rag index: {} is not a directory", fs::display(rag_dir)));
  }
  if (!problems.empty()) {
    item.ok = false;
    std::string joined;
    // Joins with "; " between items, so two problems read as one remedy line: "no library at ...;
    // run `tamrow cite init`; rag index: ...".
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    item.remedy = std::move(joined);
  }
  return item;
}

// ---- workers --------------------------------------------------------------------------

io::Requirement ocr_worker_item(const OcrProvisionState& state) {
  // Begins as not ok and required, so a state has to prove itself: just the Ready case turns `ok`
  // on and gives a path.
  io::Requirement r{.ok = false, .required = true};
  switch (state.kind) {
    case OcrProvisionState::Kind::Ready:
      r.ok = true;
      r.path = fs::display(state.project_dir);
      break;
    case OcrProvisionState::Kind::NotProvisioned:
      r.remedy = kOcrRemedy;
      break;
    case OcrProvisionState::Kind::Stale:
      // The reason for the staleness comes first, then the same setup command as for a worker that
      // was not provisioned.
      r.remedy = fmt::format("{}; {}", state.stale_message, kOcrRemedy);
      break;
  }
  return r;
}

namespace {

// What to do about a worker that is missing or wrong, `problem` saying
// which: the updater fetches it for the installs it manages; an install
// unpacked by hand gets the worker by hand and points at it.
std::string worker_remedy(paths::ComponentSubsystem subsystem, bool required, bool unpacked,
                          std::string_view problem) {
  // A managed install gets a short line such as "component missing; run `tamrow update`". The long
  // form below tells the reader where to put the worker by hand.
  if (!unpacked) return fmt::format("{}; {}", problem, kUpdateRemedy);
  // Everything that is not Ml gets the PDF wording, so a further subsystem passed in here would
  // need its own texts.
  const bool ml = subsystem == paths::ComponentSubsystem::Ml;
  return fmt::format(
      "{}: {}, {} ({}); this install was unpacked by hand, so `tamrow update` does not fetch it: put it at this "
      "path or set {} to where it is",
      problem,
      ml ? "the ML worker project `tamrow-ml-worker`, run through `uv`"
         : "the PDF worker program `tamrow-pdf-worker`",
      required ? "required" : "optional",
      ml ? "it serves semantic code search and the daemon's embedding and NLI calls"
         : "it reads and renders PDFs for the daemon",
      ml ? "TAMROW_ML_WORKER_CRATE" : "TAMROW_PDF_WORKER");
}

}  // namespace

// Checks in two stages: whether something exists at `located`, and then, if there is a manifest,
// whether the component it lists passes its file check. The first failure decides the remedy.
io::Requirement check_worker_component(const std::optional<paths::Manifest>& manifest,
                                       const std::optional<std::filesystem::path>& exe_dir,
                                       paths::ComponentSubsystem subsystem, const std::filesystem::path& located,
                                       bool required, bool unpacked) {
  // The path is filled in even when nothing is there, because the remedy for an unpacked install
  // says "put it at this path" and relies on the path being shown beside it.
  io::Requirement r{.ok = true, .required = required, .path = fs::display(located)};
  if (!fs::path_exists(located)) {
    r.ok = false;
    r.remedy = worker_remedy(subsystem, required, unpacked, "component missing");
    return r;
  }
  // Without a manifest, or without a directory to resolve its entries against, existence is the
  // whole test and the worker counts as ok.
  if (!manifest || !exe_dir) return r;
  for (const auto& c : manifest->components) {
    if (c.subsystem != subsystem) continue;
    if (auto checked = paths::check_component_file(c, *exe_dir); !checked) {
      r.ok = false;
      // The check's own message takes the place of "component missing", so a worker that is
      // present but wrong is told apart from an absent one.
      r.remedy = worker_remedy(subsystem, required, unpacked, checked.error().message());
    }
    break;  // only the first component of the subsystem
  }
  return r;
}

// ---- the report ------------------------------------------------------------------------

bool status_ready(const StatusReport& r) {
  // An optional part passes whatever its state, so a broken optional worker shows "warn" and the
  // report can still be ready.
  const auto fine = [](bool ok, bool required) { return ok || !required; };
  return r.daemon.ok && r.workspace.ok && r.library.ok && fine(r.ocr.ok, r.ocr.required) &&
         fine(r.ml.ok, r.ml.required) && fine(r.pdf.ok, r.pdf.required);
}

// Meant for a report that is not ready, since it has no way to return 0. The order sets the
// priority: with the daemon down and the OCR worker absent the answer is 60, with just the worker
// absent 61, and with a workspace or library problem alone 1.
std::uint8_t status_exit_code(const StatusReport& r) {
  if (!r.daemon.ok) return 60;
  for (const auto* w : {&r.ocr, &r.ml, &r.pdf})
    if (w->required && !w->ok) return 61;
  return 1;
}

std::string status_human(const StatusReport& r) {
  std::string out = fmt::format("tamrow {} ({}/{})\n", r.binary.version, kStatusOs, kStatusArch);
  const auto& d = r.daemon;
  // `version=` is left out when the daemon did not give one, which includes an unreachable daemon.
  std::string detail = d.facts.version ? fmt::format("reachable={} version={}", d.reachable, *d.facts.version)
                                       : fmt::format("reachable={}", d.reachable);
  if (d.facts.failing_subsystem) detail += fmt::format(" failing_subsystem={}", *d.facts.failing_subsystem);
  out += requirement_lines("daemon", d.ok, true, detail, d.remedy);
  out += requirement_lines("workspace", r.workspace.ok, true, r.workspace.name.value_or("none"), r.workspace.remedy);
  out += requirement_lines("library", r.library.ok, true,
                           r.library.present ? fmt::format("{} entries, {} units", r.library.entries, r.library.units)
                                             : fmt::format("absent, {} units", r.library.units),
                           r.library.remedy);
  // The list holds pointers into `r`, so the requirements are not copied; they are valid because
  // `r` outlives the loop.
  for (const auto& [label, w] : {std::pair<const char*, const io::Requirement*>{"worker.ocr", &r.ocr},
                                 {"worker.ml", &r.ml}, {"worker.pdf", &r.pdf}})
    out += requirement_lines(label, w->ok, w->required, w->path.value_or(""), w->remedy);
  out += fmt::format("\nready: {}\n", status_ready(r));
  return out;
}

// Optional facts are left out when unset, not written as null, so a reader must test whether a
// member is there. The nesting is written by hand: each begin_object needs its end_object in the
// right place.
std::string status_json(const StatusReport& r) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  // The envelope agrees with the exit code: a report that is not ready
  // ends with a status other than 0.
  w.key("ok").boolean(status_ready(r));
  w.key("data").begin_object();

  w.key("binary").begin_object();
  w.key("ok").boolean(true).key("required").boolean(true);
  w.key("version").string(r.binary.version).key("path").string(r.binary.path);
  w.key("os").string(kStatusOs).key("arch").string(kStatusArch);
  w.end_object();

  const auto& d = r.daemon;
  w.key("daemon").begin_object();
  w.key("ok").boolean(d.ok).key("required").boolean(true).key("reachable").boolean(d.reachable);
  if (d.facts.version) w.key("version").string(*d.facts.version);
  // Absent when the daemon's version is unknown; false means the versions were compared and are
  // equal.
  if (d.facts.version_skew) w.key("version_skew").boolean(*d.facts.version_skew);
  if (d.facts.failing_subsystem) w.key("failing_subsystem").string(*d.facts.failing_subsystem);
  write_optional_remedy(w, d.remedy);
  w.end_object();

  w.key("workspace").begin_object();
  w.key("ok").boolean(r.workspace.ok).key("required").boolean(true);
  if (r.workspace.name) w.key("name").string(*r.workspace.name);
  if (r.workspace.id) w.key("id").string(*r.workspace.id);
  write_optional_remedy(w, r.workspace.remedy);
  w.end_object();

  w.key("library").begin_object();
  w.key("ok").boolean(r.library.ok).key("required").boolean(true);
  // These are 0 both for an empty library and for one that could not be counted; `present`, `ok`
  // and the remedy tell the cases apart.
  w.key("entries").unsigned_integer(r.library.entries).key("units").unsigned_integer(r.library.units);
  w.key("present").boolean(r.library.present);
  write_optional_remedy(w, r.library.remedy);
  w.end_object();

  w.key("workers").begin_object();
  io::write_requirement(w, "ocr", r.ocr);
  io::write_requirement(w, "ml", r.ml);
  io::write_requirement(w, "pdf", r.pdf);
  w.end_object();

  // The same value as the top-level `ok`, repeated inside `data` for readers that look at the
  // payload alone.
  w.key("ready").boolean(status_ready(r));
  w.end_object();
  output::write_meta_field(w, output::new_envelope_meta("status"));
  w.end_object();
  line += '\n';
  return line;
}

Result<std::uint8_t, CommandError> run_status_command() {
  const auto failed = [](Error e) { return tl::unexpected(CommandError(std::move(e))); };
  StatusReport r;

  // An unknown program path is tolerated: it is shown as an empty string, and further down it
  // leaves exe_dir unset.
  const auto exe = paths::current_exe();
  r.binary = BinaryItem{kProgramVersion, exe ? fs::display(*exe) : std::string()};

  // The socket under the data root, then the loopback port a daemon
  // started with --tcp left there; --socket is not consulted. No data
  // root: unreachable like any other failure.
  if (auto root = paths::resolve_data_root()) {
    daemon_client::DaemonClientOptions opts;
    // The total limit equals the limits for connecting and for reading, so a slow connect uses up
    // time that the read then no longer has, and a hanging daemon cannot hold up the report for a
    // multiple of the timeout.
    opts.connect_timeout = kStatusProbeTimeout;
    opts.read_timeout = kStatusProbeTimeout;
    opts.total_timeout = kStatusProbeTimeout;
    r.daemon = probe_daemon_health(daemon_client::data_root_endpoint(*root), opts);
  } else {
    r.daemon.remedy = kUnreachableRemedy;
  }

  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Without a current directory there is no place to look for a workspace, so the command fails
  // instead of reporting one as absent.
  if (ec) return failed(Error::from_errno(ec.value(), "read the current directory"));
  r.workspace = read_workspace_item(cwd);

  auto library = paths::resolve_library_root();
  if (!library) return failed(std::move(library.error()));
  // Resolved again outside the probe's scope, and stricter: there a failure merely marks the
  // daemon unreachable, here it ends the command, because the rag index is found below this root.
  auto root = paths::resolve_data_root();
  if (!root) return failed(std::move(root.error()));
  // The counts are read from the library's files: one in the data root that
  // another account made or may change is refused, not counted.
  if (auto held = paths::hold_data_dir(*library, paths::DataUse::Read); !held)
    return tl::unexpected(CommandError::of_kind(
        errors::CodedKind::PermissionDenied,
        std::move(held.error()).context(fmt::format("open library at {}", fs::display(*library)))));
  // Must come after the hold check above, which decides whether the library's files may be read at
  // all.
  r.library = count_library(*library, *root / "rag");

  const auto locator = paths::new_component_locator(exe);
  std::optional<std::filesystem::path> exe_dir;
  // A relative program path gives no directory to rely on, so exe_dir stays empty and
  // check_worker_component skips the manifest stage.
  if (exe && exe->is_absolute()) exe_dir = exe->parent_path();
  const auto ml_path = paths::locate_component(locator, env_value("TAMROW_ML_WORKER_CRATE"), std::nullopt,
                                               paths::ComponentSubsystem::Ml, "tamrow-ml-worker");
  const auto pdf_path = paths::locate_component(locator, env_value("TAMROW_PDF_WORKER"), std::nullopt,
                                                paths::ComponentSubsystem::Pdf, "tamrow-pdf-worker");
  OcrProvisionState ocr;
  const auto state = ocr::check_pdf_ml_provision();
  // A state that is neither Ready nor Stale leaves `ocr` as it was constructed.
  if (const auto* ready = std::get_if<ocr::pdf_ml_state::Ready>(&state)) {
    ocr.kind = OcrProvisionState::Kind::Ready;
    ocr.project_dir = ready->provision.crate_dir;
  } else if (const auto* stale = std::get_if<ocr::pdf_ml_state::Stale>(&state)) {
    ocr.kind = OcrProvisionState::Kind::Stale;
    ocr.stale_message = stale->message;
  }
  r.ocr = ocr_worker_item(ocr);
  const bool unpacked = paths::detect_install_method() == paths::InstallMethod::Unpacked;
  // The ML worker is passed as optional and the PDF worker as required. If both are absent, the ML
  // line says "warn", the PDF line says "FAIL", and the PDF worker alone is what makes the exit
  // status 61, provided the daemon is ok and OCR is ready.
  r.ml = check_worker_component(locator.manifest, exe_dir, paths::ComponentSubsystem::Ml, ml_path, false, unpacked);
  r.pdf = check_worker_component(locator.manifest, exe_dir, paths::ComponentSubsystem::Pdf, pdf_path, true, unpacked);

  const std::string text = output::ctx().machine() ? status_json(r) : status_human(r);
  // A report that could not be written is a failure of the command, whatever status the report
  // itself would have given.
  if (auto st = output::write_stdout_line(text); !st) return failed(std::move(st.error()));
  // The exit code function is asked only once readiness has been ruled out, as it has no value for
  // success.
  return status_ready(r) ? std::uint8_t{0} : status_exit_code(r);
}

}  // namespace tamrow::cli::commands
