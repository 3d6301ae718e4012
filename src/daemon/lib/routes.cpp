/*
 * Assembles the daemon's route table and implements its core routes: health, library sync,
 * workspace creation and span rendering. build_router gathers the routes of each area, then
 * complete_routes fills the planned ones that no area provided. Handlers do little themselves:
 * blocking work is returned as a closure that holds a share of the engine. A sync request passes
 * from parse_sync_request to library_sync_stream, which settles the root, runs sync_library and
 * writes one JSON object per line.
 */
#include "daemon/lib/routes.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "daemon/lib/render.hpp"
#include "daemon/lib/workspaces.hpp"
#include "paths/paths.hpp"
#include "rag/index.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

namespace tamrow::daemon {

// The optional body of POST /workspaces: {"db_path": path} or [path].
struct CreateWorkspaceRequest {
  std::optional<std::string> db_path;
};

const json::Record<CreateWorkspaceRequest>& json_record(json::Tag<CreateWorkspaceRequest>) {
  // Built on the first call and kept for the life of the process, which is why a reference can be
  // returned.
  static const auto r =
      json::Record<CreateWorkspaceRequest>("CreateWorkspaceRequest").field("db_path", &CreateWorkspaceRequest::db_path);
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

// Bytes that are not valid UTF-8 are replaced, where a plain dump would throw. The indent of -1
// keeps the text on one line, as the line-by-line sync stream needs.
std::string compact(const ojson& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A report that is not ok still sends its full JSON, with status 503.
HttpReply health_reply(const HealthReport& report) {
  return HttpReply{report.ok ? 200u : 503u, "application/json", health_json(report)};
}

StreamReply library_sync_stream(std::shared_ptr<Engine> engine, SyncRequest req) {
  // The closure runs after the handler has returned, so it copies the engine pointer and the
  // request. No status is set from the outcome: a failed sync shows as a final line with an
  // `error` key.
  return StreamReply{"application/x-ndjson", [engine, req](ChunkSink& sink) {
                       auto root = sync_library_root(req.root);
                       if (!root) {
                         sink.write(ojson{{"error", root.error().message()}}.dump() + "\n");
                         return;
                       }
                       // The sink is passed in either case; without `progress` in the request it
                       // drops the events, and only the closing line is written.
                       rag::ProgressSink progress = [&](const rag::SyncProgress& e) {
                         if (req.progress) sink.write(progress_line(e) + "\n");
                       };
                       auto report = sync_library(*engine, *root, req.deep, req.force, progress);
                       if (!report) {
                         sink.write(compact(ojson{{"error", report.error().message()}}) + "\n");
                         return;
                       }
                       // Also the closing line when there was no library to sync, which
                       // sync_library reports as a success.
                       sink.write(compact(ojson{{"entries", report->entries},
                                                {"units", report->units},
                                                {"added", report->added},
                                                {"removed", report->removed},
                                                {"unchanged", report->unchanged}}) +
                                  "\n");
                     }};
}

}  // namespace

// An empty body gives the defaults, and unknown keys are ignored. A null `root` counts as absent,
// but a null flag is an error: {"root":null,"deep":true} only sets deep, while {"deep":null} is
// refused.
Result<SyncRequest, std::string> parse_sync_request(std::string_view body) {
  SyncRequest req;
  if (body.empty()) return req;
  // The last argument turns exceptions off; malformed text then yields a discarded value, which
  // the next line tests.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return tl::unexpected(std::string("the body must be a JSON object"));
  for (auto& [key, value] : j.items()) {
    if (key == "root") {
      if (value.is_null()) continue;
      if (!value.is_string()) return tl::unexpected(std::string("`root` must be a string"));
      req.root = std::filesystem::path(value.get<std::string>());
    } else if (key == "deep" || key == "force" || key == "progress") {
      // Only a JSON boolean passes, so 1 and "true" are refused. The assignment below then picks
      // the field that the key names.
      if (!value.is_boolean()) return tl::unexpected(fmt::format("`{}` must be true or false", key));
      (key == "deep" ? req.deep : key == "force" ? req.force : req.progress) = value.get<bool>();
    }
  }
  return req;
}

Res<std::filesystem::path> sync_library_root(const std::optional<std::filesystem::path>& requested) {
  std::filesystem::path root;
  // An empty path counts as no request and falls back to the configured library.
  if (requested && !requested->empty()) {
    root = *requested;
  } else {
    auto configured = paths::resolve_library_root();
    if (!configured) return tl::unexpected(std::move(configured.error()).context("resolve the citation library"));
    root = *configured;
  }
  // Applies to the configured root too: a relative path would depend on the daemon's working
  // directory.
  if (!root.is_absolute()) return failf("the library root {} is not an absolute path", fs::display(root));
  return root;
}

// Scans the entries into units, reconciles the index with them, then saves it. Trouble with the
// library directory or its listing ends in an unfilled report and a log line, not an error; a
// failed reconcile is returned as an error.
Res<rag::LibrarySyncReport> sync_library(Engine& engine, const std::filesystem::path& library, bool deep, bool force,
                                         const rag::ProgressSink& progress) {
  // Checked first, so a daemon that only reads the index changes nothing in the library directory
  // either.
  if (!index_writable(engine))
    return failf("the retrieval index {} is written by another process; sync through that process",
                 fs::display(engine.rag_dir));
  rag::LibrarySyncReport out;
  // Each use comes before `out` is filled, so the caller gets the report as it was constructed.
  auto no_library = [&](const std::string& why) {
    log::info(kEngineTarget, "no citation library to sync", {{"error", why}, {"root", library.string()}});
    return out;
  };
  // A missing library is not an empty one: creating it here would make a
  // mistyped root an empty library whose sync removes every library unit.
  if (!fs::is_dir(library)) return no_library(fmt::format("{} is not a directory", fs::display(library)));
  // Only the folders inside an existing root are made; the check above has already turned away a
  // missing root.
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    if (auto made = fs::create_dirs(library / sub); !made) return no_library(made.error().message());
  }
  // Nor is a library whose entries cannot be listed: the index keeps what
  // it holds until they can be read.
  auto keys = cite::list_entry_keys(library);
  if (!keys) return no_library(fmt::format("list keys: {}", keys.error().message()));

  // The last callback takes an entry that fails to build: it is logged and left out, and the scan
  // goes on with the others.
  auto scan = rag::scan_library_entries(library, *keys, deep, progress, [](const std::string& key, const Error& e) {
    log::warn(kEngineTarget, "library unit build failed; skipping", {{"key", key}, {"error", e.message()}});
  });
  if (!scan) return tl::unexpected(scan.error());  // not reached: every failure is skipped
  out.entries = keys->size();
  // Counted here because the scan is moved into the reconcile below.
  out.units = scan->units.size();
  auto embedder = active_embedder(engine);
  auto report = rag::reconcile_library(*engine.rag, std::move(*scan), *embedder, deep, force, progress);
  if (!report) return tl::unexpected(report.error());
  // The caller may pass an empty sink, and calling one would throw.
  if (progress) progress(rag::PersistProgress{});
  // A failed save is only logged: the reconcile has already succeeded, and its counts are still
  // returned.
  if (auto saved = rag::persist_unified_index(*engine.rag); !saved) {
    log::warn(kEngineTarget, "persist unified index after library sync failed", {{"error", saved.error().message()}});
  }
  if (progress) progress(rag::DoneProgress{report->added, report->removed, report->unchanged});
  out.added = report->added;
  out.removed = report->removed;
  out.unchanged = report->unchanged;
  return out;
}

// Makes one JSON object without a newline, with its keys in the order written here. A scan event
// with done 3, total 10 and key "a" gives {"phase":"scan","done":3,"total":10,"key":"a"}.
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
          // Takes any event type not named above. A new one without these three fields fails to
          // compile here, so it needs a branch of its own.
          j = ojson{{"phase", "done"}, {"added", v.added}, {"removed", v.removed}, {"unchanged", v.unchanged}};
        }
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      },
      event);
}

std::vector<Route> core_routes(const std::shared_ptr<Engine>& engine) {
  return {
      {Method::Get, "/healthz", BodyForm::None,
       [engine](const RouteRequest&) -> RouteResult { return health_reply(current_health(*engine)); }},
      {Method::Get, "/readyz", BodyForm::None,
       [engine](const RouteRequest&) -> RouteResult {
         // Runs the checks anew and stores their report, which /healthz then serves without
         // probing.
         return BlockingReply{[engine] { return health_reply(probe_health(*engine, kProbeTimeout)); }};
       }},
      // The sync's options are optional and read leniently: a client that
      // sends none, or no content type, syncs with the defaults.
      {Method::Post, "/library/sync", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         // Parsed before the stream is made, so bad options can still be answered with a 400.
         auto parsed = parse_sync_request(req.http.body);
         if (!parsed) return json_reply(400, compact(ojson{{"error", parsed.error()}}));
         return library_sync_stream(engine, std::move(*parsed));
       }},
      // The body is optional: one that cannot be read is no body, and the
      // workspace goes to its default place.
      {Method::Post, "/workspaces", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         // The path is read from the request now and kept in the closure, because the request
         // itself is not captured and the closure runs later.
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
           // The image bytes are moved out, not copied, as nothing reads them afterwards.
           return HttpReply{200, "image/png", std::move(*png)};
         }};
       }},
  };
}

// The methods and patterns the finished table must answer. Patterns are matched as text, parameter
// names included: an area that wrote /workspaces/:ws/query would not count as providing
// /workspaces/:id/query, and a stub would be added beside it.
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
  // Fixed before stubs are appended, so planned routes are compared with the provided ones only.
  // The iterators are taken afresh in each round because push_back may move the elements.
  const std::size_t n = out.size();
  for (const auto& planned : planned_routes()) {
    const bool have = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), [&](const Route& r) {
      return r.method == planned.method && r.pattern == planned.pattern;
    });
    if (have) continue;
    // Two names are enough while the planned list holds only Get and Post; another method would be
    // printed as POST.
    const std::string what =
        fmt::format("{} {}", planned.method == Method::Get ? "GET" : "POST", planned.pattern);
    // The stub copies `what`, which ends with this round of the loop. A planned GET /gpu that no
    // area provides answers 501 with "not implemented: GET /gpu".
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
      claim_routes,
      finding_routes,
      schema_routes,
      retrieval_routes,
      code_routes,
  };
  // Routes keep the order of the areas above, and within each area its own order.
  for (auto area : areas) {
    auto more = area(engine);
    routes.insert(routes.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  // Must come after the loop: run earlier, it would add stubs for routes that a later area
  // provides. The finished table is const, so its holders share it unchanged.
  return std::make_shared<const RouteTable>(complete_routes(std::move(routes)));
}

}  // namespace tamrow::daemon
