#pragma once
// The daemon's router: one table of routes, each a path pattern, one method,
// the form of its body and a handler.
//
// Adding a route: write its handler (a function taking the RouteRequest and
// returning a RouteResult) in the route file of its area, and add one row,
// {Method::Post, "/workspaces/:id/thing", BodyForm::Json, handler}, to that
// area's list of routes (e.g. claim_routes() in routes_claims.cpp).
// build_router (routes.hpp) concatenates the areas' lists; a route of the
// table that no area provides yet answers 501 until one does, so a new row
// needs no other line changed.
//
// Matching: literal segments must match byte for byte and win over a
// capture at the same position, whatever the order of rows; a capture
// (`:name`) takes one segment, handed to the handler percent-decoded. The
// method is checked after the path: no route for the path is 404 with an
// empty body, a route with another method 405 with an empty body and
// `Allow`. A GET route answers HEAD too (the server leaves the body out).
//
// Before the handler runs the router has decoded the captures (400 "Invalid
// URL: ..."), and for JSON and text bodies checked the content type (415);
// the server has held the body to the route's limit while reading it (413).
// The handler reads its query string and body with the helpers below, in
// that order, before it parses any id, so a request with several faults gets
// the answer of the first.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"
#include "daemon/ops/engine_error.hpp"
#include "daemon/server/http_message.hpp"
#include "hypergraph-core/ids.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::daemon {

struct ServerState;

enum class Method { Get, Post };

enum class BodyForm {
  None,     // a body, if sent, is read under the server-wide cap and ignored
  Json,     // application/json or */*+json, at most 2 MiB
  Text,     // plain UTF-8 text, at most 2 MiB
  Release,  // read by the handler itself, at most 4096 bytes
};

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kReleaseBodyLimit = 4096;

struct RouteRequest {
  const HttpRequest& http;
  std::vector<std::pair<std::string, std::string>> captures;  // name, decoded text
  std::string_view query;                                     // after `?`, undecoded

  // The capture of that name (without the colon); empty when the pattern
  // has none.
  const std::string& capture(std::string_view name) const;
};

using RouteHandler = std::function<RouteResult(const RouteRequest&)>;

struct Route {
  Method method;
  std::string pattern;
  BodyForm body;
  RouteHandler handler;
};

class RouteTable {
 public:
  explicit RouteTable(std::vector<Route> routes);

  RouteResult dispatch(const HttpRequest& req) const;
  // The limit a request to this method and target is read under, or none
  // when the request will not reach a route that reads a body.
  std::optional<BodyLimit> body_limit(std::string_view method, std::string_view target) const;
  // The answer to a request no route of the table takes (404, or 405 with
  // `Allow`), which its head alone decides; nothing when a route takes it.
  std::optional<HttpReply> unrouted(std::string_view method, std::string_view target) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  struct Match {
    const Route* route = nullptr;            // the route for the method
    std::vector<const Route*> path_matches;  // every route of the path
    std::vector<std::string_view> raw_captures;
  };
  Match match(std::string_view method, std::string_view path) const;
  static std::optional<HttpReply> unrouted(const Match& m);

  std::vector<Route> routes_;
  std::vector<std::vector<std::string>> segments_;  // of each route's pattern
};

// Serves the table: sets the state's router, body-limit hook and the hook
// that answers a request no route takes from its head.
void mount(ServerState& state, std::shared_ptr<const RouteTable> table);

// ---- replies -----------------------------------------------------------------

// A JSON reply; the body is already compact JSON.
HttpReply json_reply(unsigned status, std::string body);
// A refusal of the request's form: plain text with its status.
HttpReply text_rejection(unsigned status, std::string message);
// The reply to an engine error: its status and {"error": <text>}, with
// "kind" for an error that has one (a 503's "index_held" or
// "component_missing", "out_of_descriptors"), and Retry-After for a held
// index and for a want of descriptors.
HttpReply engine_error_to_response(const EngineError& error);
// The same reply with `message` in place of the error's own text.
HttpReply engine_error_to_response(const EngineError& error, std::string_view message);

// How long a client is asked to wait before it sends a write that found
// the index held again: the holder's lock is taken at the next write once
// the holder lets go.
inline constexpr int kIndexHeldRetrySeconds = 1;
// How long a client is asked to wait when the daemon had no descriptor
// for its request: requests that end give theirs back.
inline constexpr int kOutOfDescriptorsRetrySeconds = 1;

// ---- extraction ----------------------------------------------------------------

// One path capture percent-decoded (`%2F` is a `/` inside the capture, a
// `%` without two hex digits stays as it is). Refused: text that is not
// UTF-8 once decoded or that holds a NUL; the message names the capture
// ("Invalid UTF-8 in `id`").
Result<std::string, std::string> decode_capture(std::string_view name, std::string_view raw);

// A form-urlencoded query string as its pairs, in order (`+` is a space).
// Refused (400 "Failed to deserialize query string: ...") when a part does
// not decode to UTF-8.
Result<std::vector<std::pair<std::string, std::string>>, HttpReply> query_pairs(std::string_view query);

// True when the Content-Type is application/json or application/<x>+json.
bool is_json_content_type(std::optional<std::string_view> content_type);

// Reads the body as T: 400 "Failed to parse the request body as JSON: ..."
// for text that is no JSON, 422 "Failed to deserialize the JSON body into
// the target type: <path>: ..." for JSON of another shape. Reading stops at
// the end of the first value. A record given as an array may stop before
// its trailing optional fields, which keep their defaults.
json::JStatus decode_json_body(std::string_view body, const std::function<json::JStatus(json::Source&)>& read);
HttpReply json_body_rejection(const json::JsonError& error);
template <class T>
Result<T, HttpReply> json_body(const RouteRequest& req) {
  T out{};
  auto read = decode_json_body(req.http.body, [&out](json::Source& s) { return json::decode(s, out); });
  if (!read) return tl::unexpected(json_body_rejection(read.error()));
  return out;
}

// The body as UTF-8 text; 400 "Request body didn't contain valid UTF-8: ..."
// otherwise.
Result<std::string_view, HttpReply> text_body(const RouteRequest& req);

// The `:id` capture as a workspace id; BadRequest "workspace id: invalid
// ULID: ..." otherwise. `what` names other ids the same way ("claim id").
EngineResult<hypergraph::Ulid> parse_workspace_id(std::string_view text, std::string_view what = "workspace id");

}  // namespace tamrow::daemon
