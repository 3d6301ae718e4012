#include "cite/store/library_identity.hpp"

#include "cite/library/entry_store.hpp"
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
  switch (compare_entry_identity(entry.metadata, entry.pdf.sha256,
                                 metadata_of_candidate(candidate), std::nullopt)) {
    case IdentityMatch::SameWork: return latex_bridge::IdentityMatch::same;
    case IdentityMatch::Probable: return latex_bridge::IdentityMatch::likely;
    case IdentityMatch::Different: break;
  }
  return latex_bridge::IdentityMatch::different;
}

}  // namespace tamrow::cite
