#pragma once
// Filing the user's Zotero items in the library: each citable item becomes
// an entry linked to its Zotero item, unless the library already holds the
// work.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/store/library_handle.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "cite/zotero/zotero_pull.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tamrow::cite::ingest {

struct ZoteroImportTotals {
  std::size_t imported = 0;
  std::size_t deduplicated = 0;
  std::size_t skipped = 0;  // notes, attachments, untitled and keyless items
};

// The item's volume, pages and publisher (from its `data`, trimmed, blank
// ones ignored) into the fields of `m` that are still empty.
void fill_zotero_publication_fields(const zotero::ZoteroItem& item, Metadata& m);

// Files the items in order into the library. A work the library holds (by
// DOI or ISBN, or by title, authors and year when the item has neither)
// counts as deduplicated. The new entries are saved together with one sync
// at the end. Fails when the library cannot be read or an entry cannot be
// saved; the entries saved before that stay.
CiteResult<ZoteroImportTotals> import_zotero_items(LibraryHandle& library,
                                                   const std::vector<zotero::ZoteroItem>& items,
                                                   const time::Clock& clock);

struct ZoteroLibraryImport {
  std::size_t items = 0;  // pulled, citable or not
  std::uint64_t library_version = 0;
  ZoteroImportTotals totals;
};

// Pulls the whole Zotero library and files its items as above.
CiteResult<ZoteroLibraryImport> import_zotero_library(LibraryHandle& library,
                                                      const zotero::ZoteroClient& client,
                                                      const time::Clock& clock);
// The same for a caller that holds the lock without a handle: the library
// is read afresh for this pull.
CiteResult<ZoteroLibraryImport> import_zotero_library(const std::filesystem::path& library,
                                                      const zotero::ZoteroClient& client,
                                                      const time::Clock& clock);

}  // namespace tamrow::cite::ingest
