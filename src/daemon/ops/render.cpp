/*
 * Turns three id strings into the PNG of the page a span sits on. The ids are parsed first, then
 * both nodes are read and checked under the shared store lock, and the values needed are copied
 * out so that the rest runs without it. The cache has a mutex of its own, which is free while the
 * worker renders, so two requests that miss on one key at the same time both render the page.
 */
#include "daemon/ops/render.hpp"

#include "daemon/ops/documents.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/store.hpp"
#include "pdf/client.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace tamrow::daemon {

namespace {

using hypergraph::NodeId;

// `what` opens the error text, so the caller learns which of the ids was malformed, followed by
// the parser's own message.
EngineResult<NodeId> parse_id(std::string_view text, const char* what) {
  auto id = NodeId::parse(text);
  if (!id) return tl::unexpected(EngineError::bad_request(fmt::format("{}: {}", what, id.error().text())));
  return *id;
}

// A missing key, a value of another type and attributes that are no object all give the empty
// string, just as a stored empty string does.
std::string render_string_attr(const nlohmann::json& attrs, const char* key) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Integers count as numbers too. A coordinate stored as null, the form of a NaN or infinite one,
// reads back as 0.
float float_attr(const nlohmann::json& attrs, const char* key) {
  if (!attrs.is_object()) return 0;
  auto it = attrs.find(key);
  return it != attrs.end() && it->is_number() ? static_cast<float>(it->get<double>()) : 0.0f;
}

// Takes only an integer that fits 32 bits: 3.0, -1 and 4294967296 all give page 0.
std::uint32_t page_attr(const nlohmann::json& attrs) {
  if (!attrs.is_object()) return 0;
  auto it = attrs.find("page");
  if (it == attrs.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(u) : 0;
  }
  const auto i = it->get<std::int64_t>();
  return i >= 0 && i <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(i) : 0;
}

}  // namespace

std::int32_t round_span_coordinate(float v) {
  // NaN has to leave first: it would pass both limit tests below and reach the integer cast, which
  // is undefined for it.
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v));  // halves away from zero
  // The limits are compared as doubles, which hold both exactly, because casting a value out of
  // range is undefined. So 2.5 gives 3, -2.5 gives -3 and 1e12 gives 2147483647.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

EngineResult<std::string> render_span(Engine& engine, std::string_view workspace, std::string_view doc,
                                      std::string_view span) {
  auto ws = hypergraph::parse_ulid(workspace);
  if (!ws) return tl::unexpected(EngineError::bad_request(fmt::format("workspace id: {}", ws.error().text())));
  auto doc_id = parse_id(doc, "doc id");
  if (!doc_id) return tl::unexpected(doc_id.error());
  auto span_id = parse_id(span, "span id");
  if (!span_id) return tl::unexpected(span_id.error());

  std::string path, doc_hash;
  std::uint32_t page = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  {
    std::shared_lock lock(engine.workspace_stores_mutex);
    auto held = workspace_store_locked(engine, *ws);
    if (!held) return tl::unexpected(std::move(held.error()));
    auto& store = **held;
    auto doc_node = store.get_node(*doc_id);
    if (!doc_node) return tl::unexpected(EngineError::substrate(std::move(doc_node.error())));
    // The result has two layers: the outer one is a failed read, an empty inner one a node that
    // does not exist.
    if (!*doc_node) return tl::unexpected(EngineError{engine_error::UnknownDocument{doc_id->to_string()}});
    auto span_node = store.get_node(*span_id);
    if (!span_node) return tl::unexpected(EngineError::substrate(std::move(span_node.error())));
    if (!*span_node) return tl::unexpected(EngineError{engine_error::UnknownSpan{span_id->to_string()}});
    // The page is the document's: an id of another node in either place, or
    // a span that another ingest wrote, would render some other page, or
    // send the worker no path at all.
    if ((*doc_node)->kind.text() != kDocumentKind)
      return tl::unexpected(EngineError::wrong_kind("document", doc_id->to_string(), (*doc_node)->kind.text()));
    const auto span_kind = (*span_node)->kind.text();
    if (span_kind != kPdfSpanKind && span_kind != kOcrBlockKind)
      return tl::unexpected(EngineError::wrong_kind("span", span_id->to_string(), span_kind));
    if ((*span_node)->created_by != (*doc_node)->created_by)
      return tl::unexpected(EngineError{engine_error::WrongNode{
          "span", span_id->to_string(), fmt::format("a span of another document, not of {}", doc_id->to_string())}});
    path = render_string_attr((*doc_node)->attrs, "path");
    doc_hash = render_string_attr((*doc_node)->attrs, "doc_hash");
    const auto& attrs = (*span_node)->attrs;
    page = page_attr(attrs);
    x0 = float_attr(attrs, "x0");
    y0 = float_attr(attrs, "y0");
    x1 = float_attr(attrs, "x1");
    y1 = float_attr(attrs, "y1");
  }

  // The box takes part only in the key, not in the rendering. Boxes that round alike share an
  // entry: an x0 of 9.8 and one of 10.2 both give 10.
  SpanRenderKey key{doc_hash, page, round_span_coordinate(x0), round_span_coordinate(y0), round_span_coordinate(x1),
                    round_span_coordinate(y1)};
  {
    std::lock_guard lock(engine.span_render_mutex);
    if (auto hit = engine.span_render_cache.get(key)) return std::move(*hit);
  }
  // No lock is held during this slow call. A failure returns before the put, so errors are not
  // cached.
  auto png = pdf::pdf_render_page(*engine.pdf_worker, path, page, kSpanRenderDpi);
  if (!png) return tl::unexpected(EngineError{engine_error::Worker{std::move(png.error())}});
  {
    std::lock_guard lock(engine.span_render_mutex);
    engine.span_render_cache.put(std::move(key), *png);
  }
  return std::move(*png);
}

}  // namespace tamrow::daemon
