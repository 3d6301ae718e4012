#include "daemon/routes/routes.hpp"
#include "daemon/ops/index_writer.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "daemon/ops/render.hpp"
#include "daemon/ops/workspaces.hpp"
#include "paths/paths.hpp"
#include "rag/index.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace tamrow::daemon {

// The optional body of POST /workspaces: {"db_path": path} or [path].
struct CreateWorkspaceRequest {
  std::optional<std::string> db_path;
};

const json::Record<CreateWorkspaceRequest>& json_record(json::Tag<CreateWorkspaceRequest>) {
  static const auto r =
      json::Record<CreateWorkspaceRequest>("CreateWorkspaceRequest").field("db_path", &CreateWorkspaceRequest::db_path);
  return r;
}

// The body of POST /library/sync as it reads; every member optional.
struct SyncRequestBody {
  std::optional<bool> deep;
  std::optional<bool> force;
  std::optional<std::string> root;
  std::optional<bool> progress;
};

const json::Record<SyncRequestBody>& json_record(json::Tag<SyncRequestBody>) {
  static const auto r = json::Record<SyncRequestBody>("SyncLibraryRequest")
                            .field("deep", &SyncRequestBody::deep)
                            .field("force", &SyncRequestBody::force)
                            .field("root", &SyncRequestBody::root)
                            .field("progress", &SyncRequestBody::progress);
  return r;
}

namespace {

using ojson = nlohmann::ordered_json;

// The body's db_path; a body that is missing or cannot be read as the
// request (no JSON content type, malformed, a key twice, a path that is no
// string) counts as none.
std::optional<std::filesystem::path> requested_db_path(const HttpRequest& http) {
  if (http.body.empty() || !is_json_content_type(http.header("content-type"))) return std::nullopt;
  CreateWorkspaceRequest req;
  auto read = decode_json_body(http.body, [&req](json::Source& s) { return json::decode(s, req); });
  if (!read || !req.db_path) return std::nullopt;
  return std::filesystem::path(*req.db_path);
}

constexpr const char* kEngineTarget = "tamrow_daemon::engine";

std::string compact(const ojson& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpReply health_reply(const Engine& engine, const HealthReport& report) {
  std::error_code ec;
  auto root = std::filesystem::absolute(engine.data_root, ec);
  return HttpReply{report.ok ? 200u : 503u, "application/json", health_json(report, ec ? engine.data_root : root)};
}

// The reply to /healthz, made again only when the engine holds a report
// other than the one it was made from: the report changes every few
// seconds at most, and /healthz is the request a monitor sends most.
class HealthzReplies {
 public:
  HttpReply reply(const Engine& engine) {
    {
      std::shared_lock engine_lock(engine.health_mutex);
      std::lock_guard lock(mutex_);
      if (engine.health && made_from_ && *made_from_ == *engine.health) return reply_;
    }
    const HealthReport report = current_health(engine);
    HttpReply made = health_reply(engine, report);
    std::shared_lock engine_lock(engine.health_mutex);
    // Kept only while it is still the engine's report (the placeholder,
    // stamped with the time of asking, never is).
    if (engine.health && *engine.health == report) {
      std::lock_guard lock(mutex_);
      made_from_ = report;
      reply_ = made;
    }
    return made;
  }

 private:
  std::mutex mutex_;
  std::optional<HealthReport> made_from_;
  HttpReply reply_;
};

// A sync's counts as its result line: declared order.
std::string result_line(const rag::LibrarySyncReport& r) {
  return compact(ojson{{"entries", r.entries},
                       {"units", r.units},
                       {"added", r.added},
                       {"removed", r.removed},
                       {"unchanged", r.unchanged}});
}

// The root chosen and the sync run, its failures as the engine's errors.
EngineResult<rag::LibrarySyncReport> sync_for_request(Engine& engine, const SyncRequest& req,
                                                      const rag::ProgressSink& progress) {
  auto root = sync_library_root(req.root);
  if (!root) return tl::unexpected(std::move(root.error()));
  if (auto writable = take_index_for_write(engine); !writable) return tl::unexpected(std::move(writable.error()));
  auto report = sync_library(engine, root->path, req.deep, req.force, progress, !root->named_by_client);
  if (!report) return tl::unexpected(EngineError::retrieval(fmt::format("invariant: {}", report.error().message())));
  return std::move(*report);
}

// Progress lines as the sync makes them, then one result line. The sync
// runs on a task of its own: a client that goes away loses the lines, not
// the sync.
StreamReply library_sync_stream(std::shared_ptr<Engine> engine, SyncRequest req) {
  return StreamReply{"application/x-ndjson", [engine, req](ChunkSink& sink) {
                       rag::ProgressSink progress = [&sink](const rag::SyncProgress& e) {
                         sink.write(progress_line(e) + "\n");
                       };
                       auto report = sync_for_request(*engine, req, progress);
                       sink.write((report ? result_line(*report) : compact(ojson{{"error", report.error().message()}})) +
                                  "\n");
                     }};
}

HttpReply library_sync_reply(Engine& engine, const SyncRequest& req) {
  auto report = sync_for_request(engine, req, {});
  if (!report) return engine_error_to_response(report.error());
  return json_reply(200, compact(ojson{{"added", report->added},
                                       {"entries", report->entries},
                                       {"removed", report->removed},
                                       {"unchanged", report->unchanged},
                                       {"units", report->units}}));
}

}  // namespace

SyncRequest parse_sync_request(std::optional<std::string_view> content_type, std::string_view body) {
  SyncRequest req;
  if (body.empty() || !is_json_content_type(content_type)) return req;
  SyncRequestBody read;
  if (!decode_json_body(body, [&read](json::Source& s) { return json::decode(s, read); })) return req;
  if (read.root) req.root = std::filesystem::path(*read.root);
  req.deep = read.deep.value_or(req.deep);
  req.force = read.force.value_or(req.force);
  req.progress = read.progress.value_or(req.progress);
  return req;
}

EngineResult<LibraryRoot> sync_library_root(const std::optional<std::filesystem::path>& requested) {
  if (requested) {
    const auto& root = *requested;
    if (root.native().find('\0') != std::string::npos)
      return tl::unexpected(EngineError::bad_request("the library root holds a NUL byte"));
    if (!root.is_absolute())
      return tl::unexpected(EngineError::bad_request(fmt::format("the library root {} is not an absolute path", fs::display(root))));
    // A client's root must already be a library: the sync creates nothing
    // at a place a client names.
    if (!fs::is_dir(root / "entries"))
      return tl::unexpected(EngineError::bad_request(
          fmt::format("the library root {} is not a citation library: it has no entries directory", fs::display(root))));
    return LibraryRoot{root, true};
  }
  auto configured = paths::resolve_library_root();
  if (!configured)
    return tl::unexpected(EngineError::io(fmt::format("resolve the citation library: {}", configured.error().message())));
  if (!configured->is_absolute())
    return tl::unexpected(EngineError::io(fmt::format("the library root {} is not an absolute path", fs::display(*configured))));
  return LibraryRoot{*configured, false};
}

Res<rag::LibrarySyncReport> sync_library(Engine& engine, const std::filesystem::path& library, bool deep, bool force,
                                         const rag::ProgressSink& progress, bool create_layout) {
  if (!index_writable(engine))
    return failf("the retrieval index {} is written by another process; sync through that process",
                 fs::display(engine.rag_dir));
  rag::LibrarySyncReport out;
  auto no_library = [&](const std::string& why) {
    log::info(kEngineTarget, "no citation library to sync", {{"error", why}, {"root", library.string()}});
    return out;
  };
  // A missing library is not an empty one: creating it here would make a
  // mistyped root an empty library whose sync removes every library unit.
  if (!fs::is_dir(library)) return no_library(fmt::format("{} is not a directory", fs::display(library)));
  // A library in the data root that another account made or may change is
  // not read: its entries would be served as the user's.
  if (auto held = paths::hold_data_dir(library, paths::DataUse::Read); !held)
    return tl::unexpected(std::move(held.error()).context(fmt::format("open library at {}", fs::display(library))));
  if (create_layout) {
    for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
      if (auto made = fs::create_private_dirs(library / sub); !made) return no_library(made.error().message());
    }
  }
  // Nor is a library whose entries cannot be listed: the index keeps what
  // it holds until they can be read.
  auto keys = cite::list_entry_keys(library);
  if (!keys) return no_library(fmt::format("list keys: {}", keys.error().message()));

  auto scan = rag::scan_library_entries(library, *keys, deep, progress, [](const std::string& key, const Error& e) {
    log::warn(kEngineTarget, "library unit build failed; skipping", {{"key", key}, {"error", e.message()}});
  });
  if (!scan) return tl::unexpected(scan.error());  // not reached: every failure is skipped
  out.entries = keys->size();
  out.units = scan->units.size();
  // No unit built is no description of the library: a reconcile against it
  // would remove every library unit the guard lets through.
  if (scan->units.empty()) return out;
  auto embedder = active_embedder(engine);
  auto report = rag::reconcile_library(*engine.rag, std::move(*scan), *embedder, deep, force, progress);
  if (!report) return tl::unexpected(report.error());
  if (progress) progress(rag::PersistProgress{});
  if (auto saved = rag::persist_unified_index(*engine.rag); !saved) {
    log::warn(kEngineTarget, "persist unified index after library sync failed", {{"error", saved.error().message()}});
  }
  if (progress) progress(rag::DoneProgress{report->added, report->removed, report->unchanged});
  out.added = report->added;
  out.removed = report->removed;
  out.unchanged = report->unchanged;
  return out;
}

std::string progress_line(const rag::SyncProgress& event) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        ojson j;
        if constexpr (std::is_same_v<T, rag::ScanProgress>) {
          j = ojson{{"phase", "scan"}, {"done", v.done}, {"total", v.total}, {"key", v.key}};
        } else if constexpr (std::is_same_v<T, rag::EmbedProgress>) {
          j = ojson{{"phase", "embed"}, {"done", v.done}, {"total", v.total}};
        } else if constexpr (std::is_same_v<T, rag::PersistProgress>) {
          j = ojson{{"phase", "persist"}};
        } else {
          j = ojson{{"phase", "done"}, {"added", v.added}, {"removed", v.removed}, {"unchanged", v.unchanged}};
        }
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      event);
}

std::vector<Route> core_routes(const std::shared_ptr<Engine>& engine) {
  return {
      {Method::Get, "/healthz", BodyForm::None,
       [engine, replies = std::make_shared<HealthzReplies>()](const RouteRequest&) -> RouteResult {
         return replies->reply(*engine);
       }},
      {Method::Get, "/readyz", BodyForm::None,
       [engine](const RouteRequest&) -> RouteResult {
         return BlockingReply{[engine] { return health_reply(*engine, probe_health(*engine, kProbeTimeout)); }};
       }},
      // The sync's options are optional and read leniently: a client that
      // sends none, no content type or a body that does not read syncs with
      // the defaults, and gets one reply when the sync is done.
      {Method::Post, "/library/sync", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         auto request = parse_sync_request(req.http.header("content-type"), req.http.body);
         if (request.progress) return library_sync_stream(engine, std::move(request));
         return BlockingReply{[engine, request] { return library_sync_reply(*engine, request); }};
       }},
      // The body is optional: one that cannot be read is no body, and the
      // workspace goes to its default place.
      {Method::Post, "/workspaces", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         return BlockingReply{[engine, db_path = requested_db_path(req.http)] {
           auto id = create_workspace(*engine, db_path);
           if (!id) return engine_error_to_response(id.error());
           return json_reply(201, fmt::format(R"({{"id":"{}"}})", id->to_string()));
         }};
       }},
      {Method::Get, "/workspaces/:id/spans/:doc_id/:span_id/render", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         return BlockingReply{[engine, ws = req.capture("id"), doc = req.capture("doc_id"),
                               span = req.capture("span_id")] {
           auto png = render_span(*engine, ws, doc, span);
           if (!png) return engine_error_to_response(png.error());
           return HttpReply{200, "image/png", std::move(*png)};
         }};
       }},
  };
}

const std::vector<PlannedRoute>& planned_routes() {
  static const std::vector<PlannedRoute> routes = {
      {Method::Get, "/healthz"},
      {Method::Get, "/readyz"},
      {Method::Get, "/api/update/status"},
      {Method::Post, "/score-passages"},
      {Method::Post, "/workspaces"},
      {Method::Post, "/library/sync"},
      {Method::Post, "/legibility"},
      {Method::Post, "/workspaces/:id/code"},
      {Method::Post, "/workspaces/:id/code-files"},
      {Method::Get, "/workspaces/:id/code/symbols"},
      {Method::Post, "/workspaces/:id/documents"},
      {Method::Get, "/workspaces/:id/documents/:doc_id"},
      {Method::Get, "/workspaces/:id/spans/:doc_id/:span_id/render"},
      {Method::Get, "/workspaces/:id/crates"},
      {Method::Get, "/workspaces/:id/crates/:crate_id/items"},
      {Method::Get, "/workspaces/:id/items/:item_id"},
      {Method::Get, "/workspaces/:id/items/:item_id/source"},
      {Method::Get, "/workspaces/:id/items/by-path/:canonical_path"},
      {Method::Get, "/workspaces/:id/items/:item_id/render"},
      {Method::Post, "/workspaces/:id/query"},
      {Method::Post, "/workspaces/:id/schemas"},
      {Method::Post, "/workspaces/:id/claims"},
      {Method::Post, "/workspaces/:id/claims/ingest"},
      {Method::Get, "/workspaces/:id/claims/:claim_id"},
      {Method::Get, "/workspaces/:id/claims/:claim_id/provenance"},
      {Method::Post, "/workspaces/:id/claims/:claim_id/commit"},
      {Method::Post, "/workspaces/:id/claims/mine"},
      {Method::Post, "/workspaces/:id/score"},
      {Method::Post, "/workspaces/:id/findings"},
      {Method::Post, "/workspaces/:id/findings/none"},
      {Method::Post, "/workspaces/:id/retrieve"},
      {Method::Get, "/workspaces/:id/indexes"},
      {Method::Post, "/workspaces/:id/indexes/rebuild"},
      {Method::Get, "/gpu"},
      {Method::Post, "/gpu/release"},
      {Method::Post, "/gpu/resume"},
  };
  return routes;
}

std::vector<Route> complete_routes(std::vector<Route> provided) {
  std::vector<Route> out = std::move(provided);
  const std::size_t n = out.size();
  for (const auto& planned : planned_routes()) {
    const bool have = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), [&](const Route& r) {
      return r.method == planned.method && r.pattern == planned.pattern;
    });
    if (have) continue;
    const std::string what =
        fmt::format("{} {}", planned.method == Method::Get ? "GET" : "POST", planned.pattern);
    out.push_back({planned.method, std::string(planned.pattern), BodyForm::None, [what](const RouteRequest&) -> RouteResult {
                     return engine_error_to_response({engine_error::NotImplemented{what}});
                   }});
  }
  return out;
}

std::shared_ptr<const RouteTable> build_router(std::shared_ptr<Engine> engine) {
  std::vector<Route> routes;
  // One area per line, so areas added side by side never touch one line.
  const std::vector<std::vector<Route> (*)(const std::shared_ptr<Engine>&)> areas = {
      core_routes,
      document_routes,
      claim_routes,
      finding_routes,
      schema_routes,
      retrieval_routes,
      code_routes,
      score_routes,
      rust_code_routes,
      update_routes,
      item_render_routes,
  };
  for (auto area : areas) {
    auto more = area(engine);
    routes.insert(routes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return std::make_shared<const RouteTable>(complete_routes(std::move(routes)));
}

}  // namespace tamrow::daemon
