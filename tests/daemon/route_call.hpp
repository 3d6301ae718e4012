#pragma once
// The daemon's router over an engine, called in process: a request goes
// through the same table the server mounts, and whatever form the route
// answers in (at once, on the blocking pool, streamed) is run here to its
// end and handed back as one reply.

#include "daemon/routes/routes.hpp"
#include "daemon/server/router.hpp"

#include <string>
#include <vector>

namespace tamrow::daemon::route_test {

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;                 // the chunks of a stream joined
  std::vector<std::string> chunks;  // a stream's chunks, in order
  bool streamed = false;
};

inline const HttpHeaders kJsonType = {{"content-type", "application/json"}};

inline Answer call(const RouteTable& table, std::string method, std::string target, std::string body = {},
                   HttpHeaders headers = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto result = table.dispatch(req);
  Answer out;
  auto take = [&out](const HttpReply& r) {
    out.status = r.status;
    out.content_type = r.content_type;
    out.body = r.body;
  };
  if (auto* reply = std::get_if<HttpReply>(&result)) {
    take(*reply);
  } else if (auto* blocking = std::get_if<BlockingReply>(&result)) {
    take(blocking->produce());
  } else {
    auto& stream = std::get<StreamReply>(result);
    struct Collect final : ChunkSink {
      std::vector<std::string>* chunks;
      void write(std::string piece) override { chunks->push_back(std::move(piece)); }
    } sink;
    sink.chunks = &out.chunks;
    stream.produce(sink);
    out.status = 200;
    out.content_type = stream.content_type;
    out.streamed = true;
    for (const auto& c : out.chunks) out.body += c;
  }
  return out;
}

inline Answer post_json(const RouteTable& table, std::string target, std::string body) {
  return call(table, "POST", std::move(target), std::move(body), kJsonType);
}

}  // namespace tamrow::daemon::route_test
