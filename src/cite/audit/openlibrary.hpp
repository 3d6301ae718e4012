#pragma once
// Open Library: the first book catalogue asked about an ISBN, by the ISBN
// chain and by the audit of an entry that has an ISBN but no DOI or arXiv id.
// A record counts only when it lists the asked ISBN. Failures of the service
// itself (no reply, time-out, 429, 5xx) are Unreachable, so they are never
// taken for "this book does not exist".

#include "base/json_read.hpp"
#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

struct OpenLibraryClient {
  std::string base_url;  // no trailing '/'
  RegistryHttp client;
};

OpenLibraryClient new_openlibrary_client(std::optional<std::string_view> contact,
                                         std::string_view base_url = kOpenLibraryApiRoot);

struct OlName {
  std::string name;
};
struct OlIdentifiers {
  std::optional<std::vector<std::string>> isbn_13;
  std::optional<std::vector<std::string>> isbn_10;
};
struct OlBook {
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<OlName> authors;
  std::optional<std::string> publish_date;
  std::vector<OlName> publishers;
  std::optional<OlIdentifiers> identifiers;
};
const json::Record<OlName>& json_record(json::Tag<OlName>);
const json::Record<OlIdentifiers>& json_record(json::Tag<OlIdentifiers>);
const json::Record<OlBook>& json_record(json::Tag<OlBook>);

Metadata metadata_from_ol_book(const OlBook& book, std::string_view isbn13);

// Found (source open_library), NotFound (unknown or unlisted ISBN, a text
// that is no ISBN, another kind, a refusing status other than 429 and 5xx, a
// malformed reply, which is logged), or Unreachable.
LookupOutcome lookup_openlibrary_isbn(const OpenLibraryClient& client, std::string_view identifier,
                                      IdentifierKind kind);

// MissingIdentifier without an ISBN; Unreachable when no record is found or
// the service fails; otherwise the book comparison.
CiteResult<AuditOutcome> audit_isbn_openlibrary(const OpenLibraryClient& client, const Entry& entry);

}  // namespace tamrow::cite::audit
