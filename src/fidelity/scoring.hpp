#pragma once
// One verdict per citation occurrence, with the evidence it rests on: an
// arXiv e-print's cited version against its latest one (and the structural
// diff between them), a legal source's registry lookup, or a journal
// article's bibliographic search. Scoring never touches the network or the
// disk; the caller does the fetching and passes the results in.

#include "base/time.hpp"
#include "eprint-diff/eprint_diff.hpp"
#include "fidelity/resolution.hpp"
#include "latex-bridge/cite_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::fidelity {

// One use of a cited key: key, file, macro (without backslash), line.
using Occurrence = latex_bridge::CiteKeyUse;

struct Evidence {
  std::string source;          // "bib:eprint=…", "diff:from=v1,to=v2", "crossref:doi:…"
  std::string content_blake3;  // 16 hex digits
  time::UtcTime as_of;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct ScopeCounts {
  std::vector<std::string> labels;  // equation labels, then figure labels
  std::uint32_t equation_count = 0;
  std::uint32_t figure_count = 0;
  friend bool operator==(const ScopeCounts&, const ScopeCounts&) = default;
};

struct DriftCounts {
  std::uint32_t equations_modified = 0, equations_removed = 0, equations_added = 0, equations_renumbered = 0,
                equations_moved = 0, figures_modified = 0, figures_removed = 0, figures_added = 0,
                figures_moved = 0, unknown_items = 0;
  friend bool operator==(const DriftCounts&, const DriftCounts&) = default;
};

enum class LegalSourceKind { UsCaseLaw, EuRegulation, EuCaseLaw, UsStatute, FederalRegister };
// "UsCaseLaw", ... (evidence labels).
std::string_view display_name(LegalSourceKind k);
// "us_case_law", ... (the report).
std::string_view report_name(LegalSourceKind k);
LegalSourceKind legal_kind_of(const LegalIdentifier& id);

// A flat record: which members are set depends on `kind` (see the report's
// JSON form for the members of each).
struct Verdict {
  enum class Kind {
    Stable, Drifted, Resolvable, Unknown, LegalVerified, LegalNotFound, LegalMalformed, LegalUnknown,
    PreciseDrift, ArticleVerified, ArticleNotFound, ArticleUnknown,
  };
  Kind kind = Kind::Unknown;
  ScopeCounts scope;                 // Stable, Resolvable
  DriftCounts drift;                 // Drifted, PreciseDrift
  std::uint32_t cited_version = 0;   // Stable, Drifted, PreciseDrift
  std::uint32_t latest_version = 0;  // likewise
  std::string reason;                // Resolvable, Unknown, LegalMalformed, LegalUnknown, ArticleUnknown
  LegalSourceKind source_kind = LegalSourceKind::UsCaseLaw;  // Legal{Verified,NotFound,Unknown}
  std::string canonical_url, canonical_name;                 // LegalVerified
  time::UtcTime verified_at;                                 // LegalVerified, ArticleVerified
  std::string identifier;                                    // LegalNotFound
  std::string coord_kind, coord_identifier;                  // PreciseDrift
  std::string doi, title;                                    // ArticleVerified; ArticleNotFound: title
  std::optional<std::string> container;                      // ArticleVerified
  friend bool operator==(const Verdict&, const Verdict&) = default;
};
// "stable", "drifted", ..., "article_unknown".
std::string_view verdict_name(Verdict::Kind k);

struct FidelityScore {
  std::string citekey;
  std::string source_file;
  std::string macro_name;
  std::uint32_t line = 0;
  std::vector<Evidence> evidence;
  Verdict verdict;
};

// A registry's record of a found source.
struct FoundRecord {
  std::string url;
  std::string name;  // the human-rights court: the application number
  std::string content_blake3;
  time::UtcTime fetched_at;
  std::string note;  // the human-rights court's verification note
};

struct LegalLookupOutcome {
  enum class Kind {
    CourtFound, CourtNotFound, CourtFailed, EurlexFound, EurlexNotFound, EurlexFailed, FedregFound,
    FedregNotFound, FedregFailed, HudocFound, HudocNotFound, HudocFailed, Unsupported, Malformed,
  };
  Kind kind = Kind::Malformed;
  FoundRecord record;                                          // the four found kinds
  std::string reason;                                          // failed kinds, Unsupported, Malformed
  LegalSourceKind unsupported_kind = LegalSourceKind::UsStatute;  // Unsupported
};

struct ArticleLookupOutcome {
  enum class Kind { Found, NotFound, Failed };
  Kind kind = Kind::NotFound;
  std::string doi, title, content_blake3;
  std::optional<std::string> container;
  time::UtcTime fetched_at;
  std::string reason;  // Failed
};

// The first 16 hex digits of the text's BLAKE3 digest.
std::string short_blake3_hex(std::string_view text);

// The changes of a diff counted by kind and status.
DriftCounts count_drift(const eprint_diff::EprintDiff& diff);

FidelityScore score_arxiv(const Occurrence& occ, const Resolution& resolution,
                          const eprint_diff::LatexObjects* latest_objects, std::optional<std::uint32_t> latest_version,
                          const eprint_diff::EprintDiff* diff, const time::Clock& clock = time::system_clock());

FidelityScore score_legal(const Occurrence& occ, const Resolution& resolution, LegalLookupOutcome outcome,
                          const time::Clock& clock = time::system_clock());

FidelityScore score_article(const Occurrence& occ, std::string_view citekey, std::string_view title,
                            ArticleLookupOutcome outcome, const time::Clock& clock = time::system_clock());

// "410 U.S. 113 (1973)", "ECLI:EU:C:2014:317", "CELEX:32016R0679",
// "81 FR 12345", "42 U.S.C. § 1983", "App. no. 12345/67 (2010)".
std::string legal_identifier_text(const LegalIdentifier& id);

}  // namespace tamrow::fidelity
