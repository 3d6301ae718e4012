// Taking the library's lock: a writer killed part way leaves temporaries
// in the library; the next command that takes the lock removes them, and
// only them.
#include "cite/store/library_handle.hpp"

#include "base/files.hpp"
#include "base/files_fault.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/store/index.hpp"
#include "library_fixture.hpp"
#include "rag/child.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;

// The names in `dir` that are temporaries of the atomic writers.
std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (fs::atomic_tmp_target(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records the entry directory's stamp as it stands, as a settled reindex
// does (a test cannot wait for the directory to settle).
void mark_index_in_step(const std::filesystem::path& root) {
  auto index = Index::open(root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, root));
  auto st = index->db().prepare("INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', ?1)");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, *entries_dir_stamp(root)));
  ASSERT_TRUE(st->step());
}

TEST(LibraryHandle, TemporariesOfKilledWritersAreGoneOnceTheLockIsTakenAgain) {
  TestLibrary lib;
  lib.add(make_entry("kept"));
  lib.tmp.write("lib/entries/.notes.tmp", "the user's own");
  struct Kill {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    const char* dir;  // where the temporaries are left
    std::size_t left;
  };
  const std::vector<Kill> kills{
      {"one entry", [](const auto& root) { (void)write_entry(root, make_entry("one")); }, "entries", 1},
      {"an ingest's batch",
       [](const auto& root) {
         std::vector<fs::BatchFile> batch;
         for (const char* key : {"b1", "b2", "b3"}) batch.push_back(*entry_batch_file(root, make_entry(key)));
         (void)fs::write_files_atomic(batch);
       },
       "entries", 3},
      {"the doctor's record",
       [](const auto& root) { (void)fs::write_file_atomic(root / "doctor-pending.json", "{}"); }, "", 1},
  };
  for (const auto& k : kills) {
    SCOPED_TRACE(k.name);
    // The index answers for the entry directory as it stands: the
    // temporaries the kill leaves change it, so they are swept all the same.
    mark_index_in_step(lib.root);
    const auto died = tamrow::testing::run_in_child([&] {
      auto handle = LibraryHandle::open(lib.root);
      if (!handle) return std::string("no lock");
      tamrow::testing::die_at_next_rename();
      k.write(lib.root);
      return std::string("survived");
    });
    ASSERT_TRUE(died.killed) << died.output;
    const auto dir = *k.dir == '\0' ? lib.root : lib.root / k.dir;
    ASSERT_EQ(temporaries_in(dir).size(), k.left);

    auto handle = LibraryHandle::open(lib.root);
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_TRUE(temporaries_in(dir).empty());
  }
  EXPECT_TRUE(std::filesystem::exists(lib.root / "entries" / ".notes.tmp"));
  EXPECT_TRUE(load_entry(lib.root, "kept").has_value());
}

// The lock file names the command that holds it, and only that one: the
// longer line of an earlier holder leaves nothing behind, and a command
// refused meanwhile names the holder.
TEST(LibraryHandle, TheLockFileNamesItsHolderAlone) {
  TestLibrary lib;
  lib.tmp.write("lib/.lock", "pid 1: " + std::string(240, 'x') + "\nand a second line of an older holder\n");
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  const std::string text = lib.tmp.read("lib/.lock");
  EXPECT_TRUE(text.starts_with("pid " + std::to_string(::getpid()) + ": ")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  auto refused = LibraryHandle::open(lib.root);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("(" + text.substr(0, text.size() - 1) + ")"), std::string::npos)
      << refused.error().message();
}

// Each `entries` row as "key title doi", in key order.
std::vector<std::string> index_rows(const std::filesystem::path& root) {
  auto db = sqlite::Db::open(root / "index.sqlite", sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db);
  std::vector<std::string> out;
  if (!db) return out;
  auto st = db->prepare("SELECT key, title, coalesce(doi, '-') FROM entries ORDER BY key");
  EXPECT_TRUE(st);
  while (st && st->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row)
    out.push_back(st->column_text(0) + " " + st->column_text(1) + " " + st->column_text(2));
  return out;
}

std::optional<std::string> recorded_dir_stamp(Index& index) {
  auto st = index.db().prepare("SELECT value FROM library_state WHERE name = 'entries_dir'");
  if (!st || st->step().value_or(sqlite::StepResult::Done) != sqlite::StepResult::Row) return std::nullopt;
  return st->column_text(0);
}

// A command's close reads the entry files it wrote and no other: the files
// of the other entries, overwritten with garbage in place once the index
// was current, keep their rows, and the directory's stamp after the last
// write is recorded, so the next command reads none either. A file that
// another writer renamed in between makes the written keys unknown: the
// close reads every changed file, as a full reindex does.
TEST(LibraryHandle, TheCloseReadsTheWrittenFilesAloneWhileTheHandleSawEveryWrite) {
  for (const bool another_writer : {false, true}) {
    SCOPED_TRACE(another_writer ? "another writer came between" : "only this command wrote");
    TestLibrary lib;
    lib.add(make_entry("a-paper", "Paper"));
    lib.add(make_entry("b-other", "Other"));
    mark_index_in_step(lib.root);
    auto handle = LibraryHandle::open(lib.root);
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = handle->identities();
    ASSERT_TRUE(run);
    lib.add_raw("b-other", "not = = an entry");

    // A new entry the identities remember, and an existing one rewritten
    // under a key the call names (as a PDF attach does).
    const Entry added = make_entry("c-added", "Added");
    ASSERT_TRUE(handle->writing({}, [&] {
      auto w = write_entry(lib.root, added);
      (*run)->remember(added);
      return w;
    }));
    if (another_writer) lib.add(make_entry("d-outside", "Outside"));
    Entry paper = make_entry("a-paper", "Paper");
    paper.metadata.doi = "10.1/paper";
    ASSERT_TRUE(handle->writing({"a-paper"}, [&] { return write_entry(lib.root, paper); }));

    auto report = handle->reindex_written();
    ASSERT_TRUE(report) << report.error().message();
    auto index = handle->index();
    ASSERT_TRUE(index);
    if (!another_writer) {
      EXPECT_EQ(index_rows(lib.root),
                (std::vector<std::string>{"a-paper Paper 10.1/paper", "b-other Other -", "c-added Added -"}));
      EXPECT_TRUE(report->unreadable.empty());
      EXPECT_EQ(recorded_dir_stamp(**index), entries_dir_stamp(lib.root));
    } else {
      EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper 10.1/paper", "c-added Added -",
                                                                "d-outside Outside -"}));
      ASSERT_EQ(report->unreadable.size(), 1u);
      EXPECT_EQ(report->unreadable[0].key, "b-other");
    }
  }
}

// Every column of every `entries` row but the file stamp, and every form
// row, as text in key order: what a look-up or a listing can see.
std::vector<std::string> index_contents(Index& index) {
  std::vector<std::string> out;
  auto text_of = [](sqlite::Stmt& st, int col) -> std::string {
    switch (st.column_type(col)) {
      case sqlite::ColumnType::Null: return "NULL";
      case sqlite::ColumnType::Blob: {
        std::string hex;
        for (std::uint8_t b : st.column_blob(col)) hex += fmt::format("{:02x}", b);
        return hex;
      }
      default: return st.column_text(col);
    }
  };
  auto rows = index.db().prepare("SELECT * FROM entries ORDER BY key");
  EXPECT_TRUE(rows);
  while (rows && rows->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row) {
    std::string line;
    for (int c = 0; c < rows->column_count(); ++c)
      if (rows->column_name(c) != "file_stamp") line += rows->column_name(c) + "=" + text_of(*rows, c) + " ";
    out.push_back(std::move(line));
  }
  auto forms = index.db().prepare("SELECT kind, form, key FROM entry_forms ORDER BY key, kind, form");
  EXPECT_TRUE(forms);
  while (forms && forms->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row)
    out.push_back(fmt::format("form {} {} {}", text_of(*forms, 0), text_of(*forms, 1), text_of(*forms, 2)));
  return out;
}

// Three new works of several shapes, with their batch files.
std::vector<Entry> filed_works() {
  Entry article = make_entry("vole-2020-cou", "Counting Voles", {"Vole, Ann", "Mole, Bo"}, 2020);
  article.metadata.type = EntryType::article;
  article.metadata.doi = "10.77/Voles";
  article.metadata.journal = "Journal of Small Mammals";
  Entry book = make_entry("shrew-1999-hed", "Hedges", {"{Hedge Society}"}, 1999);
  book.metadata.type = EntryType::book;
  book.metadata.isbn = "978-3-16-148410-0";
  Entry preprint = make_entry("hare-2021-pre", "Preprint on Hares", {"Hare, Flo"}, 2021);
  preprint.metadata.arxiv_id = "2101.00001";
  preprint.metadata.arxiv_version = 2;
  preprint.metadata.url = "https://example.org/hares";
  preprint.audit_status = AuditStatus::verified;
  preprint.pdf.present = true;
  preprint.pdf.path = "/library/pdfs/hare-2021-pre.pdf";
  preprint.pdf.sha256 = std::string(64, 'a');
  preprint.pdf.size_bytes = 12;
  return {article, book, preprint};
}

// A handle over `lib`, given "a-paper" and an index in step first, that
// holds the index as an import holds it, with `works` (which it did not
// know) remembered and their batch files in `files`.
CiteResult<LibraryHandle> holding_handle(TestLibrary& lib, std::span<const Entry> works,
                                         std::vector<fs::BatchFile>& files) {
  lib.add(make_entry("a-paper", "Paper"));
  mark_index_in_step(lib.root);
  auto handle = LibraryHandle::open(lib.root);
  if (!handle) return handle;
  auto run = handle->identities();
  if (!run) return tl::unexpected(std::move(run.error()));
  handle->hold_index();
  for (const Entry& e : works) {
    EXPECT_FALSE((*run)->find(e.metadata.doi, e.metadata.isbn, e.pdf.sha256));
    files.push_back(*entry_batch_file(lib.root, e));
    (*run)->remember(e);
  }
  return handle;
}

// Both turns a batch of a hold is filed in: with more batches to follow,
// and as the hold's last.
constexpr std::array kTurns{BatchTurn::more_follow, BatchTurn::last};
const char* turn_name(BatchTurn turn) {
  return turn == BatchTurn::last ? "the hold's last batch" : "a batch more follow";
}

// A batch filed through the handle puts its rows into the index from the
// entries in memory: the same rows, forms and all, that reading the files
// gives, found by the next look-up as soon as the batch is saved and seen
// by other readers once the hold ends. An entry file edited in place before
// the close is not given the stamp of its edit, so the next reindex reads
// it.
TEST(LibraryHandle, AFiledBatchGivesTheRowsItsFilesGive) {
  for (const BatchTurn turn : kTurns) {
    SCOPED_TRACE(turn_name(turn));
    TestLibrary lib;
    const std::vector<Entry> works = filed_works();
    {
      std::vector<fs::BatchFile> files;
      auto handle = holding_handle(lib, works, files);
      ASSERT_TRUE(handle) << handle.error().message();
      auto run = handle->identities();
      ASSERT_TRUE(run);
      const fs::BatchWriteResult saved = handle->file_batch(works, files, {}, turn);
      ASSERT_TRUE(saved.status);
      ASSERT_EQ(saved.replaced, works.size());
      // Answered from the rows now, as a later batch asks.
      EXPECT_EQ((*run)->find(std::string("10.77/VOLES"), std::nullopt, std::nullopt), "vole-2020-cou");
      EXPECT_EQ((*run)->find(std::nullopt, std::nullopt, std::string(64, 'A')), "hare-2021-pre");
      EXPECT_TRUE((*run)->holds_key("shrew-1999-hed"));
      handle->release_index();
      EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -", "hare-2021-pre Preprint on Hares -",
                                                                "shrew-1999-hed Hedges -",
                                                                "vole-2020-cou Counting Voles 10.77/Voles"}));

      Entry edited = works[1];
      edited.metadata.title = "Hedgerows";
      auto text = entry_batch_file(lib.root, edited);
      ASSERT_TRUE(text);
      {
        std::ofstream out(lib.root / "entries" / "shrew-1999-hed.toml", std::ios::binary | std::ios::trunc);
        out << text->data;
      }
      auto closed = handle->reindex_written();
      ASSERT_TRUE(closed) << closed.error().message();
    }
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    auto changed = reindex_library(*index, lib.root, ReindexScope::Changed);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(index_rows(lib.root)[2], "shrew-1999-hed Hedgerows -");
    const std::vector<std::string> filed = index_contents(*index);
    auto rebuilt = reindex_library(*index, lib.root, ReindexScope::All);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(filed, index_contents(*index));
  }
}

// The change counter in the header of the index's file, which every
// commit moves on.
std::string index_change_counter(const std::filesystem::path& root) {
  std::ifstream in(root / "index.sqlite", std::ios::binary);
  std::string header(28, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  EXPECT_TRUE(in);
  return header.substr(24, 4);
}

// A hold that filed every file the command wrote records the entry
// directory's stamp with its rows, so the close that follows has nothing
// to write and leaves the index's file alone. Another writer's file
// between the batch and the end of the hold records no stamp there: the
// index does not answer for that file, which the close then reads.
TEST(LibraryHandle, AHoldThatFiledEveryWrittenFileRecordsTheDirectorysStamp) {
  for (const bool another_writer : {false, true}) {
    SCOPED_TRACE(another_writer ? "another writer came between" : "only this command wrote");
    TestLibrary lib;
    const std::vector<Entry> works = filed_works();
    std::vector<fs::BatchFile> files;
    auto handle = holding_handle(lib, works, files);
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(handle->file_batch(works, files, {}, BatchTurn::last).status);
    if (another_writer) lib.add(make_entry("d-outside", "Outside"));
    handle->release_index();
    auto index = handle->index();
    ASSERT_TRUE(index);
    const std::optional<std::string> now = entries_dir_stamp(lib.root);
    if (!another_writer) {
      EXPECT_EQ(recorded_dir_stamp(**index), now);
      const std::string before_close = index_change_counter(lib.root);
      auto closed = handle->reindex_written();
      ASSERT_TRUE(closed) << closed.error().message();
      EXPECT_EQ(closed->dir_stamp, now);
      EXPECT_EQ(index_change_counter(lib.root), before_close);
    } else {
      EXPECT_NE(recorded_dir_stamp(**index), now);
      auto closed = handle->reindex_written();
      ASSERT_TRUE(closed) << closed.error().message();
    }
    std::vector<std::string> expected{"a-paper Paper -", "hare-2021-pre Preprint on Hares -", "shrew-1999-hed Hedges -",
                                      "vole-2020-cou Counting Voles 10.77/Voles"};
    if (another_writer) expected.insert(expected.begin() + 1, "d-outside Outside -");
    EXPECT_EQ(index_rows(lib.root), expected);
  }
}

// The rows of a batch of the hold get the stamps their files had right
// after the write while the next batch is filed, and every batch's rows
// are in once the hold ends, found by a reindex of every file as they were.
TEST(LibraryHandle, TheRowsOfABatchGetTheirFilesStampsBesideTheNextBatch) {
  TestLibrary lib;
  mark_index_in_step(lib.root);
  const std::vector<Entry> works = filed_works();
  const std::span<const Entry> all(works);
  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  auto run = handle->identities();
  ASSERT_TRUE(run);
  handle->hold_index();
  auto stamps_of = [&](std::span<const Entry> batch) {
    std::vector<std::string> out;
    auto index = handle->index();
    EXPECT_TRUE(index);
    if (!index) return out;
    auto st = (*index)->db().prepare("SELECT coalesce(file_stamp, '') FROM entries WHERE key = ?1");
    EXPECT_TRUE(st);
    for (const Entry& e : batch) {
      if (!st) break;
      st->reset();
      EXPECT_TRUE(st->bind_text(1, e.key));
      const bool row = st->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row;
      out.push_back(row ? st->column_text(0) : "(no row)");
    }
    return out;
  };
  std::vector<std::string> first_keys;
  for (const Entry& e : all.first(2)) first_keys.push_back(e.key);
  std::vector<std::string> written;
  for (const auto batch : {all.first(2), all.subspan(2)}) {
    std::vector<fs::BatchFile> files;
    for (const Entry& e : batch) {
      files.push_back(*entry_batch_file(lib.root, e));
      (*run)->remember(e);
    }
    ASSERT_TRUE(handle->file_batch(std::vector<Entry>(batch.begin(), batch.end()), files).status);
    if (written.empty()) written = filed_entry_stamps(lib.root, first_keys);
  }
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[0].empty());
  EXPECT_EQ(stamps_of(all.first(2)), written);
  handle->release_index();
  EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"hare-2021-pre Preprint on Hares -", "shrew-1999-hed Hedges -",
                                                            "vole-2020-cou Counting Voles 10.77/Voles"}));
  auto closed = handle->reindex_written();
  ASSERT_TRUE(closed) << closed.error().message();
  auto index = handle->index();
  ASSERT_TRUE(index);
  const std::vector<std::string> filed = index_contents(**index);
  auto rebuilt = reindex_library(**index, lib.root, ReindexScope::All);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(filed, index_contents(**index));
}

// Runs `sql` on the index connection the handle holds.
void exec_on_index(LibraryHandle& handle, const char* sql) {
  auto index = handle.index();
  ASSERT_TRUE(index);
  auto done = (*index)->db().exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// Every row of the index is the one a reindex of every file gives.
void expect_rows_as_files_give(const std::filesystem::path& root) {
  auto index = Index::open(root);
  ASSERT_TRUE(index);
  const std::vector<std::string> filed = index_contents(*index);
  auto rebuilt = reindex_library(*index, root, ReindexScope::All);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(filed, index_contents(*index));
}

// The batch writer's second rename fails (EIO) while one of these lives.
struct SecondRenameFails {
  SecondRenameFails() {
    static int renames;
    renames = 0;
    fs::fault::writer_calls().rename = [](const char* from, const char* to) -> int {
      if (++renames == 2) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
  }
  ~SecondRenameFails() { fs::fault::writer_calls() = fs::fault::real_writer_calls(); }
  SecondRenameFails(const SecondRenameFails&) = delete;
  SecondRenameFails& operator=(const SecondRenameFails&) = delete;
};

// A batch whose write stops at a rename keeps the rows of the files it put
// in place alone, though its rows were written beside its files (the last
// batch of a hold writes its own rows while its files are written): once the
// hold commits, the index names no entry without its file, and a reindex of
// every file finds the same rows.
TEST(LibraryHandle, ABatchCutShortAtARenameKeepsTheRowsOfItsWrittenFilesAlone) {
  for (const BatchTurn turn : kTurns) {
    SCOPED_TRACE(turn_name(turn));
    TestLibrary lib;
    const std::vector<Entry> works = filed_works();
    {
      std::vector<fs::BatchFile> files;
      auto handle = holding_handle(lib, works, files);
      ASSERT_TRUE(handle) << handle.error().message();
      auto run = handle->identities();
      ASSERT_TRUE(run);
      const fs::BatchWriteResult saved = [&] {
        SecondRenameFails fault;
        return handle->file_batch(works, files, {}, turn);
      }();
      EXPECT_FALSE(saved.status);
      ASSERT_EQ(saved.replaced, 1U);
      for (std::size_t i = 1; i < works.size(); ++i) (*run)->forget(works[i].key);
      handle->release_index();
      EXPECT_EQ(index_rows(lib.root),
                (std::vector<std::string>{"a-paper Paper -", "vole-2020-cou Counting Voles 10.77/Voles"}));
      auto closed = handle->reindex_written();
      ASSERT_TRUE(closed) << closed.error().message();
    }
    expect_rows_as_files_give(lib.root);
  }
}

// A batch whose rows fail part way (the second of three, in key order) keeps
// the rows that went in before the failure, which are of files in place,
// and leaves every file of the batch to the close, which writes each row as
// its file gives it.
TEST(LibraryHandle, ABatchWhoseRowsFailPartWayLeavesItsFilesToTheClose) {
  for (const BatchTurn turn : kTurns) {
    SCOPED_TRACE(turn_name(turn));
    TestLibrary lib;
    const std::vector<Entry> works = filed_works();
    {
      std::vector<fs::BatchFile> files;
      auto handle = holding_handle(lib, works, files);
      ASSERT_TRUE(handle) << handle.error().message();
      exec_on_index(*handle,
                    "CREATE TRIGGER refuse_shrew BEFORE INSERT ON entries WHEN NEW.key = 'shrew-1999-hed' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
      const fs::BatchWriteResult saved = handle->file_batch(works, files, {}, turn);
      ASSERT_TRUE(saved.status);
      ASSERT_EQ(saved.replaced, works.size());
      handle->release_index();
      EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -", "hare-2021-pre Preprint on Hares -"}));
      exec_on_index(*handle, "DROP TRIGGER refuse_shrew");
      auto closed = handle->reindex_written();
      ASSERT_TRUE(closed) << closed.error().message();
      EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -", "hare-2021-pre Preprint on Hares -",
                                                                "shrew-1999-hed Hedges -",
                                                                "vole-2020-cou Counting Voles 10.77/Voles"}));
    }
    expect_rows_as_files_give(lib.root);
  }
}

// The hold's last batch, cut short at a rename, that cannot take out the
// rows it put in for the files it did not write, gives the hold up: no row
// of it is committed, and the close indexes the file that was written.
TEST(LibraryHandle, ALastBatchThatCannotTakeItsUnwrittenRowsOutCommitsNone) {
  TestLibrary lib;
  const std::vector<Entry> works = filed_works();
  {
    std::vector<fs::BatchFile> files;
    auto handle = holding_handle(lib, works, files);
    ASSERT_TRUE(handle) << handle.error().message();
    auto run = handle->identities();
    ASSERT_TRUE(run);
    exec_on_index(*handle, "CREATE TRIGGER keep_rows BEFORE DELETE ON entries BEGIN SELECT RAISE(ABORT, 'kept'); END");
    const fs::BatchWriteResult saved = [&] {
      SecondRenameFails fault;
      return handle->file_batch(works, files, {}, BatchTurn::last);
    }();
    EXPECT_FALSE(saved.status);
    ASSERT_EQ(saved.replaced, 1U);
    for (std::size_t i = 1; i < works.size(); ++i) (*run)->forget(works[i].key);
    handle->release_index();
    EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -"}));
    auto closed = handle->reindex_written();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -", "vole-2020-cou Counting Voles 10.77/Voles"}));
  }
  expect_rows_as_files_give(lib.root);
}

// A command killed while it files a batch leaves each entry file whole and
// no row without its file: the next command reads the files the batch
// renamed into place and answers for them.
TEST(LibraryHandle, AKillInAFiledBatchLeavesFilesTheNextCommandIndexes) {
  TestLibrary lib;
  lib.add(make_entry("a-paper", "Paper"));
  mark_index_in_step(lib.root);
  const std::vector<Entry> works = filed_works();
  const auto died = tamrow::testing::run_in_child([&] {
    auto handle = LibraryHandle::open(lib.root);
    if (!handle) return std::string("no lock");
    auto run = handle->identities();
    if (!run) return std::string("no identities");
    handle->hold_index();
    std::vector<fs::BatchFile> files;
    for (const Entry& e : works) {
      files.push_back(*entry_batch_file(lib.root, e));
      (*run)->remember(e);
    }
    // The second rename of the batch is the last thing it does.
    static int renames = 0;
    fs::fault::writer_calls().rename = [](const char* from, const char* to) -> int {
      if (++renames == 2) tamrow::testing::die_now();
      return ::rename(from, to);
    };
    (void)handle->file_batch(works, files);
    return std::string("survived");
  });
  ASSERT_TRUE(died.killed) << died.output;
  EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -"}));

  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  auto run = handle->identities();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE((*run)->unreadable().empty());
  EXPECT_EQ((*run)->find(std::string("10.77/voles"), std::nullopt, std::nullopt), "vole-2020-cou");
  EXPECT_FALSE((*run)->holds_key("shrew-1999-hed"));
  EXPECT_EQ(index_rows(lib.root),
            (std::vector<std::string>{"a-paper Paper -", "vole-2020-cou Counting Voles 10.77/Voles"}));
}

// The batches of one hold commit their rows together when it ends: a kill
// in a later batch leaves the rows of the earlier ones uncommitted, and
// their files, whole, are read by the next command like the files of the
// batch the kill cut short.
TEST(LibraryHandle, AKillAfterAnEarlierBatchOfTheHoldLeavesFilesTheNextCommandIndexes) {
  TestLibrary lib;
  lib.add(make_entry("a-paper", "Paper"));
  mark_index_in_step(lib.root);
  const std::vector<Entry> works = filed_works();
  const auto died = tamrow::testing::run_in_child([&] {
    auto handle = LibraryHandle::open(lib.root);
    if (!handle) return std::string("no lock");
    auto run = handle->identities();
    if (!run) return std::string("no identities");
    handle->hold_index();
    // Two batches: the first whole, the second cut at its first rename.
    const std::span<const Entry> all(works);
    for (const auto batch : {all.first(2), all.subspan(2)}) {
      std::vector<fs::BatchFile> files;
      for (const Entry& e : batch) {
        files.push_back(*entry_batch_file(lib.root, e));
        (*run)->remember(e);
      }
      if (batch.size() == 1)
        fs::fault::writer_calls().rename = [](const char*, const char*) -> int {
          tamrow::testing::die_now();
          return -1;
        };
      if (!handle->file_batch(std::vector<Entry>(batch.begin(), batch.end()), files).status) return std::string("the first batch failed");
    }
    return std::string("survived");
  });
  ASSERT_TRUE(died.killed) << died.output;
  EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -"}));

  auto handle = LibraryHandle::open(lib.root);
  ASSERT_TRUE(handle) << handle.error().message();
  auto run = handle->identities();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE((*run)->unreadable().empty());
  EXPECT_EQ((*run)->find(std::string("10.77/voles"), std::nullopt, std::nullopt), "vole-2020-cou");
  EXPECT_EQ((*run)->find(std::nullopt, std::string("978-3-16-148410-0"), std::nullopt), "shrew-1999-hed");
  EXPECT_FALSE((*run)->holds_key("hare-2021-pre"));
  EXPECT_EQ(index_rows(lib.root), (std::vector<std::string>{"a-paper Paper -", "shrew-1999-hed Hedges -",
                                                            "vole-2020-cou Counting Voles 10.77/Voles"}));
}

}  // namespace
}  // namespace tamrow::cite
