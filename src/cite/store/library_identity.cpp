#include "cite/store/library_identity.hpp"

#include "cite/library/entry_store.hpp"
#include "cite/ingest/bib_record.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/store/identity.hpp"

namespace tamrow::cite {

Metadata metadata_of_candidate(const latex_bridge::CandidateEntry& c) {
  Metadata m;
  m.title = c.title;
  // The names as the import reads them, TeX accents decoded: the library
  // holds "Bürgisser, Peter" for a file's `B{\"u}rgisser, Peter`. The
  // candidate's list was split at " and ", so joining it gives the value
  // back for the import's own splitting.
  std::string names;
  for (const auto& a : c.authors) names += (names.empty() ? "" : " and ") + a;
  m.authors = split_bib_names(names);
  m.year = c.year;
  m.journal = c.journal;
  m.isbn = c.isbn;
  m.doi = c.doi;
  m.arxiv_id = c.arxiv_id;
  m.url = c.url;
  return m;
}

LibraryIdentitySource::LibraryIdentitySource(std::filesystem::path library)
    : library_(std::move(library)) {}

Res<std::vector<std::string>> LibraryIdentitySource::list_entry_keys() {
  auto keys = cite::list_entry_keys(library_);
  if (!keys) return tl::unexpected(keys.error().to_error());
  return std::move(*keys);
}

Res<latex_bridge::IdentityMatch> LibraryIdentitySource::compare_with(
    const std::string& key, const latex_bridge::CandidateEntry& candidate) {
  return compare_metadata(key, metadata_of_candidate(candidate));
}

Res<IdentityMap*> LibraryIdentitySource::indexed_identities() {
  if (!index_looked_) {
    index_looked_ = true;
    auto index = Index::open_if_current(library_);
    if (!index) return tl::unexpected(index.error().to_error());
    if (*index) {
      index_ = std::make_unique<Index>(std::move(**index));
      indexed_.emplace(library_);
      if (auto l = indexed_->load_from_index(*index_); !l) return tl::unexpected(l.error().to_error());
    }
  }
  return indexed_ ? &*indexed_ : nullptr;
}

Res<std::optional<std::string>> LibraryIdentitySource::find_work(const latex_bridge::BibEntry& record) {
  const Metadata work = bib_record_to_metadata(record);
  auto indexed = indexed_identities();
  if (!indexed) return tl::unexpected(std::move(indexed.error()));
  if (*indexed) {
    // The same choice as over the whole library below, among the only
    // entries that can be the work.
    auto found = latex_bridge::first_identity_match(
        (*indexed)->keys_sharing_a_form(work), [&](const std::string& key) { return compare_metadata(key, work); });
    if (!found || *found) return found;
    auto held = find_entry_holding(**indexed, work, std::nullopt);
    if (!held) return tl::unexpected(held.error().to_error());
    return std::move(*held);
  }
  auto keys = list_entry_keys();
  if (!keys) return tl::unexpected(std::move(keys.error()));
  auto found = latex_bridge::first_identity_match(*keys,
                                                  [&](const std::string& key) { return compare_metadata(key, work); });
  if (!found || *found) return found;
  if (!identities_) identities_.emplace(library_);
  auto held = find_entry_holding(*identities_, work, std::nullopt);
  if (!held) return tl::unexpected(held.error().to_error());
  return std::move(*held);
}

Res<latex_bridge::IdentityMatch> LibraryIdentitySource::compare_metadata(const std::string& key,
                                                                        const Metadata& work) {
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    auto entry = load_entry(library_, key);
    if (entry) {
      it = cache_.emplace(key, std::move(*entry)).first;
    } else {
      unreadable_.push_back({key, std::move(entry.error())});
      it = cache_.emplace(key, std::nullopt).first;
    }
  }
  if (!it->second) return latex_bridge::IdentityMatch::different;
  const Entry& entry = *it->second;
  switch (compare_entry_identity(entry.metadata, entry.pdf.sha256, work, std::nullopt)) {
    case IdentityMatch::SameWork: return latex_bridge::IdentityMatch::same;
    case IdentityMatch::Probable: return latex_bridge::IdentityMatch::likely;
    case IdentityMatch::Different: break;
  }
  return latex_bridge::IdentityMatch::different;
}

}  // namespace tamrow::cite
