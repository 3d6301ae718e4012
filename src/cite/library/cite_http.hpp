#pragma once
// HTTP clients for the public scholarly services the library talks to
// directly (the arXiv export API, the Crossref REST API), and the one-line
// report of an entry's e-print fetch. Building a client opens no connection.

#include "base/http.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite {

// Services ask API users to identify themselves with a contact address.
inline constexpr std::string_view kCiteUserAgentProduct = "tamrow-cite/0.1";
// Stands in for the user's address when the configuration names none.
inline constexpr std::string_view kPlaceholderContact = "tamrow-user@example.invalid";
inline constexpr std::string_view kCrossrefBaseUrl = "https://api.crossref.org";
inline constexpr std::chrono::milliseconds kArxivRequestTimeout{5000};

// "tamrow-cite/0.1 (mailto:<contact>)".
std::string cite_user_agent(std::string_view contact);

// The arXiv client: requests made through it carry its user agent and its
// total time limit of five seconds.
struct CiteHttpClient {
  std::string base_url;  // no trailing "/"
  std::string user_agent;
  std::chrono::milliseconds timeout = kArxivRequestTimeout;
  http::Client client;

  // A request for `url` with the client's user agent and time limit.
  http::Request request(http::Method method, std::string url) const;
  http::HttpRes<http::Response> send(const http::Request& req) { return client.send(req); }
};

// `base_url` with every trailing "/" removed; without a contact, the
// placeholder address goes into the user agent.
CiteHttpClient build_cite_http_client(std::string_view base_url, std::optional<std::string_view> contact);

// The Crossref client: the user agent is kept beside the client for the
// caller to put on its requests; the client itself has the kit's defaults.
struct CrossrefHttpClient {
  std::string base_url;
  std::string user_agent;
  http::Client client;
};

// With a contact the user agent names it; without, it is "tamrow-cite/0.1".
// The base address is a setting so that tests can point it at a local fake.
CrossrefHttpClient build_cite_http_client_plain(std::optional<std::string_view> contact,
                                                std::string_view base_url = kCrossrefBaseUrl);

// What became of an entry's PDF during an e-print fetch.
enum class PdfBuildOutcome { NotAttempted, AlreadyPresent, Built, Attached, Skipped, Failed };

// "not-attempted", "already-present", "built", "attached", "skipped", "failed".
std::string_view pdf_build_outcome_label(PdfBuildOutcome o);

struct EprintFetchReport {
  std::string identifier;
  PdfBuildOutcome pdf = PdfBuildOutcome::NotAttempted;
  std::optional<std::uint32_t> pinned_version;
  std::uint64_t tex_fetched = 0;     // versions whose TeX source was fetched
  std::uint64_t tex_no_source = 0;   // versions that have no source
  std::uint64_t tex_failed = 0;      // versions whose fetch failed
};

// "eprint 2101.00001: tex 3/4 versions (no source 1, failed 0), pdf built, pinned v2"
// (the pinned part only when a version is pinned); no line feed.
std::string format_eprint_fetch_summary(const EprintFetchReport& r);

}  // namespace tamrow::cite
