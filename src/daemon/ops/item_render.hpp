#pragma once
// A code item of a workspace as a syntax-highlighted PNG: its source excerpt
// (item_source.hpp), looked up in the engine's item image cache by a digest
// of the excerpt, rendered on a miss and cached. Identical excerpts of
// different items or workspaces share one image.

#include "base/result.hpp"
#include "code-render/render.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"
#include "daemon/ops/item_source.hpp"
#include "hypergraph-core/ids.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

// What turns an excerpt into PNG bytes; tests count or fail renders.
using SourceRenderer = std::function<Result<std::string, code_render::RenderError>(std::string_view)>;

// "blake3:" and the lowercase hex BLAKE3 digest of the excerpt's bytes.
std::string item_render_key(std::string_view excerpt);

// TAMROW_ITEM_RENDER_CACHE_BYTES, a whole number; else 64 MiB.
std::size_t item_render_cache_bytes_from_env();

// The item's image: load_item_source_span's errors; then, from the
// renderer, BadRequest "excerpt too large to render: {}", "highlight: {}"
// or "png encode: {}", and Render for a renderer that failed inside (an
// unusable built-in asset, an exception). The cache's lock is held for the
// lookup and the insert only, never while rendering; a failed render
// leaves the cache as it was.
EngineResult<std::string> render_item_png(Engine& engine, const hypergraph::Ulid& workspace,
                                          const hypergraph::NodeId& item,
                                          const ItemSourceOptions& options = item_source_options_from_env(),
                                          const SourceRenderer& render = code_render::render_source_png);

}  // namespace tamrow::daemon
