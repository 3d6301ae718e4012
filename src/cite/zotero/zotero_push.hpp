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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What became of one entry marked for sync.
enum class PushItemStatus { created, updated, conflict, failed };
std::string_view name_of(PushItemStatus s);

struct PushItemOutcome {
  std::string key;
  std::string item_key;  // empty when the item was never created
  PushItemStatus status = PushItemStatus::failed;
  std::string detail;    // why a conflict or failure happened; never the API key
  friend bool operator==(const PushItemOutcome&, const PushItemOutcome&) = default;
};

struct PushReport {
  PushStats stats;
  std::uint64_t failed = 0;
  std::vector<PushItemOutcome> items;  // in key order, skipped entries left out
};

// The same pass, but one item's refusal (a 412 conflict, an unexpected
// status, a malformed reply, a transport failure) is that item's outcome
// and the pass goes on with the next entry, so one bad item does not hide
// the fate of the rest. A refused key (401) or a rate limit ends the pass,
// as every later request would meet it too, and so does an entry that
// cannot be read or written. Entries pushed before an error keep their
// stored item key and version.
CiteResult<PushReport> push_zotero_report(const std::filesystem::path& library, const ZoteroClient& client,
                                          const time::Clock& clock = time::system_clock());

}  // namespace tamrow::cite::zotero
