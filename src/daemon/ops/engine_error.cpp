/*
 * Turns an EngineError into what clients see: its text, HTTP status, reply word, and tool error
 * code and kind. Everything follows from the variant's active alternative, and kind() casts its
 * index to the enum, so EngineErrorKind and Value must list their entries in the same order. A
 * kind schema's refusal is held in Substrate but is the client's mistake, so status and tool kind
 * test for it before they switch. The tool code is derived from the tool kind, which in turn
 * borrows the reply words.
 */
#include "daemon/ops/engine_error.hpp"

#include "base/overloaded.hpp"

#include <fmt/core.h>

namespace tamrow::daemon {

std::string EngineError::message() const {
  namespace ee = engine_error;
  // No catch-all handler is given, so a new alternative in Value does not compile until it has a
  // text here. The switches below have defaults and would quietly treat it as an internal error.
  return std::visit(overloaded{
                        [](const ee::UnknownWorkspace& e) { return fmt::format("workspace not found: {}", e.id); },
                        [](const ee::UnknownDocument& e) { return fmt::format("document not found: {}", e.id); },
                        [](const ee::UnknownSpan& e) { return fmt::format("span not found: {}", e.id); },
                        [](const ee::Worker& e) { return fmt::format("worker error: {}", e.source.message()); },
                        [](const ee::Substrate& e) {
                          // A registered kind schema refusing a node is said as the validator says it.
                          if (e.source.kind == hypergraph::HypergraphError::Kind::SchemaValidation)
                            return e.source.text();
                          return fmt::format("substrate error: {}", e.source.text());
                        },
                        [](const ee::Io& e) { return fmt::format("io: {}", e.message); },
                        [](const ee::BadRequest& e) { return fmt::format("bad request: {}", e.message); },
                        [](const ee::Indexer& e) { return fmt::format("indexer: {}", e.message); },
                        [](const ee::Claims& e) { return fmt::format("claims: {}", e.message); },
                        [](const ee::Ml& e) { return fmt::format("ml worker: {}", e.source.message()); },
                        [](const ee::Retrieval& e) { return fmt::format("retrieval: {}", e.message); },
                        [](const ee::Ocr& e) { return fmt::format("ocr worker: {}", e.source.message()); },
                        [](const ee::NotImplemented& e) { return fmt::format("not implemented: {}", e.message); },
                        [](const ee::Render& e) { return fmt::format("render failed: {}", e.message); },
                        [](const ee::WrongNode& e) {
                          // With role "span" and an error made by wrong_kind for a
                          // `tamrow.document.pdf` node, this reads "span not found: <id> is a
                          // tamrow.document.pdf node".
                          return fmt::format("{} not found: {} is {}", e.role, e.id, e.what);
                        },
                        [](const ee::ComponentMissing& e) { return fmt::format("component missing: {}", e.message); },
                        [](const ee::OutOfDescriptors& e) {
                          return fmt::format(
                              "out of file descriptors: {}; the daemon goes on serving and frees descriptors as "
                              "requests end: send the request again shortly",
                              e.what);
                        },
                        [](const ee::IndexHeld& e) {
                          return fmt::format(
                              "the retrieval index is written by {}; this process takes it over for writing once "
                              "that one lets go: send the request again then",
                              e.holder);
                        },
                        [](const ee::DiskFull& e) { return fmt::format("disk full: {}", e.message); },
                    },
                    value);
}

EngineError EngineError::of_store(hypergraph::HypergraphError e, std::string_view what) {
  // Only the text survives here, prefixed with what was being opened: `what` "open graph" and text
  // "no descriptor" give "open graph: no descriptor", which message() then wraps.
  if (e.descriptor_shortage)
    return {engine_error::OutOfDescriptors{fmt::format("{}: {}", what, e.text())}};
  // The whole error is kept, so its kind can still be examined by refused_by_schema.
  return substrate(std::move(e));
}

namespace {

// Attributes that a kind schema registered by a client refuses: the
// client's request is what is wrong, not the store.
bool refused_by_schema(const EngineError& e) {
  // get_if gives null for every other alternative, so the source is read only when there is one.
  const auto* substrate = std::get_if<engine_error::Substrate>(&e.value);
  return substrate != nullptr && substrate->source.kind == hypergraph::HypergraphError::Kind::SchemaValidation;
}

}  // namespace

unsigned EngineError::http_status() const {
  // Must come before the switch, where Substrate has no case and would fall to 500.
  if (refused_by_schema(*this)) return 400;
  switch (kind()) {
    case EngineErrorKind::UnknownWorkspace:
    case EngineErrorKind::UnknownDocument:
    case EngineErrorKind::UnknownSpan:
    case EngineErrorKind::WrongNode:
      return 404;
    case EngineErrorKind::BadRequest:
    case EngineErrorKind::Claims:
      return 400;
    case EngineErrorKind::NotImplemented:
      return 501;
    case EngineErrorKind::ComponentMissing:
    case EngineErrorKind::IndexHeld:
    case EngineErrorKind::OutOfDescriptors:
      return 503;
    case EngineErrorKind::DiskFull:
      return 507;
    default:
      return 500;
  }
}

// The words returned are string literals, so the view outlives the error. Each named kind also has
// a 503 or 507 case in http_status; a new word needs both places kept in step.
std::string_view EngineError::reply_kind() const {
  switch (kind()) {
    case EngineErrorKind::ComponentMissing:
      return "component_missing";
    case EngineErrorKind::IndexHeld:
      return "index_held";
    case EngineErrorKind::OutOfDescriptors:
      return "out_of_descriptors";
    case EngineErrorKind::DiskFull:
      return "disk_full";
    default:
      return {};
  }
}

int EngineError::tool_error_code() const {
  // The code depends on the spelling of the kind: UnknownSpan gives "engine_not_found" and so
  // -32602, JSON-RPC's invalid params, while DiskFull gives "disk_full" and so -32603, its
  // internal error. Renaming either client-side word in tool_error_kind alone would silently turn
  // those errors into internal ones.
  const auto kind = tool_error_kind();
  return kind == "engine_not_found" || kind == "engine_bad_request" ? -32602 : -32603;
}

std::string_view EngineError::tool_error_kind() const {
  // As in http_status, tested first; otherwise a schema refusal would end as "engine_internal".
  if (refused_by_schema(*this)) return "engine_bad_request";
  switch (kind()) {
    case EngineErrorKind::UnknownWorkspace:
    case EngineErrorKind::UnknownDocument:
    case EngineErrorKind::UnknownSpan:
    case EngineErrorKind::WrongNode:
      return "engine_not_found";
    case EngineErrorKind::BadRequest:
    case EngineErrorKind::Claims:
      return "engine_bad_request";
    default:
      break;
  }
  // The kinds a reply names are the tool's kinds too.
  const std::string_view named = reply_kind();
  // An empty reply word means no more specific name exists: Io ends here as "engine_internal",
  // IndexHeld as "index_held".
  return named.empty() ? std::string_view("engine_internal") : named;
}

}  // namespace tamrow::daemon
