#include "cite/ingest/zotero_import.hpp"

#include "cite/ingest/bib_import.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"
#include "cite/zotero/zotero_items.hpp"

#include <string>
#include <utility>

namespace tamrow::cite::ingest {

CiteResult<ZoteroImportTotals> import_zotero_items(const std::filesystem::path& library,
                                                   const std::vector<zotero::ZoteroItem>& items,
                                                   const time::Clock& clock) {
  ZoteroImportTotals t;
  IdentityMap run(library);
  for (const auto& item : items) {
    auto metadata = zotero::zotero_item_metadata(item);
    if (!metadata) {
      ++t.skipped;
      continue;
    }
    // Without a DOI or ISBN only the title and authors can tell that the
    // library already holds the work.
    if (!metadata->doi && !metadata->isbn) {
      auto same = resolve_bib_record_to_entry(library, *metadata, std::nullopt);
      if (!same) return tl::unexpected(std::move(same.error()));
      if (*same) {
        ++t.deduplicated;
        continue;
      }
    }
    const std::string first = metadata->authors.empty() ? std::string() : metadata->authors.front();
    CitekeySeed seed{citekey_surname_token(first), metadata->title, metadata->year.value_or(0)};
    auto key = generate_citekey(run, seed, metadata->doi, metadata->isbn, std::nullopt);
    if (!key) {
      // A work that yields no key (no author, title or year letters) is
      // passed over like a note rather than ending the whole pull.
      ++t.skipped;
      continue;
    }
    if (key->kind == CitekeyOutcome::Kind::Existing) {
      ++t.deduplicated;
      continue;
    }
    const auto now = clock.now();
    Entry entry;
    entry.key = key->key;
    entry.audit_status = AuditStatus::pending_doi;
    entry.created_at = now;
    entry.updated_at = now;
    entry.metadata = std::move(*metadata);
    entry.provenance = Provenance{DiscoveredBy::zotero, now, MetadataSource::zotero};
    entry.zotero.sync_enabled = true;
    entry.zotero.item_key = item.key;
    if (auto w = write_entry(library, entry); !w) return tl::unexpected(std::move(w.error()));
    run.remember(entry);
    ++t.imported;
  }
  return t;
}

CiteResult<ZoteroLibraryImport> import_zotero_library(const std::filesystem::path& library,
                                                      const zotero::ZoteroClient& client,
                                                      const time::Clock& clock) {
  auto pulled = zotero::pull_zotero_items(client, std::nullopt);
  if (!pulled) return tl::unexpected(std::move(pulled.error()));
  auto totals = import_zotero_items(library, pulled->items, clock);
  if (!totals) return tl::unexpected(std::move(totals.error()));
  return ZoteroLibraryImport{pulled->items.size(), pulled->library_version, *totals};
}

}  // namespace tamrow::cite::ingest
