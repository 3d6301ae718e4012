#pragma once
// The connection to the Zotero Web API and the two reply checks that the
// pull and the push share: the classification of the reply status and the
// reading of the library version header.
//
// The API key travels in a request header, so the client refuses to send it
// in clear: the base URL must be https, unless it names the loopback
// interface (a local stand-in of the service). Redirects are not followed,
// because a redirect would carry the key to whatever host it names.

#include "base/http.hpp"
#include "cite/error.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::zotero {

inline constexpr std::string_view kZoteroDefaultBaseUrl = "https://api.zotero.org";
inline constexpr std::string_view kZoteroBaseUrlEnv = "ZOTERO_BASE_URL";
inline constexpr std::string_view kZoteroUserAgent = "tamrow-cite/0.1";
inline constexpr std::string_view kZoteroApiVersion = "3";
inline constexpr std::chrono::milliseconds kZoteroTimeout{30000};

struct ZoteroClient {
  std::string base_url;  // no trailing "/"
  std::string user_id;
  std::string api_key;
  std::chrono::milliseconds timeout = kZoteroTimeout;
  // Requests are sent one at a time; the pointer keeps the record movable.
  std::unique_ptr<http::Client> web_client;

  // A request for `url` with the user agent, the time limit, the two Zotero
  // headers and no redirect following.
  http::Request request(http::Method method, std::string url) const;
  http::HttpRes<http::Response> send(const http::Request& req) const { return web_client->send(req); }
};

// The setting ZOTERO_BASE_URL when it is set and not empty, else the public
// endpoint.
std::string zotero_base_url_setting();

// Builds the client with every trailing "/" of `base_url` removed. Refuses
// (Http, operation "zotero client build") a base URL that is not an absolute
// http or https URL, and a plain-http one whose host is not loopback.
CiteResult<ZoteroClient> new_zotero_client(std::string_view base_url, std::string user_id, std::string api_key);

// The reply when its status is 2xx; 429 is ZoteroRateLimited (Retry-After,
// else 60 s), 401 ZoteroUnauthorised, anything else ZoteroMalformed
// "unexpected status 404 Not Found".
CiteResult<http::Response> check_zotero_status(http::Response reply);

// The Last-Modified-Version header as a number; none when absent or not a
// plain decimal (see parse_zotero_header_number).
std::optional<std::uint64_t> read_zotero_library_version(const http::Response& reply);

// A numeric header value: tab and printable ASCII only, then one optional
// "+" and decimal digits with no blanks, within 64 bits.
std::optional<std::uint64_t> parse_zotero_header_number(std::string_view value);

}  // namespace tamrow::cite::zotero
