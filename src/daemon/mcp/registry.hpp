#pragma once
// The registry of the MCP server's 32 tools: each tool's name, description,
// argument record (and so its input schema) and task-invocation hint, and
// the body that runs a call. Built once; read-only afterwards.

#include "daemon/mcp/args.hpp"
#include "daemon/mcp/errors.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::daemon::mcp {

struct McpServer;

// What a tool body sees of its call besides the parsed arguments.
struct CallContext {
  // Set when the client cancelled the call; a body that can stop early
  // checks it, and a cancelled call's answer is never sent.
  std::shared_ptr<const std::atomic<bool>> cancelled;
  bool is_cancelled() const { return cancelled && cancelled->load(); }
};

// `args` is the record as read: the fields the call gave, values as sent.
using ToolBody = std::function<ToolOutcome(const McpServer&, const json::json& args, const CallContext&)>;

struct ToolDef {
  std::string name;
  std::string description;
  const RecordSpec* record = nullptr;
  bool task_optional = false;
  // Writes the workspace graph: refused, before the body runs, by a
  // session that may not write (another process writes the data root and
  // no daemon serves it to send the call to).
  bool writes = false;
  ToolBody body;
  // The input schema document, generated once from `record`; tools sharing
  // a record share one document.
  std::shared_ptr<const json::json> input_schema;
};

class ToolRegistry {
 public:
  const ToolDef* find(std::string_view name) const;
  // Every definition as the wire shows it, sorted by name bytes.
  json::json list_json() const;
  const std::vector<ToolDef>& tools() const { return tools_; }

  void add(ToolDef def) { tools_.push_back(std::move(def)); }

 private:
  std::vector<ToolDef> tools_;
};

// The 32 tools in registration order. A tool whose operation is not in this
// build answers a tool error saying so.
ToolRegistry build_tool_registry();

// Reads the call's arguments into the tool's record, then runs its body:
// "failed to deserialize parameters: {}" when they do not read. A writing
// tool of a session that may not write answers -32603 with kind
// "workspace_read_only" and read_only_session_text, and runs nothing.
ToolOutcome run_tool(const ToolDef& tool, const McpServer& server, const json::json* arguments,
                     const CallContext& ctx);

}  // namespace tamrow::daemon::mcp
