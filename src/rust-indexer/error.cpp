/*
 * Builds the indexer's error values and renders them as display text. Each factory gets a value of
 * its kind from `make` and fills the fields that kind uses; text() later switches on the kind and
 * reads them back. A factory and its case in text() therefore have to change together, since a
 * field left unset prints as empty or zero.
 */
#include "rust-indexer/error.hpp"

#include <fmt/format.h>

namespace tamrow::rust_indexer {

namespace {
// Fields that a factory does not set keep their defaults from the struct.
IndexerError make(IndexerError::Kind kind) {
  IndexerError e;
  e.kind = kind;
  return e;
}
}  // namespace

IndexerError IndexerError::metadata(std::string cause) {
  auto e = make(Kind::Metadata);
  e.message = std::move(cause);
  return e;
}
// `sys_errno` does not appear in the text; it is kept so that to_error can pass it on beside the
// message.
IndexerError IndexerError::io(std::string path, std::string os_text, int sys_errno) {
  auto e = make(Kind::Io);
  e.path = std::move(path);
  e.message = std::move(os_text);
  e.sys_errno = sys_errno;
  return e;
}
// The captured output is kept whole in `message`, so text() shows it untrimmed, line breaks
// included.
IndexerError IndexerError::rustdoc(std::string package, std::int32_t status, std::string stderr_text) {
  auto e = make(Kind::Rustdoc);
  e.package = std::move(package);
  e.status = status;
  e.message = std::move(stderr_text);
  return e;
}
IndexerError IndexerError::no_lib_target(std::string package) {
  auto e = make(Kind::NoLibTarget);
  e.package = std::move(package);
  return e;
}
// Keeps the JSON error as an object; its message is asked for only when the text is rendered.
IndexerError IndexerError::parse(std::string package, json::JsonError cause) {
  auto e = make(Kind::Parse);
  e.package = std::move(package);
  e.json_error = std::move(cause);
  return e;
}
// Both arguments have the same type, so swapping them compiles and only the message shows it: (40,
// 39) reads "rustdoc emitted 40, indexer pinned to 39".
IndexerError IndexerError::format_version_mismatch(std::uint32_t emitted, std::uint32_t pinned) {
  auto e = make(Kind::FormatVersionMismatch);
  e.emitted = emitted;
  e.pinned = pinned;
  return e;
}
// The store's error is carried whole, so callers can still inspect `graph` and not just its text.
IndexerError IndexerError::substrate(hypergraph::HypergraphError cause) {
  auto e = make(Kind::Substrate);
  e.graph = std::move(cause);
  return e;
}
IndexerError IndexerError::no_index(std::string workspace_root) {
  auto e = make(Kind::NoIndex);
  e.path = std::move(workspace_root);
  return e;
}
IndexerError IndexerError::missing_workspace_id_sidecar(std::string sidecar) {
  auto e = make(Kind::MissingWorkspaceIdSidecar);
  e.path = std::move(sidecar);
  return e;
}
IndexerError IndexerError::invalid_workspace_id(std::string sidecar, std::string message) {
  auto e = make(Kind::InvalidWorkspaceId);
  e.path = std::move(sidecar);
  e.message = std::move(message);
  return e;
}
IndexerError IndexerError::workspace_root_not_found(std::string start) {
  auto e = make(Kind::WorkspaceRootNotFound);
  e.path = std::move(start);
  return e;
}
// The rejected kind goes into `schema_kind`, because `kind` already holds the error's own
// category.
IndexerError IndexerError::bad_schema_kind(std::string kind, std::string message) {
  auto e = make(Kind::BadSchemaKind);
  e.schema_kind = std::move(kind);
  e.message = std::move(message);
  return e;
}
IndexerError IndexerError::semantic(std::string text) {
  auto e = make(Kind::Semantic);
  e.message = std::move(text);
  return e;
}

std::string IndexerError::text() const {
  // There is no default case, so a compiler that checks enum switches can report an enumerator
  // without a text.
  switch (kind) {
    case Kind::Metadata:
      return fmt::format("cargo metadata failed: {}", message);
    case Kind::Io:
      // "reading" stands also for failed writes: the text is fixed.
      return fmt::format("io error reading {}: {}", path, message);
    case Kind::Rustdoc:
      // Package `foo` with status 101 and output `boom` gives "rustdoc subprocess for `foo` failed
      // (exit 101): boom".
      return fmt::format("rustdoc subprocess for `{}` failed (exit {}): {}", package, status, message);
    case Kind::NoLibTarget:
      return fmt::format(
          "package `{}` has no documentable library target (lib/rlib/cdylib/dylib/staticlib/proc-macro)",
          package);
    case Kind::Parse:
      return fmt::format("rustdoc JSON parse failed for `{}`: {}", package, json_error.message());
    case Kind::FormatVersionMismatch:
      return fmt::format(
          "format_version mismatch: rustdoc emitted {}, indexer pinned to {}; bump the toolchain or `{}` to match",
          emitted, pinned, kRustdocReaderName);
    case Kind::Substrate:
      return fmt::format("substrate write failed: {}", graph.text());
    case Kind::NoIndex:
      // `path` is passed twice: once to name the workspace, once to complete the command the user
      // can run.
      return fmt::format("no index found for workspace at {}; run `tamrow rust index {}` first", path, path);
    case Kind::MissingWorkspaceIdSidecar:
      return fmt::format("missing workspace_id sidecar at {}; the index store may be corrupt", path);
    case Kind::InvalidWorkspaceId:
      return fmt::format("invalid workspace_id in sidecar at {}: {}", path, message);
    case Kind::WorkspaceRootNotFound:
      return fmt::format("no Cargo.toml found walking up from {}", path);
    case Kind::BadSchemaKind:
      return fmt::format("invalid schema kind {}: {}", schema_kind, message);
    case Kind::Semantic:
      return fmt::format("semantic index error: {}", message);
  }
  // Reached only if `kind` holds a value outside the enumerators, since each of them returns
  // above.
  return {};
}

}  // namespace tamrow::rust_indexer
