#pragma once
// `<library>/index.sqlite`: a cache of a few fields of every entry, for fast
// look-up. The entry files stay the record; the index can be deleted at any
// time and is rebuilt from them by reindex_library. Each row remembers the
// file it was read from (inode, size, modification and change times), so
// bringing the index up to date reads only the entry files written since,
// whoever wrote them, a user's editor included.

#include "base/sqlite.hpp"
#include "cite/error.hpp"
#include "cite/library/entry.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/citekey.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrow::cite {

class Index {
 public:
  // Opens (creating when missing) the library's index, creates any missing
  // table and adds columns that older indexes lack. Sqlite on failure.
  static CiteResult<Index> open(const std::filesystem::path& library);

  // The index as it is, for a reader that takes no lock: none when there is
  // no index, it lacks a table or column of this program's schema, or the
  // entry directory is not as it last recorded (entries_dir_as_recorded),
  // so its rows may not hold every entry file. Nothing is created or
  // changed. Sqlite when the file is there but cannot be read.
  static CiteResult<std::optional<Index>> open_if_current(const std::filesystem::path& library);

  // The same without the look at the entry directory, for a reader that
  // has just brought the index in step itself: none when there is no index
  // or it lacks a table or column of this program's schema.
  static CiteResult<std::optional<Index>> open_for_reading(const std::filesystem::path& library);

  // The open connection, for statements of the holder's own.
  sqlite::Db& db() { return db_; }

 private:
  explicit Index(sqlite::Db db) : db_(std::move(db)) {}
  sqlite::Db db_;
};

// Which entry files a reindex reads.
enum class ReindexScope {
  // Those written since their row was made (and those without a row):
  // what every command runs after it changed entries, and before it
  // answers from the index.
  Changed,
  // Every one: the rebuild a user asks for when the index is in doubt.
  All,
};

// What a reindex passed over: the entry files it could not load (not a
// regular file, too large, not UTF-8, not an entry), in key order. Their
// rows are removed, so the index holds only entries that read; each is read
// again on the next run.
struct ReindexReport {
  std::vector<UnreadableEntry> unreadable;
  // The stamp of the entry directory (entries_dir_stamp) the index now
  // answers for: every entry file as the directory stood then has its row.
  // None when the directory had changed too shortly before the run to
  // tell a later change from it.
  std::optional<std::string> dir_stamp;
};

// The entry directory's stamp as it stands: a file written through a
// temporary and a rename (as every writer of the library writes, and most
// editors), made or removed, gives it another. None when it has no status.
std::optional<std::string> entries_dir_stamp(const std::filesystem::path& library);

// Brings the `entries` table in line with the entry files: rows whose file
// is gone are deleted, then one row per entry file in `scope` is inserted or
// updated, keyed by the entry's own `key`, in one transaction. An entry file
// that cannot be loaded does not stop the run: it is left out and named in
// the report, so one bad file never takes the library offline. Fails only
// when the entry directory cannot be listed or the database fails.
CiteResult<ReindexReport> reindex_library(const std::filesystem::path& library,
                                          ReindexScope scope = ReindexScope::Changed);

// The same through an index the caller holds open. `filed` is as for
// reindex_entries: a changed run reads none of those files while each still
// has the stamp it had right after its write.
CiteResult<ReindexReport> reindex_library(Index& index, const std::filesystem::path& library,
                                          ReindexScope scope = ReindexScope::Changed,
                                          const std::vector<std::pair<std::string, std::string>>& filed = {});

// What a command that files entries runs before it looks works up in the
// index: a reindex of the files written since (reindex_library, Changed),
// skipped when no file of the entry directory was made, renamed over or
// removed since the last reindex of every file or the close of the last
// command that wrote them (reindex_entries), as the directory's own stamp
// shows. Every writer of the library writes an entry through a
// temporary and a rename, so what this skips is only an entry file edited
// in place by hand, which `cite reindex` reads. The listings (`cite list`,
// `cite status`) and the library look-ups of `cite check-project` answer
// through it too.
CiteResult<ReindexReport> bring_index_in_step(Index& index, const std::filesystem::path& library);

// Whether the entry directory is as the library's index last recorded it
// (bring_index_in_step would read no entry file): nothing was made in it
// since. False when there is no index or it records no stamp. Reads the
// index without creating or changing it.
bool entries_dir_as_recorded(const std::filesystem::path& library);

// The close of a command that knows every entry file it wrote or removed:
// the rows of `keys` are brought in line with their files (inserted,
// updated, or deleted with the file), every other row is left as it is,
// and `dir_stamp` (the directory's stamp right after the command's last
// write, or none) is recorded as the one the index answers for. Sound only
// when no other program changed the directory since the index last
// answered for it, which LibraryHandle::reindex_written checks.
// `filed` names entries whose rows were put in from memory (index_filed_entries)
// with the stamp each file had right after its write (filed_entry_stamps):
// their files are not read, and a row gets its file's stamp only when the
// file still has that one and has settled, so a file edited in place since
// is read again by the next reindex.
CiteResult<ReindexReport> reindex_entries(Index& index, const std::filesystem::path& library,
                                          const std::vector<std::string>& keys,
                                          const std::optional<std::string>& dir_stamp,
                                          const std::vector<std::pair<std::string, std::string>>& filed = {});

// The rows of entries whose files the caller has just written, made from the
// entries in memory (the same rows reindex_library makes from the files), so
// a command that files thousands of entries reads none of them back. Without
// `stamps` the rows hold no file stamp yet (reindex_entries gives them
// theirs); with them (beside the entries, as filed_entry_stamps gives them,
// empty text for none) each row holds its file's stamp, which the caller
// takes back (forget_file_stamps) before it commits a row whose stamp has
// not settled. Runs in the transaction the caller holds open on the index,
// else in one of its own.
CiteStatus index_filed_entries(Index& index, std::span<const Entry> entries,
                               std::span<const std::string> stamps = {});

// The same in two steps, so the texts of a batch's rows (decoded and folded
// titles and names, identity forms) are worked out on every core before the
// batch's files are written, and the rows are written while the files are.
class FiledRows {
 public:
  struct Values;
  FiledRows();
  FiledRows(FiledRows&&) noexcept;
  FiledRows& operator=(FiledRows&&) noexcept;
  ~FiledRows();
  std::vector<Values>& values() { return *values_; }
  const std::vector<Values>& values() const { return *values_; }
  // The identity form rows of the i-th entry.
  std::span<const IdentityFormRow> form_rows(std::size_t i) const;

 private:
  std::unique_ptr<std::vector<Values>> values_;
};
FiledRows filed_rows_of(std::span<const Entry> entries);
// The rows of the first `count` entries of `rows` (made from `entries`).
CiteStatus index_filed_rows(Index& index, std::span<const Entry> entries, const FiledRows& rows, std::size_t count,
                            std::span<const std::string> stamps = {});

// Takes out the rows of `keys` and their forms, as a batch whose files
// were not all written takes back the rows it put in for them.
CiteStatus remove_filed_rows(Index& index, std::span<const std::string> keys);

// Whether a stamp of filed_entry_stamps is old enough that any later change
// to its file gives the file another one: older than a few ticks of the
// file system's clock. A stamp that does not read as one has not settled.
bool file_stamp_settled(std::string_view stamp);

// The close of reindex_entries for `filed` alone, in the transaction the
// caller holds open (an import's hold, before it commits): the rows whose
// files are still as written and whose stamps have settled get them, and
// `dir_stamp` is recorded as the directory's stamp the index answers for.
// Sound only when every entry file as the directory stands has its row;
// a row whose stamp has not settled keeps none.
CiteStatus close_filed_rows(Index& index, const std::filesystem::path& library,
                            const std::vector<std::pair<std::string, std::string>>& filed, const std::string& dir_stamp);

// Takes the file stamps of the rows of `keys` back, so the next reindex reads
// their files (a row whose stamp had not settled when it was committed).
CiteStatus forget_file_stamps(Index& index, std::span<const std::string> keys);

// The stamp each entry file of `keys` has now, beside the keys; empty text
// for a file without status.
std::vector<std::string> filed_entry_stamps(const std::filesystem::path& library, std::span<const std::string> keys);

// An identifier a work is looked up by its value, as the entry file holds
// it (the DOI is looked up by its form, IdentityMap::find).
enum class IdentifierColumn { isbn, arxiv_id, url };

// The key and the value of every row holding one in `column`, in byte order
// of the keys; with `equal_to`, only those holding exactly that value. The
// index must be current (bring_index_in_step under the library's lock).
CiteResult<std::vector<std::pair<std::string, std::string>>> indexed_identifiers(
    Index& index, IdentifierColumn column, std::optional<std::string_view> equal_to = std::nullopt);

// One entry as its index row holds it.
struct IndexedEntry {
  std::string key;
  std::string title;
  std::optional<std::uint32_t> year;
  std::vector<std::string> authors;
  AuditStatus audit_status = AuditStatus::pending_doi;
  bool pdf_present = false;
  std::optional<std::filesystem::path> pdf_path;
};

// Which of a row's fields a reading fills: every one; all but the authors
// (whose list is the costliest to read back); or only the key, the audit
// status and the PDF's, for a reader that counts entries by their audit
// and PDF (read from an index of those columns, not from the table).
enum class IndexedFields { all, without_authors, artefacts };

// Every row, in byte order of the keys. Current only right after
// reindex_library under the library's lock; a row it cannot read is Sqlite.
CiteResult<std::vector<IndexedEntry>> indexed_entries(Index& index, IndexedFields fields = IndexedFields::all);

// The row an entry's file gives, as a reindex would write it.
IndexedEntry indexed_entry_of(const Entry& entry);

// Every entry as its file holds it, in byte order of the keys, read from
// the entry files with the index neither read nor written: the answer of a
// reader that cannot bring the index up to date (a full disk, a read-only
// data root). The files that do not load are named beside the rows. Io
// when the entry directory cannot be listed.
struct EntryFileRows {
  std::vector<IndexedEntry> rows;
  std::vector<UnreadableEntry> unreadable;
};
CiteResult<EntryFileRows> entries_from_files(const std::filesystem::path& library);

// The number of rows.
CiteResult<std::size_t> indexed_entry_count(Index& index);

// The entry imported from each .bib record, by the record's key; of two
// entries imported under one key, the first in byte order of the entry
// keys. Entries that came from no record are not in it. None when a row
// does not say (one an older program wrote, read again by the next
// reindex). The index must be current, as for indexed_entries.
CiteResult<std::optional<std::map<std::string, std::string>>> indexed_bib_keys(Index& index);

// A text a user searches titles or names for, in the form the index's
// search columns hold: TeX decoded (decode_latex_text), then case and
// accents folded (text::search_fold). `Trag{\"o}die`, "Tragödie" and
// "TRAGODIE" give one form.
std::string search_form(std::string_view typed);

// What a listing asks of the rows: a title and a name that hold these
// texts, matched in their search forms; none matches every row.
struct ListingQuery {
  std::optional<std::string> title;
  std::optional<std::string> author;  // any one of the entry's names
  // Only the rows whose key this keeps (a collection's members, the keys
  // asked for); none keeps every row.
  std::function<bool(std::string_view key)> keep;
  // At most this many of the rows asked for, the first in key order: the
  // reading stops once it has them.
  std::optional<std::size_t> limit;
};

// One row as a listing shows it.
struct ListedEntry {
  std::string key;
  std::optional<std::uint32_t> year;
  std::string title;  // as a reader sees it (decode_latex_text)
};

// The rows `query` matches, in byte order of the keys, answered by the
// index alone (no entry file is read).
CiteResult<std::vector<ListedEntry>> listed_entries(Index& index, const ListingQuery& query);

// The same listing of rows read from the entry files (entries_from_files),
// matched in the same search forms: the answer when the index cannot be
// written.
std::vector<ListedEntry> listed_entries(const std::vector<IndexedEntry>& rows, const ListingQuery& query);

}  // namespace tamrow::cite
