/*
 * Fills in the shared client record and turns it into one request per call, so spacing, time limit
 * and body cap are applied in a single place.
 */
#include "public-apis/legal/client.hpp"

namespace tamrow::public_apis::legal {

LegalClient make_legal_client(std::string_view base, std::string_view rate_key, std::string user_agent) {
  LegalClient c;
  while (base.ends_with('/')) base.remove_suffix(1);
  c.base = std::string(base);
  c.rate_key = std::string(rate_key);
  c.user_agent = std::move(user_agent);
  return c;
}

http::HttpRes<http::Response> legal_get(LegalClient& c, const std::string& url, std::optional<std::string_view> accept) {
  if (c.limiter != nullptr) c.limiter->wait(c.rate_key);
  http::Request req;
  req.url = url;
  req.user_agent = c.user_agent;
  req.timeout = c.timeout;
  req.max_body_bytes = c.max_body_bytes;
  if (accept) req.headers.add("Accept", std::string(*accept));
  return c.client.send(req);
}

}  // namespace tamrow::public_apis::legal
