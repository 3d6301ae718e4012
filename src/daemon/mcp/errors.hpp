#pragma once
// The two shapes a tool call ends in: a success result carrying the tool's
// JSON answer as one text item, or an MCP error reply (the JSON-RPC error
// object). Clients tell failures apart by the `kind` tag of the reply's
// data, never by its message.

#include "base/json.hpp"
#include "base/result.hpp"
#include "cite/error.hpp"
#include "daemon/ops/engine_error.hpp"
#include "rust-indexer/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon::mcp {

inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kParseError = -32700;
inline constexpr int kTaskNotFound = -32002;

struct McpError {
  int code = kInternalError;
  std::string message;
  std::optional<json::json> data;  // absent, never null, when there is none

  json::json to_json() const;
};

struct ToolResult {
  std::string text;  // the one text content item
  bool is_error = false;

  json::json to_json() const;
};

using ToolOutcome = Result<ToolResult, McpError>;

// -32602 with data {"kind": kind}: the arguments read, but a value is unusable.
McpError mcp_invalid_params(std::string message, std::string_view kind);
// -32603, with data {"kind": kind} when a kind is given.
McpError mcp_internal(std::string message, std::optional<std::string_view> kind = std::nullopt);
// -32602 "failed to deserialize parameters: {}" without data.
McpError deserialize_error(std::string_view reader_message);
// -32603 "serialize response: {}" with kind serialize_failure.
McpError serialize_failure_error(std::string_view what);

// EntryNotFound is the caller's fault (kind cite_entry_not_found, with the
// key), so is a bad citation key (cite_invalid_citekey, its text without
// the display prefix); every other library error is cite_internal with the
// library's own wording.
McpError cite_error_to_mcp_error(const cite::CiteError& e);

// How every tool over a Rust code store reports the indexer's error: its
// display text as message; -32602 with kind "rust_no_index",
// "rust_corrupt_index" (sidecar missing or not a ULID) or
// "rust_workspace_root_not_found", -32603 "rust_query_internal" otherwise.
McpError rust_index_error_to_mcp_error(const rust_indexer::IndexerError& e);

// How a tool that calls the engine reports its error: the display text as
// message, -32602 with kind "engine_not_found" (unknown workspace, document
// or span) or "engine_bad_request" (bad request, claims), -32603 with kind
// "engine_internal" for every other variant.
McpError engine_error_to_mcp_error(const EngineError& e);

// The answer as compact JSON in one text item, keys in byte order.
ToolOutcome json_tool_result(const json::json& answer);

}  // namespace tamrow::daemon::mcp
