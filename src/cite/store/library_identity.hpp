#pragma once
// The citation library as the LaTeX bridge's citation resolution sees it:
// its entry keys, and the identity of one stored entry with a work read from
// a .bib record.

#include "cite/store/citekey.hpp"
#include "cite/store/index.hpp"
#include "latex-bridge/citations.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cite {

// The entry metadata that a .bib candidate amounts to, for comparison: its
// names read as the .bib import reads them (TeX accents decoded).
Metadata metadata_of_candidate(const latex_bridge::CandidateEntry& candidate);

// Each entry file is read at most once per object. A work is compared only
// with the entries that share one of its forms, so a check of a paper reads
// the few entries its works could be, not the whole library. The forms are
// the index's while it answers for the entry directory as it stands
// (Index::open_if_current, looked at once per object), or once an index
// behind it has been brought in step under the library's lock, which a
// reader takes only when no other command holds it; else every entry
// file's forms are read once.
// An entry that cannot be read answers `different` and is listed in
// unreadable(), so one damaged file does not stop a manuscript's whole
// citation check.
class LibraryIdentitySource final : public latex_bridge::LibraryIdentity {
 public:
  explicit LibraryIdentitySource(std::filesystem::path library);

  Res<std::vector<std::string>> list_entry_keys() override;
  Res<latex_bridge::IdentityMatch> compare_with(
      const std::string& key, const latex_bridge::CandidateEntry& candidate) override;
  // The record read as the .bib import reads it (bib_record_to_metadata):
  // names, dates, editors and TeX decoded alike, so the entry the import
  // filed for it is the one found. A work the comparison cannot place (one
  // without a title) is held by the entry the import would take it for
  // (find_entry_holding): the one filed from the same record.
  Res<std::optional<std::string>> find_work(const latex_bridge::BibEntry& record) override;

  const std::vector<UnreadableEntry>& unreadable() const { return unreadable_; }

  // The entry of `key` as a comparison read it from its file, for a caller
  // that needs it whole; none when none was read or it did not load.
  const Entry* entry_read(std::string_view key) const;

 private:
  Res<latex_bridge::IdentityMatch> compare_metadata(const std::string& key, const Metadata& work);
  // The identities answered from the current index, or none without one.
  Res<IdentityMap*> indexed_identities();

  std::filesystem::path library_;
  bool index_looked_ = false;
  // On the heap, so the identities that look entries up through it keep it;
  // declared before them, so it is closed after them.
  std::unique_ptr<Index> index_;
  std::optional<IdentityMap> indexed_;
  std::map<std::string, std::optional<Entry>, std::less<>> cache_;
  std::optional<IdentityMap> identities_;  // read when first needed
  std::vector<UnreadableEntry> unreadable_;
};

}  // namespace tamrow::cite
