#pragma once
// The request step both book catalogues share. Not part of the public API.

#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit::detail {

// The reply text of a GET, or the outcome that ends the lookup: Unreachable
// for no reply, a time-out, 429 or 5xx (the service is down or refusing us,
// which says nothing about the book); NotFound for other refusing statuses
// and an unreadable body.
struct CatalogueReply {
  std::optional<std::string> text;
  LookupOutcome outcome;
};
CatalogueReply fetch_catalogue(const RegistryHttp& http, const std::string& url, std::string_view service,
                               std::string_view isbn13);

}  // namespace tamrow::cite::audit::detail
