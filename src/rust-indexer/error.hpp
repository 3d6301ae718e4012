#pragma once
// IndexerError: the one error type of the Rust code indexer. Its display
// texts are part of the user interface (the `rust` command, the code layer
// and the daemon's code routes show them as they stand), so each names the
// file, package or kind at fault and, where the user can act, what to do.

#include "base/json.hpp"
#include "base/result.hpp"
#include "hypergraph-core/error.hpp"

#include <cstdint>
#include <string>

namespace tamrow::rust_indexer {

struct IndexerError {
  enum class Kind {
    Metadata,                   // message: the cargo metadata run's or reader's failure
    Io,                         // path, message: the operating system's text
    Rustdoc,                    // package, status, message: captured standard error
    NoLibTarget,                // package
    Parse,                      // package, json_error
    FormatVersionMismatch,      // emitted, pinned
    Substrate,                  // graph
    NoIndex,                    // path: the workspace root
    MissingWorkspaceIdSidecar,  // path: the sidecar
    InvalidWorkspaceId,         // path: the sidecar; message
    WorkspaceRootNotFound,      // path: the start directory
    BadSchemaKind,              // schema_kind, message
    Semantic,                   // message
  };

  Kind kind = Kind::Metadata;
  std::string path;       // lossy text of a path
  std::string package;
  std::string message;
  std::string schema_kind;
  std::int32_t status = 0;
  int sys_errno = 0;      // Io: the errno the text came from
  std::uint32_t emitted = 0;
  std::uint32_t pinned = 0;
  json::JsonError json_error;
  hypergraph::HypergraphError graph;

  static IndexerError metadata(std::string cause);
  static IndexerError io(std::string path, std::string os_text, int sys_errno = 0);
  static IndexerError rustdoc(std::string package, std::int32_t status, std::string stderr_text);
  static IndexerError no_lib_target(std::string package);
  static IndexerError parse(std::string package, json::JsonError cause);
  static IndexerError format_version_mismatch(std::uint32_t emitted, std::uint32_t pinned);
  static IndexerError substrate(hypergraph::HypergraphError cause);
  static IndexerError no_index(std::string workspace_root);
  static IndexerError missing_workspace_id_sidecar(std::string sidecar);
  static IndexerError invalid_workspace_id(std::string sidecar, std::string message);
  static IndexerError workspace_root_not_found(std::string start);
  static IndexerError bad_schema_kind(std::string kind, std::string message);
  static IndexerError semantic(std::string text);

  std::string text() const;
  // The display text as a plain error, for callers that speak base::Error.
  Error to_error() const { return Error(text(), sys_errno); }
};

template <class T>
using IxResult = Result<T, IndexerError>;
using IxStatus = Result<void, IndexerError>;

inline tl::unexpected<IndexerError> ix_fail(IndexerError e) {
  return tl::unexpected<IndexerError>(std::move(e));
}

// The name of the library that reads the rustdoc JSON model, as the format
// mismatch message names it.
inline constexpr std::string_view kRustdocReaderName = "tamrow-rustdoc-reader";

}  // namespace tamrow::rust_indexer

template <>
struct fmt::formatter<tamrow::rust_indexer::IndexerError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::rust_indexer::IndexerError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.text(), ctx);
  }
};
