// update_status: the daemon's update status, the same record as
// GET /api/update/status.
#include "daemon/mcp/tools.hpp"
#include "daemon/ops/update_status.hpp"

namespace tamrow::daemon::mcp {

ToolOutcome tool_update_status(const McpServer&, const json::json&, const CallContext&) {
  return ToolResult{update_status_json(get_update_status())};
}

}  // namespace tamrow::daemon::mcp
