// GET /api/update/status: the update status, on the blocking pool (the
// release check waits on the network).
#include "daemon/ops/update_status.hpp"
#include "daemon/routes/routes.hpp"

namespace tamrow::daemon {

std::vector<Route> update_routes(const std::shared_ptr<Engine>&) {
  return {
      {Method::Get, "/api/update/status", BodyForm::None,
       [](const RouteRequest&) -> RouteResult {
         return BlockingReply{[] { return json_reply(200, update_status_json(get_update_status())); }};
       }},
  };
}

}  // namespace tamrow::daemon
