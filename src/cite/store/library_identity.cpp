#include "cite/store/library_identity.hpp"

#include "cite/library/entry_store.hpp"
#include "cite/ingest/bib_record.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/store/identity.hpp"
#include "cite/store/library_handle.hpp"
#include "base/files.hpp"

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

namespace {

// An index that is there but behind the entry directory, brought in step
// under the library's lock when no other command holds it (reading only the
// entry files changed since), then read on a connection of its own once
// the lock is let go, so a writer may start meanwhile. None when there is
// no index (a reader makes none), another command holds the lock, the
// index cannot be written or an entry file does not load: the caller then
// reads the entry files.
std::optional<Index> index_brought_in_step(const std::filesystem::path& library) {
  if (!fs::lstat_of(library / "index.sqlite") || !fs::is_dir(library / "entries")) return std::nullopt;
  {
    auto handle = LibraryHandle::open(library);
    if (!handle) return std::nullopt;
    auto index = handle->index();
    if (!index) return std::nullopt;
    auto report = bring_index_in_step(**index, library);
    if (!report || !report->unreadable.empty()) return std::nullopt;
  }
  auto index = Index::open_for_reading(library);
  if (!index || !*index) return std::nullopt;
  return std::move(**index);
}

}  // namespace

Res<IdentityMap*> LibraryIdentitySource::indexed_identities() {
  if (!index_looked_) {
    index_looked_ = true;
    auto index = Index::open_if_current(library_);
    if (!index) return tl::unexpected(index.error().to_error());
    if (!*index) *index = index_brought_in_step(library_);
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
  // Without the index, the forms of every entry are read once, and a work
  // is compared with the entries sharing one of them, as above: those are
  // the only entries the comparison can take for it.
  if (!identities_) {
    identities_.emplace(library_);
    if (auto l = identities_->load(); !l) return tl::unexpected(l.error().to_error());
    for (const auto& u : identities_->unreadable())
      if (cache_.emplace(u.key, std::nullopt).second) unreadable_.push_back(u);
  }
  auto found = latex_bridge::first_identity_match(
      identities_->keys_sharing_a_form(work), [&](const std::string& key) { return compare_metadata(key, work); });
  if (!found || *found) return found;
  auto held = find_entry_holding(*identities_, work, std::nullopt);
  if (!held) return tl::unexpected(held.error().to_error());
  return std::move(*held);
}

const Entry* LibraryIdentitySource::entry_read(std::string_view key) const {
  auto it = cache_.find(key);
  return it != cache_.end() && it->second ? &*it->second : nullptr;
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
