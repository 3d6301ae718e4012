#pragma once
// Author identity corroboration: an OpenAlex profile can merge the works of
// several people with similar names, so before the works are taken in each
// one is judged against the author's ORCID record (works the person has
// claimed), the names and institutions OpenAlex prints on the works, the
// co-authors, and, for works that name no institution, the affiliations of
// the work's Crossref record. Corroboration never fails: an outside failure
// only removes evidence, and a work without evidence stays probable.

#include "base/http.hpp"
#include "cite/authors/author_openalex.hpp"
#include "cite/authors/author_works.hpp"
#include "cite/error.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::authors {

inline constexpr std::string_view kOrcidApiRoot = "https://pub.orcid.org";
inline constexpr std::chrono::milliseconds kOrcidTimeout{30000};
inline constexpr std::chrono::milliseconds kCrossrefAffilTimeout{15000};

// Words that say nothing about which institution is meant.
inline constexpr std::array<std::string_view, 34> AFFILIATION_STOP_WORDS = {
    "university", "institute", "college",    "center",     "centre",      "department", "school",
    "of",         "the",       "national",   "laboratory", "medical",     "science",    "sciences",
    "technology", "research",  "and",        "for",        "hospital",    "health",     "united",
    "states",     "america",   "kingdom",    "usa",        "inc",         "ltd",        "llc",
    "corporation", "group",    "international", "global",  "system",      "systems"};

// Requests go out one at a time; the client is shared, not copied.
struct OrcidClient {
  std::string base_url;  // no trailing "/"
  std::chrono::milliseconds timeout = kOrcidTimeout;
  std::shared_ptr<http::Client> client;
};

OrcidClient new_orcid_client(std::string_view base_url = kOrcidApiRoot);

struct CrossrefAffilClient {
  std::string base_url;  // no trailing "/"
  std::string mailto;
  std::chrono::milliseconds timeout = kCrossrefAffilTimeout;
  std::shared_ptr<http::Client> client;
};

CrossrefAffilClient new_crossref_affil_client(std::string_view mailto, std::string_view base_url);

// The DOIs the person has claimed, trimmed and lower-cased. Http "orcid
// request" / "orcid read body" when the exchange fails; a reply of another
// shape is the empty set.
CiteResult<std::set<std::string>> fetch_orcid_work_dois(const OrcidClient& client, std::string_view orcid);

// The affiliation names of the work's Crossref authors whose family name
// contains `surname` (ignoring case). Every failure gives the empty list.
std::vector<std::string> fetch_crossref_affiliations(const CrossrefAffilClient& client, std::string_view doi,
                                                     std::string_view surname);

// The distinctive tokens of the names: match text, four bytes or longer,
// not a stop word.
std::set<std::string> affiliation_tokens(const std::vector<std::string>& names);

enum class AttributionClass { Confirmed, Probable, Flagged };

// "confirmed", "probable", "FLAGGED".
std::string_view attribution_label(AttributionClass c);

struct WorkVerdict {
  AuthorWork work;
  std::string reason;
  AttributionClass klass = AttributionClass::Probable;
};

struct CorroborationSettings {
  std::optional<std::string> contact;  // the placeholder address when none
  std::string crossref_base_url = "https://api.crossref.org";
};

// One verdict per work, in input order. `orcid` may be null (no ORCID
// evidence is sought then).
std::vector<WorkVerdict> corroborate_author_identity(std::vector<AuthorWork> works, const AuthorCandidate& author,
                                                     const OrcidClient* orcid,
                                                     const CorroborationSettings& settings = {});

}  // namespace tamrow::cite::authors
