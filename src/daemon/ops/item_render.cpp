/*
 * Turns the source lines of a code item into PNG bytes through a cache kept in the engine. The
 * excerpt is loaded on every call, even for a hit, because its digest is the cache key; a changed
 * source therefore leads to a new key instead of an old image. item_render_mutex guards the cache
 * and is taken separately for the lookup and the insert.
 */
#include "daemon/ops/item_render.hpp"

#include "base/hash.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tamrow::daemon {

namespace {

EngineError render_error(code_render::RenderError error) {
  using code_render::RenderErrorKind;
  switch (error.kind) {
    case RenderErrorKind::TooLarge:
      return EngineError::bad_request(fmt::format("excerpt too large to render: {}", error.message));
    case RenderErrorKind::Highlight:
      return EngineError::bad_request(fmt::format("highlight: {}", error.message));
    case RenderErrorKind::Encode:
      return EngineError::bad_request(fmt::format("png encode: {}", error.message));
    case RenderErrorKind::Internal:
      // This is the renderer's own failure rather than the request's, so it becomes Render instead
      // of a bad request.
      break;
  }
  return EngineError{engine_error::Render{std::move(error.message)}};
}

}  // namespace

std::string item_render_key(std::string_view excerpt) { return "blake3:" + hash::blake3_hex(excerpt); }

std::size_t item_render_cache_bytes_from_env() {
  const char* text = std::getenv("TAMROW_ITEM_RENDER_CACHE_BYTES");
  if (text == nullptr) return kItemRenderCacheBytes;
  const std::string_view v(text);
  std::size_t value = 0;
  // The whole text must be digits: "1048576" is taken, while "64M" stops at the M and falls back
  // to the default, as do an empty, signed or overflowing value. "0" is accepted as 0.
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), value);
  return err == std::errc() && end == v.data() + v.size() && !v.empty() ? value : kItemRenderCacheBytes;
}

EngineResult<std::string> render_item_png(Engine& engine, const hypergraph::Ulid& workspace,
                                          const hypergraph::NodeId& item, const ItemSourceOptions& options,
                                          const SourceRenderer& render) {
  auto excerpt = load_item_source_span(engine, workspace, item, options);
  if (!excerpt) return tl::unexpected(std::move(excerpt.error()));
  std::string key = item_render_key(*excerpt);
  {
    std::lock_guard lock(engine.item_render_mutex);
    if (auto hit = engine.item_render_cache.get(key)) return std::move(*hit);
  }
  // Only a starting value, needed because the assignment happens inside the try block.
  Result<std::string, code_render::RenderError> png = tl::unexpected(
      code_render::RenderError{code_render::RenderErrorKind::Internal, "the renderer did not run"});
  try {
    png = render(*excerpt);
  } catch (const std::exception& e) {
    return tl::unexpected(EngineError{engine_error::Render{e.what()}});
  }
  if (!png) return tl::unexpected(render_error(std::move(png.error())));
  {
    std::lock_guard lock(engine.item_render_mutex);
    // Two callers that miss on the same key at once both render, and both put an image of the same
    // excerpt.
    engine.item_render_cache.put(std::move(key), *png);
  }
  return std::move(*png);
}

}  // namespace tamrow::daemon
