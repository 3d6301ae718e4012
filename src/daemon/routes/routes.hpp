#pragma once
// The daemon's HTTP API: build_router puts the areas' routes into one
// table (router.hpp says how to add one). This file's own area: health,
// readiness, the library sync, workspace creation and the span render.

#include "base/result.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "daemon/server/router.hpp"
#include "rag/sync.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

// Each area's routes.
std::vector<Route> core_routes(const std::shared_ptr<Engine>& engine);
std::vector<Route> document_routes(const std::shared_ptr<Engine>& engine);  // routes_documents.cpp: documents, legibility
std::vector<Route> claim_routes(const std::shared_ptr<Engine>& engine);    // routes_claims.cpp
std::vector<Route> finding_routes(const std::shared_ptr<Engine>& engine);  // routes_findings.cpp: findings, score
std::vector<Route> schema_routes(const std::shared_ptr<Engine>& engine);   // routes_schemas.cpp: kind schemas
std::vector<Route> retrieval_routes(const std::shared_ptr<Engine>& engine);  // routes_retrieval.cpp: retrieve, indexes, gpu
std::vector<Route> code_routes(const std::shared_ptr<Engine>& engine);  // routes_code.cpp: code-files, code symbols
std::vector<Route> score_routes(const std::shared_ptr<Engine>& engine);    // routes_score.cpp: passage scoring
std::vector<Route> rust_code_routes(const std::shared_ptr<Engine>& engine);  // routes_rust.cpp: Rust ingest, query, crates, items
std::vector<Route> update_routes(const std::shared_ptr<Engine>& engine);   // routes_update.cpp: update status
std::vector<Route> item_render_routes(const std::shared_ptr<Engine>& engine);  // routes_item_render.cpp: item images

// Every route of the API, as (method, pattern): those no area provides
// answer 501 {"error":"not implemented: <method> <pattern>"} until one does.
struct PlannedRoute {
  Method method;
  std::string_view pattern;
};
const std::vector<PlannedRoute>& planned_routes();

// The areas' routes, then the planned ones no area provides.
std::vector<Route> complete_routes(std::vector<Route> provided);

std::shared_ptr<const RouteTable> build_router(std::shared_ptr<Engine> engine);

// The body of POST /library/sync: {"deep","force","root","progress"}, all
// optional (or an array of them in that order). A body that is missing,
// not sent as JSON, or does not read as the request is the defaults: a
// deep, unforced sync of the configured library with one reply at the end.
struct SyncRequest {
  std::optional<std::filesystem::path> root;
  bool deep = true;
  bool force = false;
  bool progress = false;
};
SyncRequest parse_sync_request(std::optional<std::string_view> content_type, std::string_view body);

// The library to sync. A root the client named must be an absolute path to
// a library that is there (its entries directory exists), else BadRequest:
// nothing is created at a place a client names. Without one, the configured
// library, which must resolve to an absolute path (else Io): a relative
// root would name a different library in every working directory.
struct LibraryRoot {
  std::filesystem::path path;
  bool named_by_client = false;
};
EngineResult<LibraryRoot> sync_library_root(const std::optional<std::filesystem::path>& requested);

// One sync of the library corpus into the engine's index, after any other
// write to it has finished. A library that is not there or cannot be
// opened or listed gives zero counts and leaves the index alone (INFO "no
// citation library to sync"), and so does one of which no unit could be
// built (the entries counted); with `create_layout` a library directory
// that is there gets its entries, pdfs, supplements and embeddings
// directories. An entry that cannot be read is skipped (WARN "library unit
// build failed; skipping") and the units the index holds for it stay. A
// failed save of the index is a WARN, not a failure. Errors: the index
// written by another process, a refused reconcile, a failed embedding or
// write.
Res<rag::LibrarySyncReport> sync_library(Engine& engine, const std::filesystem::path& library, bool deep, bool force,
                                         const rag::ProgressSink& progress, bool create_layout = true);

// One progress event as a JSON line (without its line end).
std::string progress_line(const rag::SyncProgress& event);

}  // namespace tamrow::daemon
