/*
 * Serves one workspace item as a PNG image. The handler only copies the two ids out of the path;
 * parsing, rendering and error replies happen in the blocking closure.
 */
#include "daemon/ops/item_render.hpp"
#include "daemon/routes/routes.hpp"

#include <fmt/core.h>

namespace tamrow::daemon {

std::vector<Route> item_render_routes(const std::shared_ptr<Engine>& engine) {
  return {
      {Method::Get, "/workspaces/:id/items/:item_id/render", BodyForm::None,
       [engine](const RouteRequest& req) -> RouteResult {
         return BlockingReply{[engine, ws_text = req.capture("id"), item_text = req.capture("item_id")] {
           auto ws = parse_workspace_id(ws_text);
           if (!ws) return engine_error_to_response(ws.error());
           // This parser's error is not an engine error, so its text is wrapped as a bad request,
           // prefixed with "item id: ".
           auto item = hypergraph::NodeId::parse(item_text);
           if (!item)
             return engine_error_to_response(
                 EngineError::bad_request(fmt::format("item id: {}", item.error().text())));
           auto png = render_item_png(*engine, *ws, *item);
           if (!png) return engine_error_to_response(png.error());
           return HttpReply{200, "image/png", std::move(*png)};
         }};
       }},
  };
}

}  // namespace tamrow::daemon
