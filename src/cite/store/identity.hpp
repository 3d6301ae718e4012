#pragma once
// When two records are the same work, and which entries of a library are.
//
//   compare_entry_identity   shared identifier -> SameWork; same match key
//                            (title, first-author surname, year) -> Probable
//   find_duplicate_entries   merge groups (acted on by `cite doctor --fix`)
//                            and review candidates (only reported)
//   choose_merge_survivor    the member of a group that stays
//   find_entry_holding       whether the library already holds a work

#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/citekey.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamrow::cite {

enum class IdentityMatch { SameWork, Probable, Different };

// The answer does not depend on the order of the sides. A digest is the
// entry's `pdf.sha256`.
IdentityMatch compare_entry_identity(const Metadata& a, const std::optional<std::string>& a_digest,
                                     const Metadata& b, const std::optional<std::string>& b_digest);

// How find_entry_holding may recognise a work that carries no identifier.
enum class IdentityScan {
  // By title, first-author surname and year (compare_entry_identity), the
  // way Zotero items are matched.
  when_no_identifier,
  // The same, and also for a work whose only identifier is a PDF digest
  // that no entry shares: the way bibliographies are matched, since a PDF
  // put beside a file already imported is of a work the library holds.
  when_no_identifier_matched,
  // Not at all: a registry's record is matched by its identifiers only.
  never,
};

// "Does the library hold this work?", answered the one way every path
// that files new entries asks it. A work with a DOI, ISBN or PDF digest is
// held by the smallest key whose entry shares one (an ISBN only with an
// agreeing title), looked up in `run`, which is read once per command run.
// A work with none of them (or, with `when_no_identifier_matched`, whose
// digest is its only identifier and matched nothing) is held by the first
// entry, in key order, that compare_entry_identity does not call Different,
// found in the same map; an entry that cannot be read is passed over
// (IdentityMap::unreadable).
CiteResult<std::optional<std::string>> find_entry_holding(IdentityMap& run, const Metadata& work,
                                                          const std::optional<std::string>& pdf_digest,
                                                          IdentityScan scan = IdentityScan::when_no_identifier);
// The same with the work's forms worked out already
// (IdentityMap::work_forms of `work` and `pdf_digest`).
CiteResult<std::optional<std::string>> find_entry_holding(IdentityMap& run, const Metadata& work,
                                                          const IdentityMap::WorkForms& forms,
                                                          const std::optional<std::string>& pdf_digest,
                                                          IdentityScan scan = IdentityScan::when_no_identifier);

struct MergeGroup {
  std::string survivor;
  std::vector<std::string> losers;  // at least one, in group order
  friend bool operator==(const MergeGroup&, const MergeGroup&) = default;
};

inline constexpr std::string_view kReviewReason = "same author/year, similar title \u2014 review";

struct ReviewCandidate {
  std::vector<std::string> keys;  // two keys, the earlier in key order first
  std::string reason;
  friend bool operator==(const ReviewCandidate&, const ReviewCandidate&) = default;
};

// Two entries that carry one DOI, ISBN or arXiv id and agree neither in
// title nor in first author: at most one of them is right, and neither is
// merged into the other.
struct SharedIdentifierPair {
  SharedIdentifier kind = SharedIdentifier::doi;
  std::string identifier;         // its comparison form (a DOI in small letters)
  std::vector<std::string> keys;  // two keys, the earlier in key order first
  friend bool operator==(const SharedIdentifierPair&, const SharedIdentifierPair&) = default;
};

struct DuplicateReport {
  std::vector<MergeGroup> groups;
  std::vector<ReviewCandidate> review_candidates;
  std::vector<SharedIdentifierPair> shared_identifiers;  // in key order of the pairs
  // Entry files that could not be read: left out of the comparison, never
  // merged, and shown to the user so they can be repaired.
  std::vector<UnreadableEntry> unreadable;
};

// Reads every entry and compares them pairwise; changes nothing. Fails only
// when the entry directory cannot be listed.
CiteResult<DuplicateReport> find_duplicate_entries(const std::filesystem::path& library);

// The position in `group` of the entry that stays: a linked PDF first, then
// more filled-in fields, a better audit status, the earlier creation, the
// shorter key; among equals the later member.
std::size_t choose_merge_survivor(std::span<const Entry* const> group);
std::size_t choose_merge_survivor(std::span<const Entry> group);

}  // namespace tamrow::cite
