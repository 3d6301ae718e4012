/*
 * Finds entries that hold nothing to recover a work from, and deletes them with their index rows.
 * The scan and the deletion judge by the same test, and the deletion applies it to a fresh read,
 * so a key list from an earlier scan can be passed in. Entry files go first, then the rows of the
 * removed keys alone.
 */
#include "cite/upkeep/upkeep.hpp"

#include "base/text.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"

namespace tamrow::cite {

namespace {

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Deletes the index rows of the removed entries. Rows only: a damaged entry
// elsewhere in the library must not stop the index from losing these.
CiteStatus delete_index_rows(const std::filesystem::path& library, const std::vector<std::string>& keys) {
  auto index = Index::open(library);
  if (!index) return cite_fail(std::move(index.error()));
  auto del = index->db().prepare("DELETE FROM entries WHERE key = ?1");
  if (!del) return cite_fail(cite_error::Sqlite{std::move(del.error())});
  for (const auto& key : keys) {
    // One prepared statement serves every key; SQLite refuses a new binding on a stepped statement
    // until it is reset.
    del->reset();
    if (auto r = del->bind_text(1, key); !r) return cite_fail(cite_error::Sqlite{std::move(r.error())});
    if (auto r = del->step(); !r) return cite_fail(cite_error::Sqlite{std::move(r.error())});
  }
  return {};
}

}  // namespace

bool is_stub_entry(const Entry& e) {
  const Metadata& m = e.metadata;
  if (!text::trim(m.title).empty()) return false;
  for (const auto& a : m.authors)
    if (!text::trim(a).empty()) return false;
  if (m.year) return false;
  if (e.pdf.present || !e.supplements.empty()) return false;
  if (!blank(m.doi) || !blank(m.isbn) || !blank(m.issn) || !blank(m.arxiv_id) || !blank(m.url) || !blank(m.eid))
    return false;
  // These two count by being set at all; blank content is not looked for.
  if (m.record_ident || m.locator) return false;
  return true;
}

CiteResult<StubScan> find_stub_entries(const std::filesystem::path& library) {
  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));
  StubScan scan;
  for (const auto& key : *keys) {
    auto e = load_entry(library, key);
    if (!e) {
      scan.unreadable.push_back({key, std::move(e.error())});
      continue;
    }
    if (is_stub_entry(*e)) scan.stubs.push_back(key);
  }
  return scan;
}

CiteResult<std::vector<std::string>> prune_stub_entries(const std::filesystem::path& library,
                                                        const std::vector<std::string>& keys) {
  std::vector<std::string> removed;
  std::optional<CiteError> failure;
  for (const auto& key : keys) {
    // Read again: the list may be older than the file.
    auto e = load_entry(library, key);
    if (!e || !is_stub_entry(*e)) continue;
    if (auto r = remove_entry_file(library, key); !r) {
      failure = std::move(r.error());
      // Leave the loop but not the function: the keys already in removed must still lose their
      // index rows.
      break;
    }
    removed.push_back(key);
  }
  if (!removed.empty()) {
    // A deletion error outranks an index error, which is kept only when no failure is held yet.
    if (auto r = delete_index_rows(library, removed); !r && !failure) failure = std::move(r.error());
  }
  if (failure) return cite_fail(std::move(*failure));
  return removed;
}

}  // namespace tamrow::cite
