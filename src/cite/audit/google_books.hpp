#pragma once
// Google Books: the second book catalogue, asked when Open Library has no
// record. Only the first volume of the search is examined, and it counts
// only when its identifiers list the asked ISBN. Failures of the service
// itself (no reply, time-out, 429, 5xx) are Unreachable.

#include "base/json_read.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

struct GoogleBooksClient {
  std::string base_url;  // no trailing '/'
  RegistryHttp client;
};

GoogleBooksClient new_google_books_client(std::optional<std::string_view> contact,
                                          std::string_view base_url = kGoogleBooksApiRoot);

struct GbIndustryId {
  std::string type;
  std::string identifier;
};
struct GbVolumeInfo {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<std::string> authors;
  std::optional<std::string> publisher;
  std::optional<std::string> published_date;
  std::vector<GbIndustryId> industry_identifiers;
};
struct GbItem {
  GbVolumeInfo volume_info;
};
struct GbEnvelope {
  std::vector<GbItem> items;
};
const json::Record<GbIndustryId>& json_record(json::Tag<GbIndustryId>);
const json::Record<GbVolumeInfo>& json_record(json::Tag<GbVolumeInfo>);
const json::Record<GbItem>& json_record(json::Tag<GbItem>);
const json::Record<GbEnvelope>& json_record(json::Tag<GbEnvelope>);

Metadata metadata_from_gb_volume(const GbVolumeInfo& volume, std::string_view isbn13);

LookupOutcome lookup_google_books_isbn(const GoogleBooksClient& client, std::string_view identifier,
                                       IdentifierKind kind);

CiteResult<AuditOutcome> audit_isbn_google_books(const GoogleBooksClient& client, const Entry& entry);

}  // namespace tamrow::cite::audit
