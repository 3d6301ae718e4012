#pragma once
// Editorial notices (retractions, withdrawals, corrections, expressions of
// concern) that Crossref lists under a work's `updated-by`. One request, no
// retry and no error: every problem is the answer Unknown with its reason.

#include "base/time.hpp"
#include "cite/audit/registry_http.hpp"
#include "cite/library/entry.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite::audit {

struct CrossrefRetractionApi {
  std::string base_url;  // no trailing '/'
  RegistryHttp client;   // carries the user agent
};

CrossrefRetractionApi new_crossref_retraction_api(std::optional<std::string_view> contact,
                                                  std::string_view base_url = kCrossrefApiRoot);

struct NoticeKind {
  enum class Tag {
    Retraction,
    Removal,
    Withdrawal,
    ExpressionOfConcern,
    PartialRetraction,
    Correction,
    Erratum,
    Other,
  };
  Tag tag = Tag::Other;
  std::string other = "unknown";  // Other: Crossref's type text as written
  friend bool operator==(const NoticeKind&, const NoticeKind&) = default;
};

// The kind of a Crossref `type` text (exact, case-sensitive).
NoticeKind notice_kind_of(std::string_view type);

struct RetractionNotice {
  std::string doi;
  std::string source;
  std::optional<std::string> record_id;
  NoticeKind kind;
  std::optional<time::UtcTime> updated;
  friend bool operator==(const RetractionNotice&, const RetractionNotice&) = default;
};

struct RetractionStatus {
  enum class Kind { Notices, Clear, Unknown };
  Kind kind = Kind::Unknown;
  std::vector<RetractionNotice> notices;  // Notices: in Crossref's order
  std::string reason;                     // Unknown: why no answer was had
};

// The kind's stored form: the variant's name ("Retraction", "Erratum"), or
// for Other its text quoted and escaped: Other("comment").
std::string notice_kind_debug(const NoticeKind& kind);

// One notice as an audit event keeps it: "{kind}:{doi}:{source}:{updated}",
// the kind in its stored form and the update time empty when unknown.
std::string notice_line(const RetractionNotice& notice);

RetractionStatus check_crossref_retraction(const CrossrefRetractionApi& api, const Entry& entry);

}  // namespace tamrow::cite::audit
