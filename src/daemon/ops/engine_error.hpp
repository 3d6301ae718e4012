#pragma once
// EngineError: the one error of the engine's operations. The REST layer
// answers it with its HTTP status and {"error": <text>}; the MCP tools with
// a tool error carrying the same text. Not-found variants carry the id as
// text, request variants a message, component variants the component's
// own error.

#include "hypergraph-core/error.hpp"
#include "ml/worker_error.hpp"
#include "pdf/client.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace tamrow::daemon {

namespace engine_error {
struct UnknownWorkspace { std::string id; };
struct UnknownDocument { std::string id; };
struct UnknownSpan { std::string id; };
struct Worker { pdf::PdfWorkerError source; };
struct Substrate { hypergraph::HypergraphError source; };
struct Io { std::string message; };  // the operating system's text
struct BadRequest { std::string message; };
struct Indexer { std::string message; };
struct Claims { std::string message; };
struct Ml { ml::WorkerError source; };
struct Retrieval { std::string message; };
struct Ocr { ml::WorkerError source; };
struct NotImplemented { std::string message; };
struct Render { std::string message; };  // a renderer that failed inside
// An id that names a node of another kind than its place in the request
// wants: `role` says which place ("document", "span", "claim", ...).
struct WrongNode { std::string role; std::string id; std::string what; };  // what: the node it is
// A component this install lacks (a worker), named with the path looked at
// and the variable that points elsewhere: the request cannot be served
// until it is supplied.
struct ComponentMissing { std::string message; };
// Another process writes the retrieval index and has not let go: the
// request is sound and can be sent again once it does. `holder` names it.
struct IndexHeld { std::string holder; };
// No descriptor could be made for the request (the process's or the
// system's limit on open files, EMFILE or ENFILE): a moment's shortage,
// not a fault of the request, which can be sent again. `what` says what
// was being opened.
struct OutOfDescriptors { std::string what; };
// A write found no room on the disk: `message` names the store, the disk
// and the room left. Nothing of the write is kept, and the same request
// works once space is freed.
struct DiskFull { std::string message; };
}  // namespace engine_error

enum class EngineErrorKind {
  UnknownWorkspace, UnknownDocument, UnknownSpan, Worker, Substrate, Io, BadRequest,
  Indexer, Claims, Ml, Retrieval, Ocr, NotImplemented, Render, WrongNode, ComponentMissing, IndexHeld,
  OutOfDescriptors, DiskFull
};

struct EngineError {
  using Value = std::variant<engine_error::UnknownWorkspace, engine_error::UnknownDocument,
                             engine_error::UnknownSpan, engine_error::Worker, engine_error::Substrate,
                             engine_error::Io, engine_error::BadRequest, engine_error::Indexer,
                             engine_error::Claims, engine_error::Ml, engine_error::Retrieval,
                             engine_error::Ocr, engine_error::NotImplemented, engine_error::Render,
                             engine_error::WrongNode, engine_error::ComponentMissing,
                             engine_error::IndexHeld, engine_error::OutOfDescriptors,
                             engine_error::DiskFull>;
  Value value;

  EngineErrorKind kind() const { return static_cast<EngineErrorKind>(value.index()); }
  // "workspace not found: {}", "worker error: {}", "substrate error: {}",
  // "io: {}", "bad request: {}", "claims: {}", "ml worker: {}", ...,
  // "{role} not found: {id} is {what}" for WrongNode, "component missing:
  // {}" for ComponentMissing, "the retrieval index is written by {holder};
  // ..." for IndexHeld, "out of file descriptors: {what}; ..." for
  // OutOfDescriptors, "disk full: {}" for DiskFull.
  std::string message() const;
  // 404 for the three not-found variants and WrongNode, 400 for BadRequest,
  // Claims and a Substrate that is a kind schema's refusal (its text then
  // "schema validation failed for kind '{}': {}" alone), 501 for
  // NotImplemented, 503 for ComponentMissing, IndexHeld and
  // OutOfDescriptors, 507 for DiskFull, 500 for every other.
  unsigned http_status() const;
  // What a 503 says it is, for clients to tell a wait from a missing part:
  // "index_held", "out_of_descriptors" or "component_missing"; "disk_full"
  // for a 507; empty for
  // every other variant.
  std::string_view reply_kind() const;
  // How an MCP tool reports it: -32602 with kind "engine_not_found" for the
  // not-found variants and WrongNode, "engine_bad_request" for BadRequest,
  // Claims and a kind schema's refusal;
  // -32603 with "component_missing" for ComponentMissing, "index_held" for
  // IndexHeld, "out_of_descriptors" for OutOfDescriptors, "disk_full" for
  // DiskFull and "engine_internal" for every other.
  int tool_error_code() const;
  std::string_view tool_error_kind() const;

  static EngineError bad_request(std::string m) { return {engine_error::BadRequest{std::move(m)}}; }
  static EngineError io(std::string m) { return {engine_error::Io{std::move(m)}}; }
  static EngineError substrate(hypergraph::HypergraphError e) { return {engine_error::Substrate{std::move(e)}}; }
  static EngineError retrieval(std::string m) { return {engine_error::Retrieval{std::move(m)}}; }
  // A graph failure as the error a client is answered with: a store that
  // could not be opened for want of a descriptor is OutOfDescriptors
  // (`what` naming it), every other Substrate.
  static EngineError of_store(hypergraph::HypergraphError e, std::string_view what);
  static EngineError disk_full(std::string m) { return {engine_error::DiskFull{std::move(m)}}; }
  // WrongNode naming the node's kind: "{role} not found: {id} is a {kind} node".
  static EngineError wrong_kind(std::string role, std::string id, std::string_view kind) {
    return {engine_error::WrongNode{std::move(role), std::move(id), "a " + std::string(kind) + " node"}};
  }
};

template <class T>
using EngineResult = Result<T, EngineError>;

}  // namespace tamrow::daemon
