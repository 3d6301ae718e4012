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

// What one item comes to against the library.
struct ItemFiling {
  enum class Kind { not_citable, held, no_key, new_entry };
  Kind kind = Kind::not_citable;
  std::optional<Entry> entry;     // new_entry: the entry to save
  std::optional<CiteError> why;   // no_key: the key generator's refusal
};

// Files nothing: tells whether the item is citable, already held (by DOI or
// ISBN, else by title, authors and year) or new, and builds the new entry.
// Fails only when the library cannot be read.
CiteResult<ItemFiling> file_item(IdentityMap& run, const zotero::ZoteroItem& item, const time::Clock& clock) {
  auto metadata = zotero::zotero_item_metadata(item);
  if (!metadata) return ItemFiling{};
  fill_zotero_publication_fields(item, *metadata);
  auto held = find_entry_holding(run, *metadata, std::nullopt);
  if (!held) return tl::unexpected(std::move(held.error()));
  if (*held) return ItemFiling{ItemFiling::Kind::held, std::nullopt, std::nullopt};
  auto key = generate_citekey(run, citekey_seed(*metadata), metadata->doi, metadata->isbn, std::nullopt);
  if (!key) return ItemFiling{ItemFiling::Kind::no_key, std::nullopt, std::move(key.error())};
  if (key->kind == CitekeyOutcome::Kind::Existing) return ItemFiling{ItemFiling::Kind::held, std::nullopt, std::nullopt};
  Entry entry = new_entry(key->key, std::move(*metadata), AuditStatus::pending_doi, DiscoveredBy::zotero,
                          MetadataSource::zotero, clock.now());
  entry.zotero.sync_enabled = true;
  entry.zotero.item_key = item.key;
  // The item's version as pulled is the precondition a later push sends,
  // so the entry can be pushed back without overwriting newer edits.
  if (item.version > 0) entry.zotero.last_pushed_version = item.version;
  return ItemFiling{ItemFiling::Kind::new_entry, std::move(entry), std::nullopt};
}

CiteResult<ZoteroImportTotals> import_items(IdentityMap& run, const std::vector<zotero::ZoteroItem>& items,
                                            const time::Clock& clock) {
  if (auto l = run.load(); !l) return tl::unexpected(std::move(l.error()));
  ZoteroImportTotals t;
  std::vector<fs::BatchFile> files;
  for (const auto& item : items) {
    auto filing = file_item(run, item, clock);
    if (!filing) return tl::unexpected(std::move(filing.error()));
    switch (filing->kind) {
      case ItemFiling::Kind::not_citable:
      // A work that yields no key (no author, title or year letters) is
      // passed over like a note rather than ending the whole pull.
      case ItemFiling::Kind::no_key: ++t.skipped; continue;
      case ItemFiling::Kind::held: ++t.deduplicated; continue;
      case ItemFiling::Kind::new_entry: break;
    }
    auto file = entry_batch_file(run.library(), *filing->entry);
    if (!file) return tl::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
    run.remember(*filing->entry);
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

CiteResult<IncrementalSyncReport> import_zotero_changes(LibraryHandle& library, const zotero::ZoteroPull& pull,
                                                       std::optional<std::uint64_t> since,
                                                       const time::Clock& clock) {
  IncrementalSyncReport report;
  // Most passes of a poll find nothing changed: nothing to compare or file.
  if (pull.items.empty()) {
    report.version = pull.library_version;
    return report;
  }
  // Known from the index, brought up to date first (it reads only the entry
  // files written since), so no item's check reads every entry file.
  if (auto synced = library.reindex(); !synced) return tl::unexpected(std::move(synced.error()));
  auto index = library.index();
  if (!index) return tl::unexpected(std::move(index.error()));
  IdentityMap run(library.root());
  if (auto l = run.load_from_index(**index); !l) return tl::unexpected(std::move(l.error()));

  std::vector<fs::BatchFile> files;
  std::vector<std::string> file_items;  // the Zotero key of each file
  for (const auto& item : pull.items) {
    auto filing = file_item(run, item, clock);
    std::optional<std::string> failure;
    if (!filing) {
      failure = filing.error().message();
    } else if (filing->kind == ItemFiling::Kind::no_key) {
      failure = filing->why->message();
    } else if (filing->kind == ItemFiling::Kind::not_citable) {
      ++report.skipped;
      continue;
    } else if (filing->kind == ItemFiling::Kind::held) {
      ++report.existing;
      continue;
    } else if (auto file = entry_batch_file(run.library(), *filing->entry); !file) {
      failure = file.error().message();
    } else {
      files.push_back(std::move(*file));
      file_items.push_back(item.key);
      run.remember(*filing->entry);
      continue;
    }
    ++report.skipped;
    report.failed.push_back({item.key, std::move(*failure)});
  }
  const fs::BatchWriteResult saved = fs::write_files_atomic(files);
  report.imported = saved.replaced;
  if (!saved.status) {
    // The files from the one that failed on were not written: those items
    // are tried again by the next pass.
    const std::string why = CiteError::io(saved.status.error()).message();
    for (std::size_t i = saved.replaced; i < file_items.size(); ++i) {
      ++report.skipped;
      report.failed.push_back({file_items[i], why});
    }
  }
  if (saved.replaced > 0) {
    if (auto synced = library.reindex(); !synced) return tl::unexpected(std::move(synced.error()));
  }
  report.version = report.failed.empty() ? pull.library_version : since.value_or(0);
  return report;
}

}  // namespace tamrow::cite::ingest
