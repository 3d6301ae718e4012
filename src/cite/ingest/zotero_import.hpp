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
#include <optional>
#include <string>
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

// One incremental pass of items changed in Zotero.
struct IncrementalSyncReport {
  std::uint64_t imported = 0;  // new entries written
  std::uint64_t existing = 0;  // works the library already holds
  // Items not filed: notes, attachments and untitled items (nothing to
  // cite), and the items in `failed`.
  std::uint64_t skipped = 0;
  // The library version to continue from: the pull's when every item was
  // filed or passed over; the one the pass started from (0 when none) when
  // an item failed, so the next pass asks for it again.
  std::uint64_t version = 0;
  struct Failure {
    std::string item_key;
    std::string error;
  };
  std::vector<Failure> failed;  // in reply order
};

// Files the pulled items (pulled after `since`) into the library held by
// `library`. Whether the library holds a work is asked of its index,
// brought up to date first, never by reading every entry file. An item
// that cannot be filed (no free key, an entry that cannot be saved) is
// counted and named in the report, and the pass goes on; the new entries
// are saved together and the index updated. Fails only when the index
// cannot be brought up to date or read.
CiteResult<IncrementalSyncReport> import_zotero_changes(LibraryHandle& library, const zotero::ZoteroPull& pull,
                                                       std::optional<std::uint64_t> since,
                                                       const time::Clock& clock);

}  // namespace tamrow::cite::ingest
