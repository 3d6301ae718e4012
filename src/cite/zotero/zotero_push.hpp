#pragma once
// The writing half of the Zotero exchange: every library entry marked for
// sync is created on Zotero or updated there under optimistic concurrency,
// and the item key and version that come back are stored in the entry.

#include "base/time.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/zotero/zotero_client.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::cite::zotero {

struct PushStats {
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  // Updates Zotero refused because the item changed there, and linked
  // entries that carry no version to send as the precondition.
  std::uint64_t conflicts = 0;
  std::uint64_t skipped = 0;  // entries not marked for sync
  friend bool operator==(const PushStats&, const PushStats&) = default;
};

// The Zotero item type of an entry type ("journalArticle" for article).
std::string_view zotero_item_type(EntryType type);

// The item object of an entry, as compact JSON with its members (and those
// of each creator) in byte order of their names: DOI, ISBN, creators, date,
// itemType, publicationTitle, title, url.
std::string build_zotero_item_json(const Metadata& metadata);

// Pushes the entries of the library at `library` in key order. An entry
// linked to an item but without a stored version is never sent (an update
// without a precondition would overwrite edits made in Zotero): it counts
// as a conflict. Times come from `clock`.
CiteResult<PushStats> push_zotero_items(const std::filesystem::path& library, const ZoteroClient& client,
                                        const time::Clock& clock = time::system_clock());

}  // namespace tamrow::cite::zotero
