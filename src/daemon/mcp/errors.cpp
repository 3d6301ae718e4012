/*
 * Builds the two endings of a tool call, a text result or an MCP error, and writes each as JSON.
 * The translators for citation and engine errors pick the code and kind in one place, and to_json
 * then produces the object a client sees.
 */
#include "daemon/mcp/errors.hpp"

#include <fmt/core.h>

namespace tamrow::daemon::mcp {

json::json McpError::to_json() const {
  json::json e = {{"code", code}, {"message", message}};
  if (data) e["data"] = *data;
  return e;
}

json::json ToolResult::to_json() const {
  // An array even for a single item, because MCP defines content as a list.
  json::json content = json::json::array();
  content.push_back({{"type", "text"}, {"text", text}});
  return {{"content", std::move(content)}, {"isError", is_error}};
}

McpError mcp_invalid_params(std::string message, std::string_view kind) {
  return McpError{kInvalidParams, std::move(message), json::json{{"kind", kind}}};
}

McpError mcp_internal(std::string message, std::optional<std::string_view> kind) {
  McpError e{kInternalError, std::move(message), std::nullopt};
  if (kind) e.data = json::json{{"kind", *kind}};
  return e;
}

McpError deserialize_error(std::string_view reader_message) {
  return McpError{kInvalidParams, fmt::format("failed to deserialize parameters: {}", reader_message), std::nullopt};
}

McpError serialize_failure_error(std::string_view what) {
  return mcp_internal(fmt::format("serialize response: {}", what), "serialize_failure");
}

McpError cite_error_to_mcp_error(const cite::CiteError& e) {
  if (const auto* nf = e.as<cite::cite_error::EntryNotFound>()) {
    return McpError{kInvalidParams, fmt::format("entry not found: {}", nf->key),
                    json::json{{"key", nf->key}, {"kind", "cite_entry_not_found"}}};
  }
  if (const auto* bad = e.as<cite::cite_error::InvalidCitekey>()) {
    // Takes the bare reason, whereas the fallback below uses the error's full message().
    return mcp_invalid_params(bad->reason, "cite_invalid_citekey");
  }
  return mcp_internal(e.message(), "cite_internal");
}

McpError engine_error_to_mcp_error(const EngineError& e) {
  // Code and kind come from the error itself, so a new engine variant is classified there, not
  // here.
  return McpError{e.tool_error_code(), e.message(), json::json{{"kind", e.tool_error_kind()}}};
}

ToolOutcome json_tool_result(const json::json& answer) {
  // The writer has no failure: a non-finite number is written as null.
  return ToolResult{json::write(answer), false};
}

}  // namespace tamrow::daemon::mcp
