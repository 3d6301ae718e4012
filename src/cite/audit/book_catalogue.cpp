/*
 * Sends one catalogue request and sorts the result into usable text or an outcome that ends the
 * lookup.
 */
#include "cite/audit/book_catalogue.hpp"

#include <fmt/format.h>

namespace tamrow::cite::audit::detail {

CatalogueReply fetch_catalogue(const RegistryHttp& http, const std::string& url, std::string_view service,
                               std::string_view isbn13) {
  // Both extras default to empty: a transport failure passes its error, a refusing status passes
  // its number.
  auto unreachable = [&](std::string detail, std::optional<http::HttpError> transport = {},
                         std::optional<long> status = {}) {
    return CatalogueReply{std::nullopt, LookupOutcome::unreachable(CiteError{cite_error::UpstreamUnavailable{
                                            std::string(service), std::string(isbn13), 1, std::move(detail),
                                            std::move(transport), status}})};
  };
  auto res = http.get(url);
  if (!res) {
    // Must be tested before the general case, which would turn an unreadable body into
    // Unreachable.
    if (is_body_failure(res.error())) return CatalogueReply{std::nullopt, LookupOutcome::not_found()};
    return unreachable(fmt::format("transport error: {}", res.error().message()), res.error());
  }
  const long status = res->status;
  // Tested before the range check below, so 503 means Unreachable while 404 falls through to
  // NotFound.
  if (status == 429 || (status >= 500 && status <= 599)) return unreachable(fmt::format("HTTP {}", status), std::nullopt, status);
  if (status < 200 || status > 299) return CatalogueReply{std::nullopt, LookupOutcome::not_found()};
  // With text present the outcome is only a filler, not a verdict; look at `text` first.
  return CatalogueReply{res->text(), LookupOutcome::not_found()};
}

}  // namespace tamrow::cite::audit::detail
