/*
 * Builds the client for the Zotero Web API, prepares its requests and interprets its replies. The
 * base URL is checked once, when the client is built, and request() then puts the API key on
 * whatever URL it is given. Replies pass through check_zotero_status, which turns anything but a
 * 2xx into an error, and header numbers go through one strict parser.
 */
#include "cite/zotero/zotero_client.hpp"

#include "base/setting.hpp"
#include "base/url.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tamrow::cite::zotero {

namespace {

CiteError build_error(std::string detail, http::HttpErrorKind kind) {
  http::HttpError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return CiteError{cite_error::Http{"zotero client build", std::move(e)}};
}

// Only s is lowered, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The URL is used as given and not checked against base_url, so callers must build it from
// base_url to keep the key on the checked host.
http::Request ZoteroClient::request(http::Method method, std::string url) const {
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.user_agent = std::string(kZoteroUserAgent);
  req.timeout = timeout;
  req.follow_redirects = false;
  req.headers.add("Zotero-API-Key", api_key);
  req.headers.add("Zotero-API-Version", std::string(kZoteroApiVersion));
  return req;
}

std::string zotero_base_url_setting() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary copy
  // lasts until the call is over.
  const char* v = std::getenv(std::string(kZoteroBaseUrlEnv).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(kZoteroDefaultBaseUrl);
}

CiteResult<ZoteroClient> new_zotero_client(std::string_view base_url, std::string user_id, std::string api_key) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (auto ok = http::check_url(base_url); !ok)
    return cite_fail(CiteError{cite_error::Http{"zotero client build", ok.error()}});
  if (!starts_with_ci(base_url, "https://") && !url::is_loopback_host(url::host(base_url).value_or("")))
    return cite_fail(build_error(
        fmt::format("refusing to send the Zotero API key over plain http to {}; use an https URL", base_url),
        http::HttpErrorKind::UnsupportedScheme));
  ZoteroClient c;
  c.base_url = std::string(base_url);
  c.user_id = std::move(user_id);
  c.api_key = std::move(api_key);
  // send() uses this pointer without a test, so a ZoteroClient made by hand must set it too.
  c.web_client = std::make_unique<http::Client>();
  return c;
}

std::optional<std::uint64_t> parse_zotero_header_number(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return setting::parse_unsigned(value);
}

CiteResult<http::Response> check_zotero_status(http::Response reply) {
  if (reply.status == 429) {
    std::uint64_t secs = 60;
    // The wait stays at 60 seconds when the header is missing or is not a plain number: "120"
    // gives 120, while the HTTP date form fails to parse and leaves 60.
    if (auto h = reply.headers.get("Retry-After"))
      if (auto n = parse_zotero_header_number(*h)) secs = *n;
    return cite_fail(cite_error::ZoteroRateLimited{secs});
  }
  if (reply.status == 401) return cite_fail(cite_error::ZoteroUnauthorised{});
  if (reply.status >= 200 && reply.status <= 299) return reply;
  // Redirects and 304 end here as well, since only 2xx counts as success.
  return cite_fail(cite_error::ZoteroMalformed{fmt::format("unexpected status {}", http::status_text(reply.status))});
}

std::optional<std::uint64_t> read_zotero_library_version(const http::Response& reply) {
  auto h = reply.headers.get("Last-Modified-Version");
  if (!h) return std::nullopt;
  return parse_zotero_header_number(*h);
}

}  // namespace tamrow::cite::zotero
