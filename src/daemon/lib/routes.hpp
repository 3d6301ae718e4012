#pragma once
// The daemon's routes: GET /healthz, GET /readyz, POST /library/sync,
// GET /workspaces/:id/spans/:doc_id/:span_id/render.

#include "base/result.hpp"
#include "daemon/lib/engine.hpp"
#include "daemon/lib/engine_error.hpp"
#include "daemon/lib/server.hpp"
#include "rag/sync.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon {

Router build_router(std::shared_ptr<Engine> engine);

// The body of POST /library/sync: {"root","deep","force","progress"}, all
// optional.
struct SyncRequest {
  std::optional<std::filesystem::path> root;
  bool deep = true;
  bool force = false;
  bool progress = false;
};
Result<SyncRequest, std::string> parse_sync_request(std::string_view body);

// The library to sync: the request's root, else the configured library.
// Either must be absolute: a relative root would name a different library
// in every working directory and sync the wrong one.
Res<std::filesystem::path> sync_library_root(const std::optional<std::filesystem::path>& requested);

// One sync of the library corpus into the engine's index, after any other
// write to it has finished. A library that is not there or cannot be
// opened or listed gives zero counts and leaves the index alone (INFO "no
// citation library to sync"). An entry that cannot be read is skipped
// (WARN "library unit build failed; skipping") and the units the index
// holds for it stay. A failed save of the index is a WARN, not a failure.
// Errors: the index written by another process, a refused reconcile, a
// failed embedding or write.
Res<rag::LibrarySyncReport> sync_library(Engine& engine, const std::filesystem::path& library, bool deep, bool force,
                                         const rag::ProgressSink& progress);

// The reply to an engine error: its status and {"error": <text>}.
HttpReply engine_error_to_response(const EngineError& error);

// The three ids of a span render's path, as text.
struct SpanRenderPath {
  std::string workspace, doc, span;
};
std::optional<SpanRenderPath> match_span_render(std::string_view path);

// One path segment percent-decoded. Refused (with the reason): a `%` not
// followed by two hex digits, a result that is not UTF-8, and one holding a
// `/` or a NUL, or reading `.` or `..`, which could never name one id.
Result<std::string, std::string> decode_path_segment(std::string_view raw);

// The three segments of a span render decoded; the failure names the
// segment ("doc id: {}").
Result<SpanRenderPath, std::string> decode_span_render(const SpanRenderPath& raw);

// One progress event as a JSON line (without its line end).
std::string progress_line(const rag::SyncProgress& event);

}  // namespace tamrow::daemon
