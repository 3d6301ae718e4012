#include "cite/ingest/zotero_import.hpp"

#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"
#include "cite/store/identity.hpp"
#include "cite/zotero/zotero_items.hpp"

#include <utility>

namespace tamrow::cite::ingest {

namespace {

// The item's own text field `name` from its `data`, when non-blank.
std::optional<std::string> data_text(const zotero::ZoteroItem& item, const char* name) {
  if (!item.data.is_object()) return std::nullopt;
  const auto it = item.data.find(name);
  if (it == item.data.end() || !it->is_string()) return std::nullopt;
  const std::string& v = it->get_ref<const std::string&>();
  if (text::trim(v).empty()) return std::nullopt;
  return std::string(text::trim(v));
}

}  // namespace

void fill_zotero_publication_fields(const zotero::ZoteroItem& item, Metadata& m) {
  if (!m.volume) m.volume = data_text(item, "volume");
  if (!m.pages) m.pages = data_text(item, "pages");
  if (!m.publisher) m.publisher = data_text(item, "publisher");
}

namespace {

CiteResult<ZoteroImportTotals> import_items(IdentityMap& run, const std::vector<zotero::ZoteroItem>& items,
                                            const time::Clock& clock) {
  if (auto l = run.load(); !l) return tl::unexpected(std::move(l.error()));
  ZoteroImportTotals t;
  std::vector<fs::BatchFile> files;
  for (const auto& item : items) {
    auto metadata = zotero::zotero_item_metadata(item);
    if (!metadata) {
      ++t.skipped;
      continue;
    }
    fill_zotero_publication_fields(item, *metadata);
    // A work the library holds (by DOI or ISBN, else by title, authors and
    // year) is not filed a second time.
    auto held = find_entry_holding(run, *metadata, std::nullopt);
    if (!held) return tl::unexpected(std::move(held.error()));
    if (*held) {
      ++t.deduplicated;
      continue;
    }
    auto key = generate_citekey(run, citekey_seed(*metadata), metadata->doi, metadata->isbn, std::nullopt);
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
    Entry entry = new_entry(key->key, std::move(*metadata), AuditStatus::pending_doi, DiscoveredBy::zotero,
                            MetadataSource::zotero, clock.now());
    entry.zotero.sync_enabled = true;
    entry.zotero.item_key = item.key;
    // The item's version as pulled is the precondition a later push sends,
    // so the entry can be pushed back without overwriting newer edits.
    if (item.version > 0) entry.zotero.last_pushed_version = item.version;
    auto file = entry_batch_file(run.library(), entry);
    if (!file) return tl::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
    run.remember(entry);
  }
  const fs::BatchWriteResult saved = fs::write_files_atomic(files);
  t.imported = saved.replaced;
  if (!saved.status) return cite_fail(CiteError::io(saved.status.error()));
  return t;
}

CiteResult<ZoteroLibraryImport> import_library(IdentityMap& run, const zotero::ZoteroClient& client,
                                               const time::Clock& clock) {
  auto pulled = zotero::pull_zotero_items(client, std::nullopt);
  if (!pulled) return tl::unexpected(std::move(pulled.error()));
  auto totals = import_items(run, pulled->items, clock);
  if (!totals) return tl::unexpected(std::move(totals.error()));
  return ZoteroLibraryImport{pulled->items.size(), pulled->library_version, *totals};
}

}  // namespace

CiteResult<ZoteroImportTotals> import_zotero_items(LibraryHandle& library,
                                                   const std::vector<zotero::ZoteroItem>& items,
                                                   const time::Clock& clock) {
  auto identities = library.identities();
  if (!identities) return tl::unexpected(std::move(identities.error()));
  return import_items(**identities, items, clock);
}

CiteResult<ZoteroLibraryImport> import_zotero_library(LibraryHandle& library,
                                                      const zotero::ZoteroClient& client,
                                                      const time::Clock& clock) {
  auto identities = library.identities();
  if (!identities) return tl::unexpected(std::move(identities.error()));
  return import_library(**identities, client, clock);
}

CiteResult<ZoteroLibraryImport> import_zotero_library(const std::filesystem::path& library,
                                                      const zotero::ZoteroClient& client,
                                                      const time::Clock& clock) {
  IdentityMap run(library);
  return import_library(run, client, clock);
}

}  // namespace tamrow::cite::ingest
