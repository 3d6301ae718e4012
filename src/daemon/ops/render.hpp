#pragma once
// The span render: the page a PDF span of a workspace sits on, as a PNG,
// from the engine's cache or rendered whole at 150 dpi by the PDF worker.

#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"

#include <string>
#include <string_view>

namespace tamrow::daemon {

inline constexpr float kSpanRenderDpi = 150.0f;

// A box coordinate rounded to the nearest whole number (halves away from
// zero) and saturated to 32 bits; NaN is 0.
std::int32_t round_span_coordinate(float v);

// The three ids as path text (ULIDs, either case). Failures in this order:
// BadRequest "workspace id: {}" / "doc id: {}" / "span id: {}",
// UnknownWorkspace, UnknownDocument, UnknownSpan, WrongNode (the document
// id names no document; the span id no PDF span or OCR block, or one that
// another ingest wrote), Substrate, Worker. Missing or mistyped attributes
// fall back to an empty path or hash, page 0 and a zero box.
EngineResult<std::string> render_span(Engine& engine, std::string_view workspace, std::string_view doc,
                                      std::string_view span);

}  // namespace tamrow::daemon
