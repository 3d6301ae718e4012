#pragma once
// The Crossref REST API: the per-entry audit step of an entry with a DOI
// (fetched once, compared field by field) and the metadata lookup that
// turns a DOI into a draft, retrying refusals and time-outs twice.

#include "cite/audit/outcome.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cite::audit {

inline constexpr std::chrono::milliseconds kCrossrefTimeout{15000};

struct CrossrefClient {
  std::string base_url;  // no trailing '/'
  std::chrono::nanoseconds backoff_base = std::chrono::milliseconds(200);
  RegistryHttp client;
  std::uint32_t max_retries = 2;
  time::Sleeper* sleeper = &real_sleeper();
};

// `base_url` is the configured API root (the public one by default).
CrossrefClient new_crossref_audit_client(std::optional<std::string_view> contact,
                                         std::string_view base_url = kCrossrefApiRoot);

// "{base}/works/{doi}", the DOI escaped except for its '/'.
std::string crossref_work_url(std::string_view base_url, std::string_view doi);

// Compares the entry's DOI, title, authors, year and ISBN with Crossref's
// record. A failed request is Unreachable; an unreadable body is `Http`,
// a malformed one `MalformedReply`.
CiteResult<AuditOutcome> audit_doi_crossref(const CrossrefClient& client, const Entry& entry);

// The DOI chain's first member: Found with a draft, NotFound for 404 or
// another kind than doi, Unreachable after the retries.
LookupOutcome lookup_crossref_work(const CrossrefClient& client, IdentifierKind kind, std::string_view doi);

EntryType map_crossref_type(std::string_view type);
// "{family}, {given}", both as Crossref gives them.
std::string crossref_author_name(std::string_view family, std::string_view given);

}  // namespace tamrow::cite::audit
