/*
 * Builds the user agents, requests and clients for two HTTP services, and words the result of an
 * e-print fetch. A client is a plain value filled in once; the arXiv one stamps its user agent and
 * timeout on each request it builds, while the Crossref one leaves that to its caller.
 */
#include "cite/library/cite_http.hpp"

#include <fmt/format.h>

namespace tamrow::cite {

std::string cite_user_agent(std::string_view contact) {
  return fmt::format("{} (mailto:{})", kCiteUserAgentProduct, contact);
}

// Sets no headers or body, and takes `url` as the full address: `base_url` is not prepended.
http::Request CiteHttpClient::request(http::Method method, std::string url) const {
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.user_agent = user_agent;
  req.timeout = timeout;
  return req;
}

// An address made only of slashes shrinks to empty, which ends the loop.
CiteHttpClient build_cite_http_client(std::string_view base_url, std::optional<std::string_view> contact) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  CiteHttpClient c;
  c.base_url = std::string(base_url);
  c.user_agent = cite_user_agent(contact.value_or(kPlaceholderContact));
  c.timeout = kArxivRequestTimeout;
  return c;
}

// Unlike the arXiv builder, this keeps `base_url` exactly as given, trailing slashes included.
CrossrefHttpClient build_cite_http_client_plain(std::optional<std::string_view> contact,
                                                std::string_view base_url) {
  CrossrefHttpClient c;
  c.base_url = std::string(base_url);
  c.user_agent = contact ? cite_user_agent(*contact) : std::string(kCiteUserAgentProduct);
  return c;
}

std::string_view pdf_build_outcome_label(PdfBuildOutcome o) {
  switch (o) {
    case PdfBuildOutcome::NotAttempted: return "not-attempted";
    case PdfBuildOutcome::AlreadyPresent: return "already-present";
    case PdfBuildOutcome::Built: return "built";
    case PdfBuildOutcome::Attached: return "attached";
    case PdfBuildOutcome::Skipped: return "skipped";
    case PdfBuildOutcome::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "not-attempted";
}

std::string format_eprint_fetch_summary(const EprintFetchReport& r) {
  // The denominator is the sum of the three outcomes, so 3 fetched, 1 without source and 0 failed
  // reads "3/4".
  const std::uint64_t total = r.tex_fetched + r.tex_no_source + r.tex_failed;
  std::string out = fmt::format("eprint {}: tex {}/{} versions (no source {}, failed {}), pdf {}", r.identifier,
                                r.tex_fetched, total, r.tex_no_source, r.tex_failed, pdf_build_outcome_label(r.pdf));
  if (r.pinned_version) out += fmt::format(", pinned v{}", *r.pinned_version);
  return out;
}

}  // namespace tamrow::cite
