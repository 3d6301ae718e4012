/*
 * Gives an EngineError its outward forms: a text, an HTTP status, and a code and kind for tool
 * callers. The text comes from visiting the stored variant, the rest from kind(). The two switches
 * group the kinds alike except for NotImplemented, which has a status of its own but counts as
 * internal for tools.
 */
#include "daemon/lib/engine_error.hpp"

#include "base/overloaded.hpp"

#include <fmt/core.h>

namespace tamrow::daemon {

std::string EngineError::message() const {
  namespace ee = engine_error;
  // There is no generic case, so an alternative added to the variant does not compile until it
  // gets a text here.
  return std::visit(overloaded{
                        [](const ee::UnknownWorkspace& e) { return fmt::format("workspace not found: {}", e.id); },
                        [](const ee::UnknownDocument& e) { return fmt::format("document not found: {}", e.id); },
                        [](const ee::UnknownSpan& e) { return fmt::format("span not found: {}", e.id); },
                        [](const ee::Worker& e) { return fmt::format("worker error: {}", e.source.message()); },
                        [](const ee::Substrate& e) { return fmt::format("substrate error: {}", e.source.text()); },
                        [](const ee::Io& e) { return fmt::format("io: {}", e.message); },
                        [](const ee::BadRequest& e) { return fmt::format("bad request: {}", e.message); },
                        [](const ee::Indexer& e) { return fmt::format("indexer: {}", e.message); },
                        [](const ee::Claims& e) { return fmt::format("claims: {}", e.message); },
                        [](const ee::Ml& e) { return fmt::format("ml worker: {}", e.source.message()); },
                        [](const ee::Retrieval& e) { return fmt::format("retrieval: {}", e.message); },
                        [](const ee::Ocr& e) { return fmt::format("ocr worker: {}", e.source.message()); },
                        [](const ee::NotImplemented& e) { return fmt::format("not implemented: {}", e.message); },
                        [](const ee::Render& e) { return fmt::format("render failed: {}", e.message); },
                    },
                    value);
}

unsigned EngineError::http_status() const {
  switch (kind()) {
    case EngineErrorKind::UnknownWorkspace:
    case EngineErrorKind::UnknownDocument:
    case EngineErrorKind::UnknownSpan:
      return 404;
    case EngineErrorKind::BadRequest:
    case EngineErrorKind::Claims:
      return 400;
    case EngineErrorKind::NotImplemented:
      return 501;
    // Takes the kinds not named above, such as Worker, Io or Render; a new kind also lands here
    // unless it gets a case.
    default:
      return 500;
  }
}

// Follows the kind string, so UnknownSpan gives -32602 and Io gives -32603. The literal must stay
// spelled as in tool_error_kind, or internal errors would turn into -32602.
int EngineError::tool_error_code() const { return tool_error_kind() == "engine_internal" ? -32603 : -32602; }

std::string_view EngineError::tool_error_kind() const {
  switch (kind()) {
    case EngineErrorKind::UnknownWorkspace:
    case EngineErrorKind::UnknownDocument:
    case EngineErrorKind::UnknownSpan:
      return "engine_not_found";
    case EngineErrorKind::BadRequest:
    case EngineErrorKind::Claims:
      return "engine_bad_request";
    default:
      return "engine_internal";
  }
}

}  // namespace tamrow::daemon
