#pragma once
// The DataCite REST API: the DOI chain's second member, asked when Crossref
// does not know a DOI or cannot be reached. One request, no retry.

#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

inline constexpr std::chrono::milliseconds kDataciteTimeout{15000};

struct DataciteClient {
  std::string base_url;  // no trailing '/'
  RegistryHttp client;
};

DataciteClient new_datacite_client(std::optional<std::string_view> contact,
                                   std::string_view base_url = kDataciteApiRoot);

// Found with the first title, the creators' names as DataCite writes them
// and the publication year; NotFound for 404 or another kind than doi.
LookupOutcome lookup_datacite_doi(const DataciteClient& client, IdentifierKind kind, std::string_view doi);

}  // namespace tamrow::cite::audit
