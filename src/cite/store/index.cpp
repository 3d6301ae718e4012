#include "cite/store/index.hpp"

#include "cite/library/entry_store.hpp"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tamrow::cite {

namespace {

// Every statement can run on every open: an existing table is never altered.
constexpr std::string_view kSchemaV0002 = R"sql(
-- The library is canonical via entries/<key>.toml on disk. This SQLite index
-- is a regenerable cache for fast lookup: if it is corrupted, the TOML tree
-- remains the source of truth and `cite reindex` rebuilds it
-- deterministically.
CREATE TABLE IF NOT EXISTS entries (
    key            TEXT PRIMARY KEY,
    schema_version INTEGER NOT NULL,
    title          TEXT NOT NULL,
    year           INTEGER,
    doi            TEXT,
    isbn           TEXT,
    arxiv_id       TEXT,
    audit_status   TEXT NOT NULL,
    updated_at     TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_entries_doi ON entries(doi) WHERE doi IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_isbn ON entries(isbn) WHERE isbn IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_entries_title ON entries(title);

CREATE TABLE IF NOT EXISTS audits (
    key            TEXT NOT NULL REFERENCES entries(key),
    seq            INTEGER NOT NULL,
    at             TEXT NOT NULL,
    by             TEXT NOT NULL,
    fields_matched TEXT NOT NULL,
    fields_changed TEXT NOT NULL,
    audit_hash     TEXT NOT NULL,
    PRIMARY KEY (key, seq)
);

CREATE TABLE IF NOT EXISTS zotero_sync (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    last_version   TEXT,
    last_pulled_at TEXT
);
)sql";

// Structured arXiv version model. Not idempotent by itself: Index::open
// runs it only when the column is missing.
constexpr std::string_view kMigrationV0003 =
    "ALTER TABLE entries ADD COLUMN arxiv_version INTEGER;";

constexpr std::string_view kCountArxivVersion =
    "SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'arxiv_version'";

constexpr std::string_view kSelectKeys = "SELECT key FROM entries ORDER BY key";
constexpr std::string_view kDeleteKey = "DELETE FROM entries WHERE key = ?1";
constexpr std::string_view kUpsert =
    "INSERT INTO entries (key, schema_version, title, year, doi, isbn, arxiv_id, arxiv_version, "
    "audit_status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
    "title = excluded.title, year = excluded.year, doi = excluded.doi, isbn = excluded.isbn, "
    "arxiv_id = excluded.arxiv_id, arxiv_version = excluded.arxiv_version, "
    "audit_status = excluded.audit_status, updated_at = excluded.updated_at";

tl::unexpected<CiteError> sql_fail(sqlite::SqliteError e) {
  return cite_fail(cite_error::Sqlite{std::move(e)});
}

sqlite::SqlStatus bind_opt_text(sqlite::Stmt& st, int index, const std::optional<std::string>& v) {
  return v ? st.bind_text(index, *v) : st.bind_null(index);
}

sqlite::SqlStatus bind_opt_u32(sqlite::Stmt& st, int index, const std::optional<std::uint32_t>& v) {
  return v ? st.bind_int64(index, *v) : st.bind_null(index);
}

// Binds and runs the upsert prepared once for the whole run.
sqlite::SqlStatus upsert(sqlite::Stmt* st, const Entry& e) {
  st->reset();
  const Metadata& m = e.metadata;
  // The status in its JSON string form, quotes included.
  const std::string status = "\"" + std::string(name_of(e.audit_status)) + "\"";
  const std::string updated =
      time::format_rfc3339(e.updated_at, time::Fraction::Auto, time::Zone::PlusZero);
  for (auto r : {st->bind_text(1, e.key), st->bind_int64(2, e.schema_version),
                 st->bind_text(3, m.title), bind_opt_u32(*st, 4, m.year),
                 bind_opt_text(*st, 5, m.doi), bind_opt_text(*st, 6, m.isbn),
                 bind_opt_text(*st, 7, m.arxiv_id), bind_opt_u32(*st, 8, m.arxiv_version),
                 st->bind_text(9, status), st->bind_text(10, updated)})
    if (!r) return r;
  auto done = st->step();
  if (!done) return tl::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

CiteResult<Index> Index::open(const std::filesystem::path& library) {
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
  if (!db) return sql_fail(std::move(db.error()));
  if (auto r = db->busy_timeout(5000); !r) return sql_fail(std::move(r.error()));
  if (auto r = db->exec(kSchemaV0002); !r) return sql_fail(std::move(r.error()));

  bool has_column = false;
  {
    // Finalised before the ALTER below, which needs the table unlocked.
    auto count = db->prepare(kCountArxivVersion);
    if (!count) return sql_fail(std::move(count.error()));
    auto row = count->step();
    if (!row) return sql_fail(std::move(row.error()));
    if (*row != sqlite::StepResult::Row || count->column_type(0) != sqlite::ColumnType::Integer)
      return sql_fail({SQLITE_MISMATCH, SQLITE_MISMATCH, "column count query gave no count"});
    has_column = count->column_int64(0) != 0;
  }
  if (!has_column)
    if (auto r = db->exec(kMigrationV0003); !r) return sql_fail(std::move(r.error()));
  return Index(std::move(*db));
}

CiteStatus reindex_library(const std::filesystem::path& library) {
  auto index = Index::open(library);
  if (!index) return cite_fail(std::move(index.error()));
  return reindex_library(*index, library);
}

CiteStatus reindex_library(Index& index, const std::filesystem::path& library) {
  sqlite::Db& db = index.db();

  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));
  const std::unordered_set<std::string> file_keys(keys->begin(), keys->end());

  // One transaction for the whole run: one sync instead of one per row.
  auto tx = sqlite::Transaction::begin(db, sqlite::TxKind::Immediate);
  if (!tx) return sql_fail(std::move(tx.error()));

  std::vector<std::string> indexed;
  {
    auto st = db.prepare(kSelectKeys);
    if (!st) return sql_fail(std::move(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return sql_fail(std::move(r.error()));
      if (*r == sqlite::StepResult::Done) break;
      if (st->column_type(0) != sqlite::ColumnType::Text)
        return sql_fail({SQLITE_MISMATCH, SQLITE_MISMATCH,
                         "entries.key holds a value that is not text"});
      indexed.push_back(st->column_text(0));
    }
  }

  {
    auto del = db.prepare(kDeleteKey);
    if (!del) return sql_fail(std::move(del.error()));
    for (const auto& key : indexed) {
      if (file_keys.contains(key)) continue;
      del->reset();
      if (auto r = del->bind_text(1, key); !r) return sql_fail(std::move(r.error()));
      if (auto r = del->step(); !r) return sql_fail(std::move(r.error()));
    }
  }

  auto up = db.prepare(kUpsert);
  if (!up) return sql_fail(std::move(up.error()));

  // The listing's order, so that a run that stops at a damaged file stops at
  // the same place every time.
  auto loaded = load_entries(library, *keys);
  for (auto& entry : loaded) {
    if (!entry) {
      // The rows before the damaged file stay, as they would row by row.
      if (auto c = tx->commit(); !c) return sql_fail(std::move(c.error()));
      return cite_fail(std::move(entry.error()));
    }
    if (auto r = upsert(&*up, *entry); !r) return sql_fail(std::move(r.error()));
  }
  if (auto c = tx->commit(); !c) return sql_fail(std::move(c.error()));
  return {};
}

}  // namespace tamrow::cite
