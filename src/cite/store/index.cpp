#include "cite/store/index.hpp"

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "cite/ingest/bibname.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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

// Columns added after the first schema, in order; each is added when an
// older index lacks it (ALTER TABLE is not idempotent by itself). The last
// four let list and status answer from the index, and tell which rows are
// older than their entry file.
struct AddedColumn {
  std::string_view name;
  std::string_view sql;
  // Filled from the entry file: rows made before the column was added are
  // read again (kRefillRows).
  bool refill = false;
};
constexpr AddedColumn kAddedColumns[] = {
    // Structured arXiv version model.
    {"arxiv_version", "ALTER TABLE entries ADD COLUMN arxiv_version INTEGER;"},
    // The authors as a JSON array of strings.
    {"authors", "ALTER TABLE entries ADD COLUMN authors TEXT;"},
    {"pdf_present", "ALTER TABLE entries ADD COLUMN pdf_present INTEGER;"},
    {"pdf_path", "ALTER TABLE entries ADD COLUMN pdf_path TEXT;"},
    // The entry file the row was read from: "inode:size:mtime_ns:ctime_ns".
    {"file_stamp", "ALTER TABLE entries ADD COLUMN file_stamp TEXT;"},
    // The forms the duplicate check knows the entry by (identity_record).
    {"identity", "ALTER TABLE entries ADD COLUMN identity TEXT;"},
    // The web address, which `cite add` of one looks a work up by.
    {"url", "ALTER TABLE entries ADD COLUMN url TEXT;", true},
    // The title as a reader sees it (decode_latex_text), which `cite list`
    // shows; then the title and the names as searches match them
    // (search_fold of the decoded text; the names one to a line), so a
    // search for "Turkmen" finds `T{\"u}rkmen` without reading an entry.
    {"title_text", "ALTER TABLE entries ADD COLUMN title_text TEXT;", true},
    {"title_fold", "ALTER TABLE entries ADD COLUMN title_fold TEXT;", true},
    {"authors_fold", "ALTER TABLE entries ADD COLUMN authors_fold TEXT;", true},
    // The key of the .bib record the entry was imported from ("" for an
    // entry that came from none), by which a paper imported with `cite init
    // --from` cites it.
    {"bib_key", "ALTER TABLE entries ADD COLUMN bib_key TEXT;", true},
};

// What `cite add` looks a work up by besides its DOI (which the forms
// answer): the rows holding an arXiv identifier or a web address.
// Beside them, the columns `cite list` and `cite status` print or count, in
// key order: a listing reads this index alone, a tenth of the table's pages
// (a row also holds the identity forms, the names and the search forms).
constexpr std::string_view kLookupIndexes =
    "CREATE INDEX IF NOT EXISTS idx_entries_arxiv ON entries(arxiv_id) WHERE arxiv_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_entries_url ON entries(url) WHERE url IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_entries_listing ON entries(key, year, title_text, audit_status, pdf_present, "
    "pdf_path);"
    "CREATE INDEX IF NOT EXISTS idx_entries_bib_key ON entries(bib_key, key) WHERE bib_key IS NOT '';"
    // What a reindex compares with the entry files, so it reads neither
    // the table nor its rows one seek each: every row's stamp in key
    // order, and the rows that lack a column filled from the file (none but
    // those an older program wrote), which it reads again.
    "CREATE INDEX IF NOT EXISTS idx_entries_stamps ON entries(key, file_stamp);"
    "CREATE INDEX IF NOT EXISTS idx_entries_unfilled ON entries(key) WHERE identity IS NULL OR title_fold IS NULL OR "
    "authors_fold IS NULL OR bib_key IS NULL;";
// Rows made before a column was added hold nothing in it: each is read
// again by the next reindex, which no recorded directory stamp may skip.
constexpr std::string_view kRefillRows =
    "UPDATE entries SET file_stamp = NULL;"
    "DELETE FROM library_state WHERE name = 'entries_dir';";

// The forms of each entry (identity_form_rows), which a filing command looks
// its work up in instead of reading every entry. An index made before it
// had them gets the table empty and forgets its rows' stamps, so the next
// reindex reads every entry file once and fills it.
// Beside it, `library_state` keeps the stamp of the entry directory as the
// last reindex of every file found it ("entries_dir").
constexpr std::string_view kFormsTable =
    "CREATE TABLE entry_forms (kind INTEGER NOT NULL, form BLOB NOT NULL, key TEXT NOT NULL, "
    "PRIMARY KEY (kind, form, key)) WITHOUT ROWID;"
    "CREATE INDEX idx_entry_forms_key ON entry_forms(key);"
    "CREATE TABLE IF NOT EXISTS library_state (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "UPDATE entries SET file_stamp = NULL;";
constexpr std::string_view kSelectDirStamp = "SELECT value FROM library_state WHERE name = 'entries_dir'";
constexpr std::string_view kSetDirStamp =
    "INSERT INTO library_state (name, value) VALUES ('entries_dir', ?1) "
    "ON CONFLICT(name) DO UPDATE SET value = excluded.value";
constexpr std::string_view kClearDirStamp = "DELETE FROM library_state WHERE name = 'entries_dir'";

// A row without an identity record, search forms or its record's key
// (written before rows kept them, or by an older program since) counts as
// unstamped, so the next reindex reads its file once and fills it in.
// Each through its index alone (idx_entries_stamps, idx_entries_unfilled).
constexpr std::string_view kSelectStamps = "SELECT key, file_stamp FROM entries ORDER BY key";
constexpr std::string_view kSelectUnfilled =
    "SELECT key FROM entries WHERE identity IS NULL OR title_fold IS NULL OR authors_fold IS NULL OR bib_key IS NULL";
constexpr std::string_view kSelectRows =
    "SELECT key, title, year, authors, audit_status, pdf_present, pdf_path FROM entries ORDER BY key";
// Columns the listing index holds, so neither reads the table.
constexpr std::string_view kSelectArtefacts =
    "SELECT key, audit_status, pdf_present, pdf_path FROM entries ORDER BY key";
constexpr std::string_view kSelectListing = "SELECT key, year, title_text FROM entries ORDER BY key";
// The title of a row without its reader's form, made by an older program.
constexpr std::string_view kSelectTitle = "SELECT title FROM entries WHERE key = ?1";
// Through idx_entries_bib_key alone: in order of the record's key, then the
// entry's, the rows that hold none (NULL) first.
constexpr std::string_view kSelectBibKeys =
    "SELECT bib_key, key FROM entries WHERE bib_key IS NOT '' ORDER BY bib_key, key";
constexpr std::string_view kCountRows = "SELECT count(*) FROM entries";
constexpr std::string_view kDeleteKey = "DELETE FROM entries WHERE key = ?1";
constexpr std::string_view kSetFileStamp = "UPDATE entries SET file_stamp = ?2 WHERE key = ?1";
constexpr std::string_view kDeleteForms = "DELETE FROM entry_forms WHERE key = ?1";
constexpr std::string_view kInsertForm = "INSERT OR IGNORE INTO entry_forms (kind, form, key) VALUES (?1, ?2, ?3)";
constexpr std::string_view kUpsert =
    "INSERT INTO entries (key, schema_version, title, year, doi, isbn, arxiv_id, arxiv_version, "
    "audit_status, updated_at, authors, pdf_present, pdf_path, file_stamp, identity, url, "
    "title_text, title_fold, authors_fold, bib_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
    "ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
    "title = excluded.title, year = excluded.year, doi = excluded.doi, isbn = excluded.isbn, "
    "arxiv_id = excluded.arxiv_id, arxiv_version = excluded.arxiv_version, "
    "audit_status = excluded.audit_status, updated_at = excluded.updated_at, "
    "authors = excluded.authors, pdf_present = excluded.pdf_present, pdf_path = excluded.pdf_path, "
    "file_stamp = excluded.file_stamp, identity = excluded.identity, url = excluded.url, "
    "title_text = excluded.title_text, title_fold = excluded.title_fold, authors_fold = excluded.authors_fold, "
    "bib_key = excluded.bib_key";

tl::unexpected<CiteError> sql_fail(sqlite::SqliteError e) {
  return cite_fail(cite_error::Sqlite{std::move(e)});
}

sqlite::SqlStatus bind_opt_text(sqlite::Stmt& st, int index, const std::optional<std::string>& v) {
  return v ? st.bind_text(index, *v) : st.bind_null(index);
}

sqlite::SqlStatus bind_opt_u32(sqlite::Stmt& st, int index, const std::optional<std::uint32_t>& v) {
  return v ? st.bind_int64(index, *v) : st.bind_null(index);
}

// The names as searches match them: each decoded (a name braced whole is
// kept as written) and folded, one to a line, so a search, which holds no
// line break, never matches across two names.
std::string authors_search_form(const std::vector<std::string>& authors) {
  std::string out;
  for (const auto& a : authors) {
    if (!out.empty()) out += '\n';
    out += text::search_fold(decode_latex_name(a));
  }
  return out;
}

std::string authors_json(const std::vector<std::string>& authors) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& a : authors) w.string(a);
  w.end_array();
  return out;
}

// What identifies one version of an entry file: a rewrite through a
// temporary and a rename brings a new inode, an edit in place a new change
// time (which no program can set back).
struct FileStamp {
  std::string text;
  // False when the file changed so shortly before this run began that a
  // later write could fall in the same tick of the file system's clock and
  // leave the same stamp; such a row gets no stamp and is read again by the
  // next run.
  bool settled = false;
};

// The file system's clock ticks at most this coarsely (a jiffy is 1-10 ms).
constexpr std::int64_t kStampTickMarginNs = 100'000'000;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t realtime_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// Whether a stamp of file_stamp_text shows a file last changed before
// `settled_before`; one that does not read as a stamp has not settled.
bool stamp_settled_before(std::string_view stamp, std::int64_t settled_before) {
  // "inode:size:mtime_s.ns:ctime_s.ns", as file_stamp_text writes it.
  std::string_view parts[4];
  for (std::string_view& part : parts) {
    const auto colon = stamp.find(':');
    part = stamp.substr(0, colon);
    stamp = colon == std::string_view::npos ? std::string_view() : stamp.substr(colon + 1);
  }
  if (!stamp.empty()) return false;
  auto ns_in = [](std::string_view t) -> std::optional<std::int64_t> {
    const auto dot = t.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::int64_t sec = 0, nsec = 0;
    const auto s = std::from_chars(t.data(), t.data() + dot, sec);
    const auto n = std::from_chars(t.data() + dot + 1, t.data() + t.size(), nsec);
    if (s.ec != std::errc() || s.ptr != t.data() + dot || n.ec != std::errc() || n.ptr != t.data() + t.size())
      return std::nullopt;
    return sec * 1'000'000'000 + nsec;
  };
  const auto mtime = ns_in(parts[2]);
  const auto ctime = ns_in(parts[3]);
  return mtime && ctime && *mtime < settled_before && *ctime < settled_before;
}

// The entry directory, which the stamps of its files are read through; not
// valid (errno set) when it cannot be opened.
fs::UniqueFd open_entries_dir(const std::filesystem::path& library) {
  return fs::UniqueFd(::open((library / "entries").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string file_stamp_text(const struct stat& st) {
  return fmt::format("{}:{}:{}.{:09}:{}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The stamp of the entry file of `key`, or nothing when it has no status
// (the load that follows says why). `entries` is the entry directory, open,
// so a library of many thousand entries is not walked from the root once
// per file; `key` is a name the listing of that directory gave.
std::optional<FileStamp> entry_file_stamp(int entries, const std::string& key, std::int64_t run_began_ns) {
  const std::string name = key + ".toml";
  struct stat st {};
  if (::fstatat(entries, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileStamp out;
  out.text = file_stamp_text(st);
  out.settled = ns_of(st.st_ctim) < run_began_ns - kStampTickMarginNs &&
                ns_of(st.st_mtim) < run_began_ns - kStampTickMarginNs;
  return out;
}

std::string dir_stamp_text(const struct stat& st) {
  return fmt::format("{}:{}.{:09}:{}.{:09}", st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

// The stamp of the entry directory that a reindex beginning at
// `run_began_ns` may record: a later change could fall in the same tick of
// the clock and keep it, so a stamp that recent is none.
std::optional<std::string> settled_dir_stamp(const std::filesystem::path& library, std::int64_t run_began_ns) {
  auto st = fs::lstat_of(library / "entries");
  if (!st) return std::nullopt;
  if (ns_of(st->st_ctim) >= run_began_ns - kStampTickMarginNs || ns_of(st->st_mtim) >= run_began_ns - kStampTickMarginNs)
    return std::nullopt;
  return dir_stamp_text(*st);
}

sqlite::SqlRes<std::optional<std::string>> stored_dir_stamp(sqlite::Db& db) {
  auto st = db.prepare(kSelectDirStamp);
  if (!st) return tl::unexpected(std::move(st.error()));
  auto r = st->step();
  if (!r) return tl::unexpected(std::move(r.error()));
  if (*r == sqlite::StepResult::Done || st->column_type(0) != sqlite::ColumnType::Text)
    return std::optional<std::string>();
  return std::optional<std::string>(st->column_text(0));
}

// Records the stamp the directory had when a reindex of every file began,
// or forgets it when there was none to trust.
sqlite::SqlStatus record_dir_stamp(sqlite::Db& db, const std::optional<std::string>& stamp) {
  if (!stamp) return db.exec(kClearDirStamp);
  auto st = db.prepare(kSetDirStamp);
  if (!st) return tl::unexpected(std::move(st.error()));
  if (auto r = st->bind_text(1, *stamp); !r) return r;
  auto done = st->step();
  if (!done) return tl::unexpected(std::move(done.error()));
  return {};
}

// The statements a reindex runs per row, prepared once for the whole run.
struct RowStatements {
  sqlite::Stmt upsert;
  sqlite::Stmt delete_row;
  sqlite::Stmt delete_forms;
  sqlite::Stmt insert_form;
};

sqlite::SqlRes<RowStatements> prepare_row_statements(sqlite::Db& db) {
  auto up = db.prepare(kUpsert);
  if (!up) return tl::unexpected(std::move(up.error()));
  auto del = db.prepare(kDeleteKey);
  if (!del) return tl::unexpected(std::move(del.error()));
  auto del_forms = db.prepare(kDeleteForms);
  if (!del_forms) return tl::unexpected(std::move(del_forms.error()));
  auto ins = db.prepare(kInsertForm);
  if (!ins) return tl::unexpected(std::move(ins.error()));
  return RowStatements{std::move(*up), std::move(*del), std::move(*del_forms), std::move(*ins)};
}

sqlite::SqlStatus run_keyed(sqlite::Stmt& st, std::string_view key) {
  st.reset();
  if (auto r = st.bind_text(1, key); !r) return r;
  auto done = st.step();
  if (!done) return tl::unexpected(std::move(done.error()));
  return {};
}

// Removes a row and the forms it is looked up by.
sqlite::SqlStatus remove_row(RowStatements& st, std::string_view key) {
  if (auto r = run_keyed(st.delete_forms, key); !r) return r;
  return run_keyed(st.delete_row, key);
}

// What a row holds beyond the entry's own fields: the texts worked out from
// them, which cost more than the row's write (decoded and folded titles and
// names, the identity forms), so a batch of rows can have them worked out
// side by side before they are written one by one.
struct RowValues {
  std::string status;  // in its JSON string form, quotes included
  std::string updated;
  std::string authors;
  std::optional<std::string> pdf_path;
  std::string title_text;
  std::string title_fold;
  std::string authors_fold;
  IdentityIndexValues identity;
};

RowValues row_values(const Entry& e) {
  const Metadata& m = e.metadata;
  RowValues v;
  v.status = "\"" + std::string(name_of(e.audit_status)) + "\"";
  v.updated = time::format_rfc3339(e.updated_at, time::Fraction::Auto, time::Zone::PlusZero);
  v.authors = authors_json(m.authors);
  if (e.pdf.path) v.pdf_path = e.pdf.path->string();
  v.title_text = decode_latex_text(m.title);
  v.title_fold = text::search_fold(v.title_text);
  v.authors_fold = authors_search_form(m.authors);
  v.identity = identity_index_values(e);
  return v;
}

// Binds and runs the upsert, then replaces the row's forms.
sqlite::SqlStatus upsert(RowStatements& rows, const Entry& e, const RowValues& v,
                         const std::optional<std::string>& stamp) {
  sqlite::Stmt* st = &rows.upsert;
  st->reset();
  const Metadata& m = e.metadata;
  for (auto r : {st->bind_text(1, e.key), st->bind_int64(2, e.schema_version),
                 st->bind_text(3, m.title), bind_opt_u32(*st, 4, m.year),
                 bind_opt_text(*st, 5, m.doi), bind_opt_text(*st, 6, m.isbn),
                 bind_opt_text(*st, 7, m.arxiv_id), bind_opt_u32(*st, 8, m.arxiv_version),
                 st->bind_text(9, v.status), st->bind_text(10, v.updated), st->bind_text(11, v.authors),
                 st->bind_int64(12, e.pdf.present ? 1 : 0), bind_opt_text(*st, 13, v.pdf_path),
                 bind_opt_text(*st, 14, stamp), st->bind_text(15, v.identity.record), bind_opt_text(*st, 16, m.url),
                 st->bind_text(17, v.title_text), st->bind_text(18, v.title_fold), st->bind_text(19, v.authors_fold),
                 st->bind_text(20, m.bib ? std::string_view(m.bib->key) : std::string_view(""))})
    if (!r) return r;
  auto done = st->step();
  if (!done) return tl::unexpected(std::move(done.error()));
  if (auto r = run_keyed(rows.delete_forms, e.key); !r) return r;
  for (const IdentityFormRow& form : v.identity.rows) {
    sqlite::Stmt& ins = rows.insert_form;
    ins.reset();
    for (auto r : {ins.bind_int64(1, form.kind), ins.bind_blob(2, form.digest), ins.bind_text(3, e.key)})
      if (!r) return r;
    if (auto step = ins.step(); !step) return tl::unexpected(std::move(step.error()));
  }
  return {};
}

sqlite::SqlStatus upsert(RowStatements& rows, const Entry& e, const std::optional<std::string>& stamp) {
  return upsert(rows, e, row_values(e), stamp);
}

// Reads the entry files of `keys` and writes each one's row, with the stamp
// its file had before it was read (`stamps`, beside the keys). A file that
// does not load loses its row and is named in the report: the index answers
// only with entries that read, and the file, without a row, is read again
// next time. Read a slice at a time, so a library of many thousand new
// entries is never in memory whole.
sqlite::SqlStatus read_rows(RowStatements& rows, const std::filesystem::path& library,
                            const std::vector<std::string>& keys, const std::vector<std::optional<std::string>>& stamps,
                            ReindexReport& report) {
  std::size_t done = 0;
  std::optional<sqlite::SqliteError> failed;
  for_each_entry_slice(library, keys, [&](std::span<const std::string> slice, std::vector<CiteResult<Entry>>& loaded) {
    for (std::size_t k = 0; k < slice.size() && !failed; ++k) {
      const std::size_t i = done + k;
      auto& entry = loaded[k];
      if (!entry) {
        if (auto r = remove_row(rows, keys[i]); !r) failed = std::move(r.error());
        report.unreadable.push_back(UnreadableEntry{keys[i], std::move(entry.error())});
        continue;
      }
      if (auto r = upsert(rows, *entry, stamps[i]); !r) failed = std::move(r.error());
    }
    done += slice.size();
  });
  if (failed) return tl::unexpected(std::move(*failed));
  return {};
}

// Gives rows the stamps of their files, (key, stamp) each.
sqlite::SqlStatus set_file_stamps(sqlite::Db& db, const std::vector<std::pair<std::string_view, std::string>>& stamps) {
  if (stamps.empty()) return {};
  auto st = db.prepare(kSetFileStamp);
  if (!st) return tl::unexpected(std::move(st.error()));
  for (const auto& [key, stamp] : stamps) {
    st->reset();
    for (auto r : {st->bind_text(1, key), st->bind_text(2, stamp)})
      if (!r) return r;
    if (auto step = st->step(); !step) return tl::unexpected(std::move(step.error()));
  }
  return {};
}

// The rows of `filed` (entries whose rows were made from what was written,
// with the stamp each file had right after its write) whose files are still
// as written and whose stamps have settled, with those stamps, in key
// order; none of `read_keys`, whose files are read instead. A file written
// too recently for its stamp to settle is not looked at: it keeps a stamp
// only while the stamp is the one written, which has not settled either.
std::vector<std::pair<std::string_view, std::string>> settled_filed_stamps(
    int entries, const std::vector<std::pair<std::string, std::string>>& filed,
    std::span<const std::string> read_keys, std::int64_t run_began) {
  std::vector<std::pair<std::string_view, std::string>> settled;
  if (filed.empty()) return settled;
  const std::unordered_set<std::string_view> read(read_keys.begin(), read_keys.end());
  const std::int64_t settled_before = run_began - kStampTickMarginNs;
  // An import's thousands of files are looked at on every core.
  std::vector<std::optional<std::string>> kept(filed.size());
  for_each_entry_in_parallel(filed.size(), [&](std::size_t i) {
    const auto& [key, written] = filed[i];
    if (written.empty() || read.contains(key) || !stamp_settled_before(written, settled_before)) return;
    std::optional<FileStamp> now = entry_file_stamp(entries, key, run_began);
    if (now && now->settled && now->text == written) kept[i] = std::move(now->text);
  });
  for (std::size_t i = 0; i < filed.size(); ++i)
    if (kept[i]) settled.emplace_back(filed[i].first, std::move(*kept[i]));
  // In key order, so consecutive updates land on the same pages.
  std::sort(settled.begin(), settled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return settled;
}

sqlite::SqliteError bad_row(std::string what) {
  return {SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(what)};
}

// The names of the columns `entries` has now; none when there is no such
// table yet.
sqlite::SqlRes<std::vector<std::string>> entries_columns(sqlite::Db& db) {
  auto st = db.prepare("PRAGMA table_info(entries)");
  if (!st) return tl::unexpected(std::move(st.error()));
  std::vector<std::string> names;
  while (true) {
    auto r = st->step();
    if (!r) return tl::unexpected(std::move(r.error()));
    if (*r == sqlite::StepResult::Done) break;
    names.push_back(st->column_text(1));
  }
  return names;
}

sqlite::SqlRes<bool> has_forms_table(sqlite::Db& db) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'entry_forms'");
  if (!st) return tl::unexpected(std::move(st.error()));
  auto r = st->step();
  if (!r) return tl::unexpected(std::move(r.error()));
  return *r == sqlite::StepResult::Row;
}

sqlite::SqlRes<bool> has_lookup_indexes(sqlite::Db& db) {
  auto st = db.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_entries_arxiv', 'idx_entries_url', "
      "'idx_entries_listing', 'idx_entries_bib_key', 'idx_entries_stamps', 'idx_entries_unfilled')");
  if (!st) return tl::unexpected(std::move(st.error()));
  auto r = st->step();
  if (!r) return tl::unexpected(std::move(r.error()));
  return *r == sqlite::StepResult::Row && st->column_int64(0) == 6;
}

}  // namespace

CiteResult<Index> Index::open(const std::filesystem::path& library) {
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
  if (!db) return sql_fail(std::move(db.error()));
  if (auto r = db->busy_timeout(5000); !r) return sql_fail(std::move(r.error()));

  // One look at the columns first. The columns are only ever added after
  // every statement of the schema ran, so an index that has them all is
  // complete, and an open (every command's) runs nothing more.
  auto columns = entries_columns(*db);
  if (!columns) return sql_fail(std::move(columns.error()));
  const auto has_column = [&](std::string_view name) {
    return std::any_of(columns->begin(), columns->end(),
                       [&](const std::string& c) { return text::ascii_iequals(c, name); });
  };
  auto forms = has_forms_table(*db);
  if (!forms) return sql_fail(std::move(forms.error()));
  auto lookups = has_lookup_indexes(*db);
  if (!lookups) return sql_fail(std::move(lookups.error()));
  if (*forms && *lookups && std::all_of(std::begin(kAddedColumns), std::end(kAddedColumns),
                                        [&](const AddedColumn& c) { return has_column(c.name); }))
    return Index(std::move(*db));
  // An index with rows but without a column filled from the entry files:
  // its rows are read again.
  const bool refill = !columns->empty() && std::any_of(std::begin(kAddedColumns), std::end(kAddedColumns),
                                                       [&](const AddedColumn& c) { return c.refill && !has_column(c.name); });

  // The whole schema in one transaction: a new index is made with one
  // journal and one sync of each file instead of a transaction per
  // statement, and another command that opens the index meanwhile sees it
  // as it was or whole.
  auto tx = sqlite::Transaction::begin(*db, sqlite::TxKind::Immediate);
  if (!tx) return sql_fail(std::move(tx.error()));
  if (auto r = db->exec(kSchemaV0002); !r) return sql_fail(std::move(r.error()));
  // The table the schema has just made, when it was missing, has none of the
  // added columns; another command may have added some since the look above.
  columns = entries_columns(*db);
  if (!columns) return sql_fail(std::move(columns.error()));
  for (const AddedColumn& c : kAddedColumns) {
    if (!has_column(c.name))
      if (auto r = db->exec(c.sql); !r) return sql_fail(std::move(r.error()));
  }
  if (!*forms) {
    // Another command may have made it since the look above.
    auto again = has_forms_table(*db);
    if (!again) return sql_fail(std::move(again.error()));
    if (!*again)
      if (auto r = db->exec(kFormsTable); !r) return sql_fail(std::move(r.error()));
  }
  if (refill)
    if (auto r = db->exec(kRefillRows); !r) return sql_fail(std::move(r.error()));
  if (auto r = db->exec(kLookupIndexes); !r) return sql_fail(std::move(r.error()));
  if (auto c = tx->commit(); !c) return sql_fail(std::move(c.error()));
  return Index(std::move(*db));
}

CiteResult<std::optional<Index>> Index::open_if_current(const std::filesystem::path& library) {
  auto index = open_for_reading(library);
  if (!index || !*index) return index;
  auto stored = stored_dir_stamp((*index)->db());
  if (!stored) return sql_fail(std::move(stored.error()));
  if (!*stored || **stored != entries_dir_stamp(library)) return std::optional<Index>();
  return index;
}

CiteResult<std::optional<Index>> Index::open_for_reading(const std::filesystem::path& library) {
  const auto file = library / "index.sqlite";
  if (!fs::lstat_of(file)) return std::optional<Index>();
  auto db = sqlite::Db::open(file, sqlite::OpenMode::ReadOnly);
  if (!db) return sql_fail(std::move(db.error()));
  if (auto r = db->busy_timeout(5000); !r) return sql_fail(std::move(r.error()));
  auto columns = entries_columns(*db);
  if (!columns) return sql_fail(std::move(columns.error()));
  auto forms = has_forms_table(*db);
  if (!forms) return sql_fail(std::move(forms.error()));
  const bool complete = *forms && std::all_of(std::begin(kAddedColumns), std::end(kAddedColumns), [&](const AddedColumn& c) {
    return std::any_of(columns->begin(), columns->end(), [&](const std::string& n) { return text::ascii_iequals(n, c.name); });
  });
  if (!complete) return std::optional<Index>();
  return std::optional<Index>(Index(std::move(*db)));
}

CiteResult<ReindexReport> reindex_library(const std::filesystem::path& library, ReindexScope scope) {
  auto index = Index::open(library);
  if (!index) return cite_fail(std::move(index.error()));
  return reindex_library(*index, library, scope);
}

CiteResult<ReindexReport> reindex_library(Index& index, const std::filesystem::path& library,
                                          ReindexScope scope,
                                          const std::vector<std::pair<std::string, std::string>>& filed) {
  sqlite::Db& db = index.db();
  const std::int64_t run_began = realtime_ns();
  // Taken before the listing, so a file made during the run changes it
  // after this look and is seen next time.
  const std::optional<std::string> dir_stamp = settled_dir_stamp(library, run_began);

  auto keys = list_entry_keys(library);
  if (!keys) return cite_fail(std::move(keys.error()));

  // Each row's key and the stamp of the file it was read from, in key order
  // as the listing is.
  std::vector<std::pair<std::string, std::optional<std::string>>> indexed;
  std::unordered_set<std::string> unfilled;
  {
    auto st = db.prepare(kSelectUnfilled);
    if (!st) return sql_fail(std::move(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return sql_fail(std::move(r.error()));
      if (*r == sqlite::StepResult::Done) break;
      unfilled.emplace(st->column_text_view(0));
    }
  }
  {
    auto st = db.prepare(kSelectStamps);
    if (!st) return sql_fail(std::move(st.error()));
    while (true) {
      auto r = st->step();
      if (!r) return sql_fail(std::move(r.error()));
      if (*r == sqlite::StepResult::Done) break;
      if (st->column_type(0) != sqlite::ColumnType::Text)
        return sql_fail(bad_row("entries.key holds a value that is not text"));
      std::optional<std::string> stamp;
      if (st->column_type(1) == sqlite::ColumnType::Text &&
          (unfilled.empty() || !unfilled.contains(std::string(st->column_text_view(0)))))
        stamp = st->column_text_view(1);
      indexed.emplace_back(st->column_text_view(0), std::move(stamp));
    }
  }
  // The rows and the listing are walked side by side, which needs both in
  // one order: SQLite's for text is the bytes', as std::string's is, but a
  // key is checked rather than trusted.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(indexed.begin(), indexed.end(), by_key)) std::sort(indexed.begin(), indexed.end(), by_key);

  const fs::UniqueFd entries = open_entries_dir(library);
  if (!entries.valid()) return cite_fail(CiteError::io_errno(errno));
  // Every file's status, on every core: a library of many thousand entries
  // is one status read per file, which is what a changed run costs when
  // one file of them changed.
  std::vector<std::optional<FileStamp>> now_of(keys->size());
  for_each_entry_in_parallel(keys->size(), [&](std::size_t i) {
    now_of[i] = entry_file_stamp(entries.get(), (*keys)[i], run_began);
  });

  // The files to read, with the stamp each had before it was read: a file
  // rewritten while it is read keeps the older stamp and is read again next
  // time, never the other way round.
  std::vector<std::string> to_read;
  std::vector<std::optional<std::string>> stamps;
  std::unordered_map<std::string_view, std::string_view> filed_stamp;
  filed_stamp.reserve(filed.size());
  for (const auto& [key, stamp] : filed)
    if (!stamp.empty()) filed_stamp.emplace(key, stamp);
  // Rows made from what was written, whose files are still as written:
  // they get their settled stamps and are not read.
  std::vector<std::pair<std::string_view, std::string>> filed_settled;
  // Rows whose key no file has any more.
  std::vector<std::string_view> gone;
  std::size_t row = 0;
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string& key = (*keys)[i];
    while (row < indexed.size() && indexed[row].first < key) gone.emplace_back(indexed[row++].first);
    const std::optional<std::string>* stored = nullptr;
    if (row < indexed.size() && indexed[row].first == key) stored = &indexed[row++].second;
    // A key the listing gives twice (two file names that read as one)
    // finds its row both times.
    else if (row > 0 && indexed[row - 1].first == key) stored = &indexed[row - 1].second;
    std::optional<FileStamp>& now = now_of[i];
    if (scope == ReindexScope::Changed && now && stored) {
      if (*stored == now->text) continue;
      if (auto f = filed_stamp.find(key); f != filed_stamp.end() && f->second == now->text) {
        if (now->settled) filed_settled.emplace_back(key, std::move(now->text));
        continue;
      }
    }
    to_read.push_back(key);
    stamps.push_back(now && now->settled ? std::optional<std::string>(std::move(now->text)) : std::nullopt);
  }
  for (; row < indexed.size(); ++row) gone.emplace_back(indexed[row].first);
  ReindexReport report;
  report.dir_stamp = dir_stamp;
  if (gone.empty() && to_read.empty() && filed_settled.empty()) {
    auto stored = stored_dir_stamp(db);
    if (!stored) return sql_fail(std::move(stored.error()));
    if (*stored != dir_stamp)
      if (auto r = record_dir_stamp(db, dir_stamp); !r) return sql_fail(std::move(r.error()));
    return report;
  }

  // One transaction for the whole run: one sync instead of one per row.
  auto tx = sqlite::Transaction::begin(db, sqlite::TxKind::Immediate);
  if (!tx) return sql_fail(std::move(tx.error()));

  auto rows = prepare_row_statements(db);
  if (!rows) return sql_fail(std::move(rows.error()));
  for (const auto& key : gone)
    if (auto r = remove_row(*rows, key); !r) return sql_fail(std::move(r.error()));

  if (auto r = read_rows(*rows, library, to_read, stamps, report); !r) return sql_fail(std::move(r.error()));
  if (auto r = set_file_stamps(db, filed_settled); !r) return sql_fail(std::move(r.error()));
  // An entry file that does not load has no row and is named by every
  // command that reads the index: no stamp lets them pass over it.
  if (!report.unreadable.empty()) report.dir_stamp.reset();
  if (auto r = record_dir_stamp(db, report.dir_stamp); !r) return sql_fail(std::move(r.error()));
  if (auto c = tx->commit(); !c) return sql_fail(std::move(c.error()));
  return report;
}

std::optional<std::string> entries_dir_stamp(const std::filesystem::path& library) {
  auto st = fs::lstat_of(library / "entries");
  if (!st) return std::nullopt;
  return dir_stamp_text(*st);
}

bool entries_dir_as_recorded(const std::filesystem::path& library) {
  const auto file = library / "index.sqlite";
  if (!fs::lstat_of(file)) return false;
  auto db = sqlite::Db::open(file, sqlite::OpenMode::ReadOnly);
  if (!db) return false;
  auto stored = stored_dir_stamp(*db);
  return stored && *stored && **stored == entries_dir_stamp(library);
}

CiteResult<ReindexReport> reindex_entries(Index& index, const std::filesystem::path& library,
                                          const std::vector<std::string>& keys,
                                          const std::optional<std::string>& dir_stamp,
                                          const std::vector<std::pair<std::string, std::string>>& filed) {
  sqlite::Db& db = index.db();
  const std::int64_t run_began = realtime_ns();
  const fs::UniqueFd entries = open_entries_dir(library);
  if (!entries.valid()) return cite_fail(CiteError::io_errno(errno));
  // A filed row was made from what was written: its file's stamp is the
  // row's only while the file is still the one written, as the stamp taken
  // right after the write shows; a file rewritten since is read below.
  const std::vector<std::pair<std::string_view, std::string>> settled =
      settled_filed_stamps(entries.get(), filed, keys, run_began);
  auto tx = sqlite::Transaction::begin(db, sqlite::TxKind::Immediate);
  if (!tx) return sql_fail(std::move(tx.error()));
  auto rows = prepare_row_statements(db);
  if (!rows) return sql_fail(std::move(rows.error()));

  ReindexReport report;
  report.dir_stamp = dir_stamp;
  std::vector<std::string> to_read;
  std::vector<std::optional<std::string>> stamps;
  for (const auto& key : keys) {
    // A key that names no file (one that could not be written, or whose
    // file was removed) has no row.
    std::optional<FileStamp> now;
    if (validate_citekey(key)) now = entry_file_stamp(entries.get(), key, run_began);
    if (!now) {
      if (auto r = remove_row(*rows, key); !r) return sql_fail(std::move(r.error()));
      continue;
    }
    to_read.push_back(key);
    stamps.push_back(now->settled ? std::optional<std::string>(std::move(now->text)) : std::nullopt);
  }
  if (auto r = read_rows(*rows, library, to_read, stamps, report); !r) return sql_fail(std::move(r.error()));
  if (auto r = set_file_stamps(db, settled); !r) return sql_fail(std::move(r.error()));
  // An entry file that does not load has no row and is named by every
  // command that reads the index: no stamp lets them pass over it.
  if (!report.unreadable.empty()) report.dir_stamp.reset();
  if (auto r = record_dir_stamp(db, report.dir_stamp); !r) return sql_fail(std::move(r.error()));
  if (auto c = tx->commit(); !c) return sql_fail(std::move(c.error()));
  return report;
}

struct FiledRows::Values : RowValues {};

FiledRows::FiledRows() : values_(std::make_unique<std::vector<Values>>()) {}
FiledRows::FiledRows(FiledRows&&) noexcept = default;
FiledRows& FiledRows::operator=(FiledRows&&) noexcept = default;
FiledRows::~FiledRows() = default;

std::span<const IdentityFormRow> FiledRows::form_rows(std::size_t i) const { return (*values_)[i].identity.rows; }

FiledRows filed_rows_of(std::span<const Entry> entries) {
  FiledRows rows;
  rows.values().resize(entries.size());
  // The rows' texts are worked out on every core; the rows are written on
  // one connection, in order.
  for_each_entry_in_parallel(entries.size(), [&](std::size_t i) {
    static_cast<RowValues&>(rows.values()[i]) = row_values(entries[i]);
  });
  return rows;
}

CiteStatus index_filed_rows(Index& index, std::span<const Entry> entries, const FiledRows& rows, std::size_t count,
                            std::span<const std::string> stamps) {
  count = std::min({count, entries.size(), rows.values().size()});
  if (count == 0) return {};
  sqlite::Db& db = index.db();
  std::optional<sqlite::Transaction> own;
  if (sqlite3_get_autocommit(db.raw()) != 0) {
    auto tx = sqlite::Transaction::begin(db, sqlite::TxKind::Immediate);
    if (!tx) return sql_fail(std::move(tx.error()));
    own.emplace(std::move(*tx));
  }
  auto statements = prepare_row_statements(db);
  if (!statements) return sql_fail(std::move(statements.error()));
  // In key order, so consecutive rows land on the same pages of the table.
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
  for (const std::size_t i : order) {
    std::optional<std::string> stamp;
    if (i < stamps.size() && !stamps[i].empty()) stamp = stamps[i];
    if (auto r = upsert(*statements, entries[i], rows.values()[i], stamp); !r) return sql_fail(std::move(r.error()));
  }
  if (own)
    if (auto c = own->commit(); !c) return sql_fail(std::move(c.error()));
  return {};
}

CiteStatus index_filed_entries(Index& index, std::span<const Entry> entries, std::span<const std::string> stamps) {
  if (entries.empty()) return {};
  return index_filed_rows(index, entries, filed_rows_of(entries), entries.size(), stamps);
}

CiteStatus remove_filed_rows(Index& index, std::span<const std::string> keys) {
  if (keys.empty()) return {};
  auto statements = prepare_row_statements(index.db());
  if (!statements) return sql_fail(std::move(statements.error()));
  for (const auto& key : keys)
    if (auto r = remove_row(*statements, key); !r) return sql_fail(std::move(r.error()));
  return {};
}

bool file_stamp_settled(std::string_view stamp) { return stamp_settled_before(stamp, realtime_ns() - kStampTickMarginNs); }

CiteStatus close_filed_rows(Index& index, const std::filesystem::path& library,
                            const std::vector<std::pair<std::string, std::string>>& filed, const std::string& dir_stamp) {
  const fs::UniqueFd entries = open_entries_dir(library);
  if (!entries.valid()) return cite_fail(CiteError::io_errno(errno));
  const auto settled = settled_filed_stamps(entries.get(), filed, {}, realtime_ns());
  if (auto r = set_file_stamps(index.db(), settled); !r) return sql_fail(std::move(r.error()));
  if (auto r = record_dir_stamp(index.db(), dir_stamp); !r) return sql_fail(std::move(r.error()));
  return {};
}

CiteStatus forget_file_stamps(Index& index, std::span<const std::string> keys) {
  if (keys.empty()) return {};
  auto st = index.db().prepare("UPDATE entries SET file_stamp = NULL WHERE key = ?1");
  if (!st) return sql_fail(std::move(st.error()));
  for (const auto& key : keys)
    if (auto r = run_keyed(*st, key); !r) return sql_fail(std::move(r.error()));
  return {};
}

std::vector<std::string> filed_entry_stamps(const std::filesystem::path& library, std::span<const std::string> keys) {
  std::vector<std::string> out(keys.size());
  const fs::UniqueFd entries = open_entries_dir(library);
  if (!entries.valid()) return out;
  // A batch's thousands of files are looked at on every core.
  for_each_entry_in_parallel(keys.size(), [&](std::size_t i) {
    const std::string name = keys[i] + ".toml";
    struct stat st {};
    if (::fstatat(entries.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out[i] = file_stamp_text(st);
  });
  return out;
}

CiteResult<ReindexReport> bring_index_in_step(Index& index, const std::filesystem::path& library) {
  auto stored = stored_dir_stamp(index.db());
  if (!stored) return sql_fail(std::move(stored.error()));
  // A recorded stamp was settled when a reindex took it, or was taken right
  // after a command's own last write (reindex_entries): any change since,
  // but one in that same tick of the clock, has given the directory
  // another.
  if (*stored && *stored == entries_dir_stamp(library)) {
    ReindexReport in_step;
    in_step.dir_stamp = std::move(*stored);
    return in_step;
  }
  return reindex_library(index, library, ReindexScope::Changed);
}

CiteResult<std::vector<std::pair<std::string, std::string>>> indexed_identifiers(
    Index& index, IdentifierColumn column, std::optional<std::string_view> equal_to) {
  const std::string_view name = column == IdentifierColumn::isbn       ? "isbn"
                                : column == IdentifierColumn::arxiv_id ? "arxiv_id"
                                                                        : "url";
  // The condition is the partial index's own, so the look-up reads only
  // the rows that hold the identifier.
  auto st = index.db().prepare(fmt::format("SELECT key, {0} FROM entries WHERE {0} IS NOT NULL{1} ORDER BY key", name,
                                           equal_to ? fmt::format(" AND {} = ?1", name) : std::string()));
  if (!st) return sql_fail(std::move(st.error()));
  if (equal_to)
    if (auto b = st->bind_text(1, *equal_to); !b) return sql_fail(std::move(b.error()));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto r = st->step();
    if (!r) return sql_fail(std::move(r.error()));
    if (*r == sqlite::StepResult::Done) break;
    out.emplace_back(st->column_text(0), st->column_text(1));
  }
  return out;
}

namespace {

sqlite::SqlRes<std::optional<std::uint32_t>> year_column(sqlite::Stmt& st, int col, std::string_view key) {
  if (st.column_type(col) != sqlite::ColumnType::Integer) return std::optional<std::uint32_t>();
  const std::int64_t y = st.column_int64(col);
  if (y < 0 || y > UINT32_MAX) return tl::unexpected(bad_row(fmt::format("entries.year of {} is out of range", key)));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(y));
}

// The audit status a row holds in its JSON string form.
sqlite::SqlRes<AuditStatus> audit_status_column(sqlite::Stmt& st, int col, std::string_view key) {
  std::string_view status = st.column_text_view(col);
  if (status.size() >= 2 && status.front() == '"' && status.back() == '"') status = status.substr(1, status.size() - 2);
  auto parsed = audit_status_from_name(status);
  if (!parsed) return tl::unexpected(bad_row(fmt::format("entries.audit_status of {}: {}", key, parsed.error())));
  return *parsed;
}

}  // namespace

CiteResult<std::vector<IndexedEntry>> indexed_entries(Index& index, IndexedFields fields) {
  // The artefacts are read through the listing index alone.
  const bool artefacts = fields == IndexedFields::artefacts;
  auto st = index.db().prepare(artefacts ? kSelectArtefacts : kSelectRows);
  if (!st) return sql_fail(std::move(st.error()));
  // Column numbers of the two statements.
  const int status_col = artefacts ? 1 : 4, pdf_col = artefacts ? 2 : 5, path_col = artefacts ? 3 : 6;
  std::vector<IndexedEntry> out;
  while (true) {
    auto r = st->step();
    if (!r) return sql_fail(std::move(r.error()));
    if (*r == sqlite::StepResult::Done) break;
    IndexedEntry e;
    e.key = st->column_text_view(0);
    if (!artefacts) {
      e.title = st->column_text_view(1);
      auto year = year_column(*st, 2, e.key);
      if (!year) return sql_fail(std::move(year.error()));
      e.year = *year;
    }
    if (fields == IndexedFields::all) {
      if (st->column_type(3) != sqlite::ColumnType::Text)
        return sql_fail(bad_row(fmt::format("entries.authors of {} is missing", e.key)));
      auto authors = json::from_text<std::vector<std::string>>(st->column_text(3));
      if (!authors) return sql_fail(bad_row(fmt::format("entries.authors of {} is not a list of names", e.key)));
      e.authors = std::move(*authors);
    }
    auto status = audit_status_column(*st, status_col, e.key);
    if (!status) return sql_fail(std::move(status.error()));
    e.audit_status = *status;
    e.pdf_present = st->column_int64(pdf_col) != 0;
    if (st->column_type(path_col) == sqlite::ColumnType::Text)
      e.pdf_path = std::filesystem::path(std::string(st->column_text_view(path_col)));
    out.push_back(std::move(e));
  }
  return out;
}

IndexedEntry indexed_entry_of(const Entry& entry) {
  IndexedEntry e;
  e.key = entry.key;
  e.title = entry.metadata.title;
  e.year = entry.metadata.year;
  e.authors = entry.metadata.authors;
  e.audit_status = entry.audit_status;
  e.pdf_present = entry.pdf.present;
  e.pdf_path = entry.pdf.path;
  return e;
}

CiteResult<EntryFileRows> entries_from_files(const std::filesystem::path& library) {
  auto keys = list_entry_keys(library);
  if (!keys) return tl::unexpected(std::move(keys.error()));
  std::sort(keys->begin(), keys->end());
  EntryFileRows out;
  out.rows.reserve(keys->size());
  for_each_entry_slice(library, *keys, [&](std::span<const std::string> slice, std::vector<CiteResult<Entry>>& loaded) {
    for (std::size_t k = 0; k < slice.size(); ++k) {
      if (loaded[k]) out.rows.push_back(indexed_entry_of(*loaded[k]));
      else out.unreadable.push_back(UnreadableEntry{slice[k], std::move(loaded[k].error())});
    }
  });
  return out;
}

}  // namespace tamrow::cite

namespace tamrow::cite {

CiteResult<std::size_t> indexed_entry_count(Index& index) {
  auto st = index.db().prepare(kCountRows);
  if (!st) return sql_fail(std::move(st.error()));
  auto r = st->step();
  if (!r) return sql_fail(std::move(r.error()));
  return static_cast<std::size_t>(st->column_int64(0));
}

CiteResult<std::optional<std::map<std::string, std::string>>> indexed_bib_keys(Index& index) {
  using Map = std::map<std::string, std::string>;
  auto st = index.db().prepare(kSelectBibKeys);
  if (!st) return sql_fail(std::move(st.error()));
  Map out;
  while (true) {
    auto r = st->step();
    if (!r) return sql_fail(std::move(r.error()));
    if (*r == sqlite::StepResult::Done) break;
    // A row an older program wrote does not say which record its entry
    // came from.
    if (st->column_type(0) != sqlite::ColumnType::Text) return std::optional<Map>();
    // The rows of one record's key come in key order: the first stays.
    out.emplace(st->column_text_view(0), st->column_text_view(1));
  }
  return std::optional<Map>(std::move(out));
}

std::string search_form(std::string_view typed) { return text::search_fold(decode_latex_text(typed)); }

CiteResult<std::vector<ListedEntry>> listed_entries(Index& index, const ListingQuery& query) {
  // Unfiltered, the listing index answers alone; a search reads the search
  // forms in the table. instr, not LIKE: a search for "50%" or "a_b" means
  // those characters.
  std::string sql;
  std::vector<std::string> forms;
  if (!query.title && !query.author) {
    sql = kSelectListing;
    // The listing index is read in key order, so the first rows are the
    // answer and nothing after them is read.
    if (query.limit && !query.keep) sql = fmt::format("{} LIMIT {}", kSelectListing, *query.limit);
  } else {
    sql = "SELECT key, year, title_text FROM entries";
    for (const auto& [column, typed] :
         {std::pair{"title_fold", &query.title}, std::pair{"authors_fold", &query.author}}) {
      if (!*typed) continue;
      forms.push_back(search_form(**typed));
      sql += fmt::format("{} instr({}, ?{}) > 0", forms.size() == 1 ? " WHERE" : " AND", column, forms.size());
    }
    sql += " ORDER BY key";
    if (query.limit && !query.keep) sql += fmt::format(" LIMIT {}", *query.limit);
  }
  auto st = index.db().prepare(sql);
  if (!st) return sql_fail(std::move(st.error()));
  for (std::size_t i = 0; i < forms.size(); ++i)
    if (auto b = st->bind_text(static_cast<int>(i) + 1, forms[i]); !b) return sql_fail(std::move(b.error()));
  std::optional<sqlite::Stmt> title_of;  // prepared at the first row that needs it
  std::vector<ListedEntry> out;
  while (!query.limit || out.size() < *query.limit) {
    auto r = st->step();
    if (!r) return sql_fail(std::move(r.error()));
    if (*r == sqlite::StepResult::Done) break;
    if (query.keep && !query.keep(st->column_text_view(0))) continue;
    ListedEntry e;
    e.key = st->column_text_view(0);
    auto year = year_column(*st, 1, e.key);
    if (!year) return sql_fail(std::move(year.error()));
    e.year = *year;
    if (st->column_type(2) == sqlite::ColumnType::Text) {
      e.title = st->column_text_view(2);
    } else {
      if (!title_of) {
        auto prepared = index.db().prepare(kSelectTitle);
        if (!prepared) return sql_fail(std::move(prepared.error()));
        title_of.emplace(std::move(*prepared));
      }
      title_of->reset();
      if (auto b = title_of->bind_text(1, e.key); !b) return sql_fail(std::move(b.error()));
      auto row = title_of->step();
      if (!row) return sql_fail(std::move(row.error()));
      if (*row == sqlite::StepResult::Row) e.title = decode_latex_text(title_of->column_text_view(0));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ListedEntry> listed_entries(const std::vector<IndexedEntry>& rows, const ListingQuery& query) {
  const std::optional<std::string> title = query.title ? std::optional(search_form(*query.title)) : std::nullopt;
  const std::optional<std::string> author = query.author ? std::optional(search_form(*query.author)) : std::nullopt;
  std::vector<ListedEntry> out;
  for (const auto& row : rows) {
    if (title && search_form(row.title).find(*title) == std::string::npos) continue;
    if (author && std::none_of(row.authors.begin(), row.authors.end(), [&](const std::string& name) {
          return text::search_fold(decode_latex_name(name)).find(*author) != std::string::npos;
        }))
      continue;
    if (query.keep && !query.keep(row.key)) continue;
    out.push_back(ListedEntry{row.key, row.year, decode_latex_text(row.title)});
  }
  std::sort(out.begin(), out.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.key < b.key; });
  if (query.limit && out.size() > *query.limit) out.resize(*query.limit);
  return out;
}

}  // namespace tamrow::cite
