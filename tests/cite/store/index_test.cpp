// The index cache: created on open, migrated once, and brought in line with
// the entry files by reindex_library. Rows are read back with plain SQL.

#include "cite/store/index.hpp"

#include "cite/store/citekey.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace tamrow::cite {
namespace {

using testing::make_entry;
using testing::TestLibrary;

// One `entries` row, every column as text ("NULL" for a null).
using Row = std::vector<std::string>;

std::vector<Row> query(const std::filesystem::path& library, const std::string& sql) {
  auto db = sqlite::Db::open(library / "index.sqlite", sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto st = db->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  if (!st) return {};
  std::vector<Row> rows;
  while (true) {
    auto r = st->step();
    EXPECT_TRUE(r);
    if (!r || *r == sqlite::StepResult::Done) break;
    Row row;
    for (int i = 0; i < st->column_count(); ++i)
      row.push_back(st->column_is_null(i) ? "NULL" : st->column_text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives the rows of `keys` the stamps beside them, as a reindex gives a
// settled file's row its stamp (a test cannot wait for files to settle).
bool give_stamps(Index& index, const std::vector<std::string>& keys, const std::vector<std::string>& stamps) {
  auto st = index.db().prepare("UPDATE entries SET file_stamp = ?2 WHERE key = ?1");
  if (!st) return false;
  for (std::size_t i = 0; i < keys.size() && i < stamps.size(); ++i) {
    if (stamps[i].empty()) continue;
    st->reset();
    if (!st->bind_text(1, keys[i]) || !st->bind_text(2, stamps[i]) || !st->step()) return false;
  }
  return true;
}

std::vector<std::string> columns(const std::filesystem::path& library) {
  std::vector<std::string> names;
  for (const auto& row : query(library, "SELECT name FROM pragma_table_info('entries') ORDER BY cid"))
    names.push_back(row[0]);
  return names;
}

const std::vector<std::string> kColumns = {"key",      "schema_version", "title",      "year",
                                           "doi",      "isbn",           "arxiv_id",   "audit_status",
                                           "updated_at", "arxiv_version", "authors",   "pdf_present",
                                           "pdf_path", "file_stamp", "identity", "url",
                                           "title_text", "title_fold", "authors_fold", "bib_key"};

TEST(IndexOpen, CreatesTheSchemaAndReopensUnchanged) {
  TestLibrary lib;
  ASSERT_TRUE(Index::open(lib.root));
  EXPECT_EQ(columns(lib.root), kColumns);
  auto objects = query(lib.root,
                       "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                       "ORDER BY name");
  EXPECT_EQ(objects, (std::vector<Row>{{"table", "audits"},
                                       {"table", "entries"},
                                       {"table", "entry_forms"},
                                       {"index", "idx_entries_arxiv"},
                                       {"index", "idx_entries_bib_key"},
                                       {"index", "idx_entries_doi"},
                                       {"index", "idx_entries_isbn"},
                                       {"index", "idx_entries_listing"},
                                       {"index", "idx_entries_stamps"},
                                       {"index", "idx_entries_title"},
                                       {"index", "idx_entries_unfilled"},
                                       {"index", "idx_entries_url"},
                                       {"index", "idx_entry_forms_key"},
                                       {"table", "library_state"},
                                       {"table", "zotero_sync"}}));
  // A second open must not try to add the column again.
  auto again = Index::open(lib.root);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(columns(lib.root), kColumns);
}

TEST(IndexOpen, OldIndexGainsTheLaterColumnsAtItsEnd) {
  TestLibrary lib;
  {
    auto db = sqlite::Db::open(lib.root / "index.sqlite", sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE entries (key TEXT PRIMARY KEY, schema_version INTEGER NOT NULL, "
        "title TEXT NOT NULL, year INTEGER, doi TEXT, isbn TEXT, arxiv_id TEXT, "
        "audit_status TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO entries VALUES ('old', 1, 'T', 1999, NULL, NULL, NULL, '\"verified\"', "
        "'2020-01-01T00:00:00+00:00');"));
  }
  ASSERT_TRUE(Index::open(lib.root));
  EXPECT_EQ(columns(lib.root), kColumns);
  EXPECT_EQ(query(lib.root, "SELECT key, arxiv_version, file_stamp FROM entries"),
            (std::vector<Row>{{"old", "NULL", "NULL"}}));
}

// The duplicate check reads entries' identities from the index: a row of an
// index made before rows kept them is read from its file once more, even
// though the file has not changed since.
TEST(ReindexLibrary, RowsWithoutAnIdentityRecordAreReadAgainAndThenAnswerLookUps) {
  TestLibrary lib;
  Entry book = make_entry("book", "Graph Theory", {"Diestel, Reinhard"}, 2017);
  book.metadata.doi = "10.1007/X";
  book.metadata.isbn = "978-3-662-53621-6";
  lib.add(book);
  lib.add(make_entry("plain", "Counting Owls", {"Smith, Ann"}, 2020));
  ASSERT_TRUE(reindex_library(lib.root));

  struct stat sb {};
  ASSERT_EQ(::stat((lib.root / "entries" / "book.toml").c_str(), &sb), 0);
  const std::string stamp = fmt::format("{}:{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_size, sb.st_mtim.tv_sec,
                                        sb.st_mtim.tv_nsec, sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec);
  {
    auto db = sqlite::Db::open(lib.root / "index.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    auto st = db->prepare("UPDATE entries SET identity = NULL, file_stamp = ?1 WHERE key = 'book'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, stamp));
    ASSERT_TRUE(st->step());
  }
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key FROM entries WHERE identity IS NULL"), std::vector<Row>{});

  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  IdentityMap map(lib.root);
  ASSERT_TRUE(map.load_from_index(*index));
  EXPECT_EQ(map.find(std::string("10.1007/x"), std::nullopt, std::nullopt), "book");
  EXPECT_EQ(map.find(std::nullopt, std::string("9783662536216"), std::nullopt, WorkSketch{{}, "Graph Theory", {}}), "book");
  EXPECT_EQ(map.find(std::nullopt, std::string("9783662536216"), std::nullopt, WorkSketch{{}, "Another Book", {}}), std::nullopt);
  EXPECT_EQ(map.find_by_match_key(make_entry("x", "Counting Owls", {"Smith, Ann"}, 2020).metadata), "plain");
  EXPECT_EQ(map.find_by_match_key(make_entry("x", "Counting Owls", {"Smith, Ann"}, 2021).metadata), std::nullopt);
  EXPECT_TRUE(map.holds_key("book"));
}

// A filing command looks its work up in the index rather than reading every
// entry: the answers must be the ones the entry files give, and what the
// command remembers or forgets must stand over the index's rows.
TEST(IdentityMapFromIndex, AnswersAsTheEntryFilesDoWithoutReadingThem) {
  TestLibrary lib;
  Entry book = make_entry("b-book", "Graph Theory", {"Diestel, Reinhard"}, 2017);
  book.metadata.doi = "10.1007/X";
  book.metadata.isbn = "978-3-662-53621-6";
  book.metadata.type = EntryType::book;
  lib.add(book);
  Entry chapter = make_entry("a-chapter", "Introduction", {"Diestel, Reinhard"}, 2017);
  chapter.metadata.doi = "10.1007/X";
  chapter.metadata.isbn = "978-3-662-53621-6";
  chapter.metadata.type = EntryType::inproceedings;
  chapter.metadata.booktitle = "Graph Theory";
  lib.add(chapter);
  Entry scan = make_entry("c-scan", "Scanned", {"Roe, Ann"}, 1999);
  scan.pdf.sha256 = "ABCDEF";
  lib.add(scan);
  lib.add(make_entry("d-owls", "Counting Owls", {"Smith, Ann"}, 2020));
  lib.add(make_entry("e-owls", "Counting Owls", {"Smith, Ann"}, 2020));
  Entry eprint = make_entry("f-eprint", "Some Preprint", {"Poe, Edgar"}, 2021);
  eprint.metadata.arxiv_id = "2101.00001";
  lib.add(eprint);
  // No title, so no match form: found only by every field it kept.
  Entry untitled = make_entry("g-untitled", "", {"Lee, Kim"}, 1990);
  untitled.metadata.bib = BibSource{"misc", "lee90", {{"abstract", "Owls counted at dusk over ten winters."}}};
  lib.add(untitled);
  ASSERT_TRUE(reindex_library(lib.root));
  // The row's identity record holds the short forms alone: the whole form,
  // abstract and all, is looked up by its digest.
  const auto identity = query(lib.root, "SELECT identity FROM entries WHERE key = 'g-untitled'");
  ASSERT_EQ(identity.size(), 1U);
  EXPECT_EQ(identity[0][0].find("Owls counted"), std::string::npos) << identity[0][0];

  IdentityMap files(lib.root);
  ASSERT_TRUE(files.load());
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  IdentityMap indexed(lib.root);
  ASSERT_TRUE(indexed.load_from_index(*index));
  // From here on the entry files say nothing: only the index can answer.
  for (const char* key : {"b-book", "a-chapter", "c-scan", "d-owls", "e-owls", "f-eprint", "g-untitled"})
    lib.add_raw(key, "not = = an entry");

  using Opt = std::optional<std::string>;
  struct Case {
    Opt doi, isbn, digest;
    std::optional<WorkSketch> sketch;
    Opt want;
  };
  const WorkShape misc{};
  const Case cases[] = {
      {"10.1007/x", {}, {}, {}, "a-chapter"},
      // A book sharing the DOI of a chapter is not that chapter.
      {"10.1007/x", {}, {}, WorkSketch{{EntryType::book, false}, "graph theory", {}}, "b-book"},
      {{}, "9783662536216", {}, WorkSketch{misc, "graph theory", {}}, "b-book"},
      {{}, "9783662536216", {}, WorkSketch{misc, "another book", {}}, {}},
      // A book of another title by the same author is the book: its DOI
      // was copied onto neither.
      {"10.1007/x", {}, {}, WorkSketch{{EntryType::book, false}, "graph minors", "diestel"}, "b-book"},
      {"10.1007/x", {}, {}, WorkSketch{{EntryType::book, false}, "graph minors", "mohar"}, {}},
      {{}, {}, "abcdef", {}, "c-scan"},
      {"10.9/none", {}, {}, {}, {}},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(files.find(t.doi, t.isbn, t.digest, t.sketch), t.want) << t.doi.value_or("-");
    EXPECT_EQ(indexed.find(t.doi, t.isbn, t.digest, t.sketch), t.want) << t.doi.value_or("-");
  }
  const Metadata owls = make_entry("x", "Counting Owls", {"Smith, Ann"}, 2020).metadata;
  Metadata eprint_again = make_entry("x", "Another Title", {"Poe, E. A."}, 2021).metadata;
  eprint_again.arxiv_id = "2101.00001";
  // The same arXiv id on a work of another title and first author.
  Metadata eprint_copied = make_entry("x", "Another Title", {"Nobody, A"}, 2021).metadata;
  eprint_copied.arxiv_id = "2101.00001";
  for (IdentityMap* map : {&files, &indexed}) {
    EXPECT_EQ(map->find_by_match_key(owls), "d-owls");
    EXPECT_EQ(map->find_by_match_key(eprint_again), "f-eprint");
    EXPECT_TRUE(map->conflicts(eprint_again).empty());
    EXPECT_EQ(map->find_by_match_key(eprint_copied), std::nullopt);
    EXPECT_EQ(map->conflicts(eprint_copied),
              (std::vector<IdentityMap::Conflict>{{SharedIdentifier::arxiv, "f-eprint"}}));
    EXPECT_EQ(map->find_by_match_key(make_entry("x", "Counting Owls", {"Smith, Ann"}, 2021).metadata), std::nullopt);
    EXPECT_TRUE(map->holds_key("c-scan"));
    EXPECT_FALSE(map->holds_key("z-none"));
    Metadata untitled_again = untitled.metadata;
    EXPECT_EQ(map->find_by_match_key(untitled_again), "g-untitled");
    untitled_again.bib->fields["abstract"] = "Owls counted at dawn over ten winters.";
    EXPECT_EQ(map->find_by_match_key(untitled_again), std::nullopt);
  }

  // Forgotten (its file removed by the command): no longer found, the next
  // same work held by the next key.
  indexed.forget("d-owls");
  EXPECT_EQ(indexed.find_by_match_key(owls), "e-owls");
  EXPECT_FALSE(indexed.holds_key("d-owls"));
  // Rewritten by the command: found by its new digest only.
  scan.pdf.sha256 = "123456";
  indexed.remember(scan);
  EXPECT_EQ(indexed.find({}, {}, Opt("abcdef")), std::nullopt);
  EXPECT_EQ(indexed.find({}, {}, Opt("123456")), "c-scan");
  // Remembered under a smaller key than the index's holder: the smallest wins.
  Entry earlier = make_entry("0-first", "Elsewhere", {}, 2000);
  earlier.metadata.doi = "10.1007/x";
  indexed.remember(earlier);
  EXPECT_EQ(indexed.find(Opt("10.1007/X"), {}, {}), "0-first");
}

// An index made before it kept the forms gets them from the next reindex,
// which reads every entry file once, though none changed.
TEST(IdentityMapFromIndex, AnOlderIndexGainsTheFormsAtItsNextReindex) {
  TestLibrary lib;
  Entry paper = make_entry("paper", "Counting Owls", {"Smith, Ann"}, 2020);
  paper.metadata.doi = "10.5/owls";
  lib.add(paper);
  ASSERT_TRUE(reindex_library(lib.root));
  {
    auto db = sqlite::Db::open(lib.root / "index.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DROP TABLE entry_forms"));
  }
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM entry_forms"), (std::vector<Row>{{"0"}}));
  ASSERT_TRUE(reindex_library(*index, lib.root));
  IdentityMap map(lib.root);
  ASSERT_TRUE(map.load_from_index(*index));
  EXPECT_EQ(map.find(std::string("10.5/OWLS"), std::nullopt, std::nullopt), "paper");
  EXPECT_EQ(map.find_by_match_key(make_entry("x", "Counting Owls", {"Smith, Ann"}, 2020).metadata), "paper");
}

// `cite add` looks a work up by its ISBN, arXiv identifier or web address
// in the rows; an index made before rows kept the address reads every entry
// file once more, though the directory has not changed, and then answers.
TEST(IndexedIdentifiers, RowsAnswerByValueOnceAnOlderIndexIsReadAgain) {
  TestLibrary lib;
  Entry page = make_entry("b-page", "A Page");
  page.metadata.url = "https://example.org/p";
  page.metadata.isbn = "978-0-306-40615-7";
  lib.add(page);
  Entry eprint = make_entry("a-eprint", "An Eprint");
  eprint.metadata.arxiv_id = "2101.00001v2";
  eprint.metadata.isbn = "0-8044-2957-X";
  lib.add(eprint);
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    ASSERT_TRUE(index->db().exec("DROP INDEX idx_entries_url; ALTER TABLE entries DROP COLUMN url;"
                                 "INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', 'x')"));
  }
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM entries WHERE file_stamp IS NOT NULL"), (std::vector<Row>{{"0"}}));
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM library_state WHERE name = 'entries_dir'"), (std::vector<Row>{{"0"}}));
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));

  using Values = std::vector<std::pair<std::string, std::string>>;
  auto values = [&](IdentifierColumn column, std::optional<std::string_view> equal_to) {
    auto r = indexed_identifiers(*index, column, equal_to);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : Values{};
  };
  EXPECT_EQ(values(IdentifierColumn::url, "https://example.org/p"), (Values{{"b-page", "https://example.org/p"}}));
  EXPECT_EQ(values(IdentifierColumn::url, "https://example.org/P"), Values{});
  EXPECT_EQ(values(IdentifierColumn::isbn, std::nullopt),
            (Values{{"a-eprint", "0-8044-2957-X"}, {"b-page", "978-0-306-40615-7"}}));
  EXPECT_EQ(values(IdentifierColumn::arxiv_id, std::nullopt), (Values{{"a-eprint", "2101.00001v2"}}));
}

// A filing command looks at no entry file when the entry directory has not
// changed since the last reindex of every file, and at the written ones
// when it has.
TEST(BringIndexInStep, SkipsOnlyWhileTheEntryDirectoryIsAsTheLastReindexFoundIt) {
  TestLibrary lib;
  Entry owls = make_entry("owls", "Counting Owls", {"Smith, Ann"}, 2020);
  owls.metadata.doi = "10.5/owls";
  lib.add(owls);
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));

  // The stamp a settled reindex records, written by hand (a test cannot
  // wait for the directory to settle), and a row that says otherwise than
  // its file: only a skipped reindex leaves the row as it is.
  auto mark_in_step = [&] {
    struct stat sb {};
    ASSERT_EQ(::stat((lib.root / "entries").c_str(), &sb), 0);
    auto st = index->db().prepare(
        "INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', ?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, fmt::format("{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec,
                                             sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec)));
    ASSERT_TRUE(st->step());
    ASSERT_TRUE(index->db().exec("UPDATE entries SET title = 'Edited By Hand' WHERE key = 'owls'"));
  };
  auto title = [&] { return query(lib.root, "SELECT title FROM entries WHERE key = 'owls'")[0][0]; };

  mark_in_step();
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));
  EXPECT_EQ(title(), "Edited By Hand") << "nothing changed: no file is read";

  // A new entry (a rename into the directory): every changed file is read.
  lib.add(make_entry("voles", "Counting Voles", {"Smith, Ann"}, 2021));
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key FROM entries ORDER BY key"), (std::vector<Row>{{"owls"}, {"voles"}}));

  // A removed entry, and a rewritten one.
  mark_in_step();
  std::filesystem::remove(lib.root / "entries" / "voles.toml");
  owls.metadata.doi = "10.5/owls-moved";
  lib.add(owls);
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key, doi FROM entries"), (std::vector<Row>{{"owls", "10.5/owls-moved"}}));
  EXPECT_EQ(title(), "Counting Owls");
}

// A listing shows titles as they read and finds them, and names, by any
// spelling a reader takes for the same: TeX or Unicode, with or without
// accents, in any letter case.
TEST(ListedEntries, TitlesAndNamesAreShownAndMatchedAsTheyRead) {
  TestLibrary lib;
  lib.add(make_entry("faust-tex", "Faust: Eine Trag{\\\"o}die", {"Goethe, Johann Wolfgang"}, 1808));
  lib.add(make_entry("faust-utf", "Faust. Der Trag\u00f6die zweiter Teil", {"Goethe, J. W."}, 1832));
  lib.add(make_entry("turkmen-tex", "Ion channels", {"T{\\\"u}rkmen, Ay\\c{s}e", "{World Health Organization}"}, 2011));
  lib.add(make_entry("turkmen-utf", "On $\\mathbb{Z}$-modules", {"T\u00fcrkmen, Ay\u015fe"}, 2012));
  lib.add(make_entry("tracts", "Tracts~-- 50% off", {"Turk, Menno"}, 2000));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));

  // The answer of the index, and the same asked of the rows read from the
  // entry files (what a library whose index cannot be written answers):
  // both must be the case's.
  auto files = entries_from_files(lib.root);
  ASSERT_TRUE(files);
  auto keys = [&](const ListingQuery& q) {
    auto rows = listed_entries(*index, q);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<std::string> out, of_files;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.key);
    for (const auto& r : listed_entries(files->rows, q)) of_files.push_back(r.key);
    EXPECT_EQ(of_files, out) << "read from the entry files";
    return out;
  };
  const auto starts_with_t = [](std::string_view key) { return key.starts_with("t"); };
  using Keys = std::vector<std::string>;
  const Keys both_faust{"faust-tex", "faust-utf"};
  const Keys both_turkmen{"turkmen-tex", "turkmen-utf"};
  struct Case {
    ListingQuery query;
    Keys keys;
  } cases[] = {
      {{.title = "Trag\u00f6die"}, both_faust},
      {{.title = "tragodie"}, both_faust},
      {{.title = "TRAG{\\\"O}DIE"}, both_faust},
      {{.title = "eine  trag"}, {"faust-tex"}},
      {{.author = "Turkmen"}, both_turkmen},
      {{.author = "t\u00fcrkmen, ayse"}, both_turkmen},
      {{.author = "T{\\\"u}rkmen"}, both_turkmen},
      {{.author = "health organization"}, {"turkmen-tex"}},
      // A search never runs across two names, nor reads % and _ as wildcards.
      {{.author = "Ayse World"}, {}},
      {{.title = "50%"}, {"tracts"}},
      {{.title = "5_%"}, {}},
      {{.title = "faust", .author = "goethe, j."}, {"faust-utf"}},
      {{}, {"faust-tex", "faust-utf", "tracts", "turkmen-tex", "turkmen-utf"}},
      // A limit takes the first rows in key order of those asked for: of the
      // matches, and of the rows the caller keeps.
      {{.limit = 2}, both_faust},
      {{.limit = 0}, {}},
      {{.limit = 9}, {"faust-tex", "faust-utf", "tracts", "turkmen-tex", "turkmen-utf"}},
      {{.author = "turkmen", .limit = 1}, {"turkmen-tex"}},
      {{.keep = starts_with_t}, {"tracts", "turkmen-tex", "turkmen-utf"}},
      {{.keep = starts_with_t, .limit = 2}, {"tracts", "turkmen-tex"}},
      {{.title = "on", .keep = starts_with_t, .limit = 1}, {"turkmen-tex"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keys(c.query), c.keys) << c.query.title.value_or("-") << " / " << c.query.author.value_or("-");

  auto rows = listed_entries(*index, {});
  ASSERT_TRUE(rows);
  std::vector<std::string> titles;
  for (const auto& r : *rows) titles.push_back(r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Faust: Eine Trag\u00f6die", "Faust. Der Trag\u00f6die zweiter Teil",
                                              "Tracts \u2013 50% off", "Ion channels", "On $\\mathbb{Z}$-modules"}));
  EXPECT_EQ((*rows)[0].year, 1808u);
  // The entry keeps the title as written; the row beside it too.
  EXPECT_EQ(query(lib.root, "SELECT title FROM entries WHERE key = 'faust-tex'")[0][0], "Faust: Eine Trag{\\\"o}die");
}

// An index of the schema before the search columns: opened, it gains them
// and forgets its rows' stamps and the directory's, so the next look at the
// library reads every entry file once and fills them; then searches find
// the rows.
TEST(IndexOpen, AnIndexWithoutTheSearchColumnsIsFilledFromTheEntryFiles) {
  TestLibrary lib;
  lib.add(make_entry("werke", "S{\\\"a}mtliche Werke", {"T{\\\"u}rkmen, A."}, 1887));
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    // A file written moments ago keeps no stamp until it settles, and a
    // test cannot wait for that: the row is given one, as an index of the
    // old schema holds for files long written.
    ASSERT_TRUE(index->db().exec("UPDATE entries SET file_stamp = '1:2:3.000000000:4.000000000'"));
    // An index of that schema had no index of the listing's columns
    // either, nor the record's key that came after, nor the reindex's.
    ASSERT_TRUE(index->db().exec("DROP INDEX idx_entries_listing; DROP INDEX idx_entries_bib_key;"
                                 "DROP INDEX idx_entries_stamps; DROP INDEX idx_entries_unfilled;"
                                 "ALTER TABLE entries DROP COLUMN bib_key;"
                                 "ALTER TABLE entries DROP COLUMN title_text; ALTER TABLE entries DROP COLUMN title_fold;"
                                 "ALTER TABLE entries DROP COLUMN authors_fold;"
                                 "INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', 'x')"));
  }
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM entries WHERE file_stamp IS NOT NULL"), (std::vector<Row>{{"1"}}));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  EXPECT_EQ(columns(lib.root), kColumns);
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM entries WHERE file_stamp IS NOT NULL"), (std::vector<Row>{{"0"}}));
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM library_state WHERE name = 'entries_dir'"), (std::vector<Row>{{"0"}}));
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));
  auto rows = listed_entries(*index, {.title = "samtliche", .author = "turkmen"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].title, "S\u00e4mtliche Werke");
}

// A row an older program wrote after the columns were added holds none of
// their values: it counts as unstamped and its file is read again.
TEST(ReindexLibrary, ARowWithoutSearchFormsIsReadAgain) {
  TestLibrary lib;
  lib.add(make_entry("werke", "S{\\\"a}mtliche Werke"));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  // The stamp of the file as it is (a test cannot wait for it to settle),
  // so only the missing forms make the row be read again.
  struct stat sb {};
  ASSERT_EQ(::stat((lib.root / "entries" / "werke.toml").c_str(), &sb), 0);
  auto st = index->db().prepare(
      "UPDATE entries SET title_text = NULL, title_fold = NULL, authors_fold = NULL, file_stamp = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind_text(1, fmt::format("{}:{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_size, sb.st_mtim.tv_sec,
                                           sb.st_mtim.tv_nsec, sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec)));
  ASSERT_TRUE(st->step());
  ASSERT_TRUE(reindex_library(*index, lib.root));
  EXPECT_EQ(query(lib.root, "SELECT title_text, title_fold, authors_fold FROM entries"),
            (std::vector<Row>{{"S\u00e4mtliche Werke", "samtliche werke", ""}}));
}

// A reader without the lock uses the index only while it answers for the
// entry directory as it stands.
TEST(IndexOpenIfCurrent, OnlyAnIndexThatAnswersForTheDirectoryAsItStands) {
  TestLibrary lib;
  lib.add(make_entry("owls", "Counting Owls"));
  auto none = Index::open_if_current(lib.root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no index";
  EXPECT_FALSE(std::filesystem::exists(lib.root / "index.sqlite")) << "nothing is created";
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_entries(*index, lib.root, {"owls"}, entries_dir_stamp(lib.root)));
  auto current = Index::open_if_current(lib.root);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  lib.add(make_entry("voles", "Counting Voles"));
  auto stale = Index::open_if_current(lib.root);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale) << "a file was made since";
}

// An entry file that does not load has no row: no stamp is recorded while
// one is there, so every reading of the index reads it again and names it.
TEST(ReindexEntries, RecordsNoStampWhileAFileDoesNotLoad) {
  TestLibrary lib;
  lib.add(make_entry("owls", "Counting Owls"));
  lib.add_raw("broken", "not = [toml");
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  auto report = reindex_entries(*index, lib.root, {"owls", "broken"}, entries_dir_stamp(lib.root));
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->unreadable.size(), 1u);
  EXPECT_FALSE(report->dir_stamp);
  EXPECT_FALSE(entries_dir_as_recorded(lib.root));
  auto again = bring_index_in_step(*index, lib.root);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->unreadable.size(), 1u);
  EXPECT_EQ(again->unreadable[0].key, "broken");
}

TEST(IndexOpen, UnopenableDatabaseIsSqliteError) {
  TestLibrary lib;
  std::filesystem::create_directory(lib.root / "index.sqlite");
  auto r = Index::open(lib.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Sqlite);

  TestLibrary garbage;
  garbage.tmp.write("lib/index.sqlite", std::string(4096, 'x'));
  r = Index::open(garbage.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Sqlite);
}

TEST(ReindexLibrary, RowsMirrorTheEntryFiles) {
  TestLibrary lib;
  Entry full = make_entry("full", "Full \"Title\"", {"A"}, 2020);
  full.schema_version = 1;
  full.audit_status = AuditStatus::pending_doi;
  full.updated_at = {1738314902, 0};
  full.metadata.doi = "10.1/X";
  full.metadata.isbn = "978-1";
  full.metadata.arxiv_id = "2101.00001";
  full.metadata.arxiv_version = 3;
  lib.add(full);
  Entry bare = make_entry("bare", "");
  bare.audit_status = AuditStatus::verified;
  bare.updated_at = {1738314902, 120000000};
  lib.add(bare);
  Entry micro = make_entry("micro");
  micro.updated_at = {1738314902, 120001000};
  lib.add(micro);

  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_EQ(query(lib.root,
                  "SELECT key, schema_version, title, year, doi, isbn, arxiv_id, audit_status, "
                  "updated_at, arxiv_version, typeof(year) FROM entries ORDER BY key"),
            (std::vector<Row>{
                {"bare", "1", "", "NULL", "NULL", "NULL", "NULL", "\"verified\"",
                 "2025-01-31T09:15:02.120+00:00", "NULL", "null"},
                {"full", "1", "Full \"Title\"", "2020", "10.1/X", "978-1", "2101.00001",
                 "\"pending_doi\"", "2025-01-31T09:15:02+00:00", "3", "integer"},
                {"micro", "1", "A Title", "NULL", "NULL", "NULL", "NULL", "\"pending_doi\"",
                 "2025-01-31T09:15:02.120001+00:00", "NULL", "null"},
            }));
}

TEST(ReindexLibrary, FollowsDeletionsAndEditsAndRefusesAMisnamedFile) {
  TestLibrary lib;
  lib.add(make_entry("a", "Old"));
  lib.add(make_entry("b"));
  ASSERT_TRUE(reindex_library(lib.root));

  lib.remove("b");
  lib.add(make_entry("a", "New"));
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key, title FROM entries ORDER BY key"), (std::vector<Row>{{"a", "New"}}));

  // A file whose key field names another entry is indexed under neither
  // name: the run leaves it out and says so.
  lib.add(make_entry("field-key"));
  std::filesystem::rename(lib.root / "entries" / "field-key.toml", lib.root / "entries" / "file-name.toml");
  auto odd = reindex_library(lib.root);
  ASSERT_TRUE(odd) << odd.error().message();
  ASSERT_EQ(odd->unreadable.size(), 1u);
  EXPECT_EQ(odd->unreadable[0].key, "file-name");
  EXPECT_NE(odd->unreadable[0].error.message().find("its `key` field is `field-key`"), std::string::npos)
      << odd->unreadable[0].error.message();
  EXPECT_EQ(query(lib.root, "SELECT key FROM entries ORDER BY key"), (std::vector<Row>{{"a"}}));

  lib.remove("a");
  lib.remove("file-name");
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_TRUE(query(lib.root, "SELECT key FROM entries").empty());
}

// Entry files that do not load (a syntax error, a FIFO, a directory, a link,
// invalid UTF-8, a file over the size cap) are left out and named, each
// error naming its file; every other entry is indexed, and a row a left-out
// file had before is removed.
TEST(ReindexLibrary, EntryFilesThatDoNotLoadAreLeftOutAndNamed) {
  TestLibrary lib;
  lib.add(make_entry("a"));
  lib.add(make_entry("gone"));
  lib.add(make_entry("was-good"));
  ASSERT_TRUE(reindex_library(lib.root));
  lib.remove("gone");
  lib.add(make_entry("b"));
  lib.add_raw("c", "key = \"c\"\nschema_version = ");
  lib.add(make_entry("d"));
  lib.add_raw("was-good", "key = \"was-good\"\ntitle = \"\xff\"\n");
  const auto entries = lib.root / "entries";
  ASSERT_EQ(::mkfifo((entries / "fifo.toml").c_str(), 0644), 0);
  std::filesystem::create_directory(entries / "dir.toml");
  std::filesystem::create_symlink(lib.root / "index.sqlite", entries / "link.toml");
  {
    // Sparse: over the reader's cap without writing a gigabyte.
    std::ofstream big(entries / "huge.toml", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(fs::kMaxWholeFileBytes) + 1);
    big.put('\n');
  }

  for (auto scope : {ReindexScope::Changed, ReindexScope::All}) {
    auto r = reindex_library(lib.root, scope);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> keys;
    for (const auto& u : r->unreadable) {
      keys.push_back(u.key);
      // Every message names the file it is about.
      EXPECT_NE(u.error.message().find((entries / (u.key + ".toml")).string()), std::string::npos)
          << u.error.message();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "dir", "fifo", "huge", "link", "was-good"}));
    EXPECT_EQ(query(lib.root, "SELECT key FROM entries ORDER BY key"), (std::vector<Row>{{"a"}, {"b"}, {"d"}}));
  }
}

std::vector<std::string> titles(const std::filesystem::path& library) {
  auto index = Index::open(library);
  EXPECT_TRUE(index);
  if (!index) return {};
  auto rows = indexed_entries(*index);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<std::string> out;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.key + "=" + r.title);
  return out;
}

// An update sees every kind of write since the last one: a rewrite through
// rename, an edit in place that keeps the size within the same instant, a
// row an older index made without a stamp; a full run reads every file.
TEST(ReindexLibrary, AnUpdateSeesEveryWriteSinceTheLastOne) {
  TestLibrary lib;
  lib.add(make_entry("a", "First"));
  lib.add(make_entry("b", "Second"));
  ASSERT_TRUE(reindex_library(lib.root));

  {
    auto db = sqlite::Db::open(lib.root / "index.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE entries SET title = 'Stale' WHERE key = 'b'"));
  }
  ASSERT_TRUE(reindex_library(lib.root, ReindexScope::All));
  EXPECT_EQ(titles(lib.root), (std::vector<std::string>{"a=First", "b=Second"}));

  // Rewritten by the entry writer.
  lib.add(make_entry("a", "Fresh"));
  // Edited in place to a text of the same length, as an editor may.
  const auto b_file = lib.root / "entries" / "b.toml";
  std::string text = lib.tmp.read("lib/entries/b.toml");
  const auto at = text.find("Second");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "Sec0nd");
  {
    std::ofstream f(b_file, std::ios::in | std::ios::out | std::ios::binary);
    f << text;
  }
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_EQ(titles(lib.root), (std::vector<std::string>{"a=Fresh", "b=Sec0nd"}));

  // An index from before the stamps: every row is read again once.
  {
    auto db = sqlite::Db::open(lib.root / "index.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE entries SET title = 'Old', file_stamp = NULL"));
  }
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_EQ(titles(lib.root), (std::vector<std::string>{"a=Fresh", "b=Sec0nd"}));
}

// A changed run over a library of a few hundred entries (their files'
// statuses read on several threads) reads the files added or replaced since
// and no other, and drops the rows of files removed, wherever they fall in
// key order. "m" and "m-1" are listed as files in the other order than as
// keys ("m-1.toml" before "m.toml").
TEST(ReindexLibrary, AChangedRunReadsWhatChangedAmongManyAndKeepsTheRest) {
  TestLibrary lib;
  std::vector<std::string> keys{"m", "m-1"};
  for (int i = 0; i < 300; ++i) keys.push_back(fmt::format("e{:03}", i));
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) lib.add(make_entry(key, "Written"));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  // Every row gets its file's stamp (a test cannot wait for the files to
  // settle) and a title no file holds: a row whose file is read loses it.
  ASSERT_TRUE(give_stamps(*index, keys, filed_entry_stamps(lib.root, keys)));
  ASSERT_TRUE(index->db().exec("UPDATE entries SET title = 'Kept'"));

  const std::vector<std::string> replaced{"e000", "e149", "e299", "m", "m-1"};
  for (const auto& key : replaced) lib.add(make_entry(key, "Replaced"));
  lib.remove("e150");
  lib.remove("e151");
  lib.add(make_entry("e150a", "Added"));
  lib.add(make_entry("zz", "Added"));

  auto report = reindex_library(*index, lib.root);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->unreadable.empty());
  std::vector<std::pair<std::string, std::string>> rows{{"e150a", "Added"}, {"zz", "Added"}};
  for (const auto& key : keys) {
    if (key == "e150" || key == "e151") continue;
    const bool rewritten = std::find(replaced.begin(), replaced.end(), key) != replaced.end();
    rows.emplace_back(key, rewritten ? "Replaced" : "Kept");
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> expected;
  for (const auto& [key, title] : rows) expected.push_back(key + "=" + title);
  EXPECT_EQ(titles(lib.root), expected);
}

// A damaged file is no row and is read again on every update until it is
// mended.
TEST(ReindexLibrary, ADamagedFileIsReadAgainUntilMended) {
  TestLibrary lib;
  lib.add(make_entry("a"));
  lib.add_raw("b", "key = \"b\"\nschema_version = ");
  for (int run = 0; run < 2; ++run) {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    auto r = reindex_library(*index, lib.root, ReindexScope::Changed);
    ASSERT_TRUE(r) << run;
    ASSERT_EQ(r->unreadable.size(), 1u) << run;
    EXPECT_EQ(r->unreadable[0].key, "b");
    EXPECT_EQ(r->unreadable[0].error.kind(), CiteErrorKind::TomlParse);
  }
  lib.add(make_entry("b", "Mended"));
  auto mended = reindex_library(lib.root);
  ASSERT_TRUE(mended);
  EXPECT_TRUE(mended->unreadable.empty());
  EXPECT_EQ(titles(lib.root), (std::vector<std::string>{"a=A Title", "b=Mended"}));
}

TEST(IndexedEntries, HoldWhatListAndStatusNeed) {
  TestLibrary lib;
  Entry e = make_entry("k", "T", {"Ann \"Q\" Author", "Bo, B."}, 1999);
  e.audit_status = AuditStatus::drift_detected;
  e.pdf.present = true;
  e.pdf.path = "/papers/k.pdf";
  lib.add(e);
  lib.add(make_entry("bare", ""));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  auto rows = indexed_entries(*index);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const IndexedEntry& bare = (*rows)[0];
  EXPECT_EQ(bare.key, "bare");
  EXPECT_FALSE(bare.year);
  EXPECT_TRUE(bare.authors.empty());
  EXPECT_FALSE(bare.pdf_present);
  EXPECT_FALSE(bare.pdf_path);
  const IndexedEntry& k = (*rows)[1];
  EXPECT_EQ(k.title, "T");
  EXPECT_EQ(k.year, 1999u);
  EXPECT_EQ(k.authors, (std::vector<std::string>{"Ann \"Q\" Author", "Bo, B."}));
  EXPECT_EQ(k.audit_status, AuditStatus::drift_detected);
  EXPECT_TRUE(k.pdf_present);
  EXPECT_EQ(k.pdf_path, std::filesystem::path("/papers/k.pdf"));

  // The reading of the artefacts alone fills the key, audit and PDF fields
  // as the whole reading does, and nothing else.
  auto artefacts = indexed_entries(*index, IndexedFields::artefacts);
  ASSERT_TRUE(artefacts) << artefacts.error().message();
  ASSERT_EQ(artefacts->size(), rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const IndexedEntry& whole = (*rows)[i];
    const IndexedEntry& part = (*artefacts)[i];
    EXPECT_EQ(part.key, whole.key);
    EXPECT_EQ(part.audit_status, whole.audit_status) << part.key;
    EXPECT_EQ(part.pdf_present, whole.pdf_present) << part.key;
    EXPECT_EQ(part.pdf_path, whole.pdf_path) << part.key;
    EXPECT_EQ(part.title, "") << part.key;
    EXPECT_FALSE(part.year) << part.key;
    EXPECT_TRUE(part.authors.empty()) << part.key;
  }
}

// The whole listing and the status read the index of the columns they show
// and count, never the table's rows, which also hold the names and forms;
// an index made before that index gains it at its next open.
TEST(IndexOpen, TheListingsReadTheirOwnIndexWhichAnOlderIndexGains) {
  TestLibrary lib;
  Entry e = make_entry("faust", "Faust: Eine Trag{\\\"o}die", {"Goethe, J. W."}, 1808);
  e.pdf.present = true;
  e.pdf.path = "/papers/faust.pdf";
  lib.add(e);
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    ASSERT_TRUE(index->db().exec("DROP INDEX idx_entries_listing"));
  }
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_entries_listing'"),
            (std::vector<Row>{{"1"}}));
  for (const char* sql : {"SELECT key, year, title_text FROM entries ORDER BY key",
                          "SELECT key, audit_status, pdf_present, pdf_path FROM entries ORDER BY key"}) {
    const auto plan = query(lib.root, std::string("EXPLAIN QUERY PLAN ") + sql);
    ASSERT_FALSE(plan.empty()) << sql;
    EXPECT_NE(plan.back().back().find("COVERING INDEX idx_entries_listing"), std::string::npos)
        << sql << ": " << plan.back().back();
  }
  auto listed = listed_entries(*index, {});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, "Faust: Eine Trag\u00f6die");
  EXPECT_EQ((*listed)[0].year, 1808u);
  auto counted = indexed_entries(*index, IndexedFields::artefacts);
  ASSERT_TRUE(counted) << counted.error().message();
  ASSERT_EQ(counted->size(), 1u);
  EXPECT_EQ((*counted)[0].pdf_path, std::filesystem::path("/papers/faust.pdf"));
}

// A changed reindex reads every row's stamp, and the rows an older program
// left without a column filled from the file, from indexes of their own,
// never the table's rows one seek each; an index made before them gains
// them at its next open, and its rows' stamps still say what was read.
TEST(IndexOpen, TheReindexReadsItsOwnIndexesWhichAnOlderIndexGains) {
  TestLibrary lib;
  lib.add(make_entry("a", "First"));
  lib.add(make_entry("b", "Second"));
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    ASSERT_TRUE(index->db().exec("DROP INDEX idx_entries_stamps; DROP INDEX idx_entries_unfilled"));
  }
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  const struct {
    const char* sql;
    const char* plan;
  } reads[] = {
      {"SELECT key, file_stamp FROM entries ORDER BY key", "COVERING INDEX idx_entries_stamps"},
      {"SELECT key FROM entries WHERE identity IS NULL OR title_fold IS NULL OR authors_fold IS NULL OR "
       "bib_key IS NULL",
       "INDEX idx_entries_unfilled"},
  };
  for (const auto& read : reads) {
    const auto plan = query(lib.root, std::string("EXPLAIN QUERY PLAN ") + read.sql);
    ASSERT_FALSE(plan.empty()) << read.sql;
    EXPECT_NE(plan.back().back().find(read.plan), std::string::npos) << read.sql << ": " << plan.back().back();
  }
  // A row that lacks its identity record, with a stamp that matches its
  // file: read again all the same.
  ASSERT_TRUE(give_stamps(*index, std::vector<std::string>{"a", "b"},
                          filed_entry_stamps(lib.root, std::vector<std::string>{"a", "b"})));
  ASSERT_TRUE(index->db().exec("UPDATE entries SET title = 'Kept'; UPDATE entries SET identity = NULL WHERE key = 'b'"));
  ASSERT_TRUE(reindex_library(*index, lib.root));
  EXPECT_EQ(titles(lib.root), (std::vector<std::string>{"a=Kept", "b=Second"}));
}

// An entry imported from a .bib record, under the record's key, or with a
// TeX key of its own.
Entry imported_entry(std::string key, std::string bib_key) {
  Entry e = make_entry(std::move(key));
  e.metadata.bib = BibSource{"article", std::move(bib_key), {}};
  return e;
}

std::string stamp_of(const std::filesystem::path& file) {
  struct stat sb {};
  EXPECT_EQ(::stat(file.c_str(), &sb), 0) << file;
  return fmt::format("{}:{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_size, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec,
                     sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec);
}

// Each record's key names the entry imported from it; of two entries
// imported under one key the first in key order, whichever was filed
// first; entries from no record, or from one without a key, are not named.
// The map is read through the index of those columns alone.
TEST(IndexedBibKeys, NameTheFirstEntryInKeyOrderOfEachRecord) {
  TestLibrary lib;
  lib.add(imported_entry("zeta-2001", "knuth84"));
  lib.add(imported_entry("alpha-1984", "knuth84"));
  lib.add(imported_entry("mid-1990", "Lamport:94"));
  lib.add(imported_entry("keyless", ""));
  lib.add(make_entry("plain"));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key, bib_key FROM entries ORDER BY key"),
            (std::vector<Row>{{"alpha-1984", "knuth84"},
                              {"keyless", ""},
                              {"mid-1990", "Lamport:94"},
                              {"plain", ""},
                              {"zeta-2001", "knuth84"}}));
  auto keys = indexed_bib_keys(*index);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_TRUE(*keys);
  EXPECT_EQ(**keys, (std::map<std::string, std::string>{{"Lamport:94", "mid-1990"}, {"knuth84", "alpha-1984"}}));
  const auto plan = query(lib.root, "EXPLAIN QUERY PLAN SELECT bib_key, key FROM entries WHERE bib_key IS NOT '' "
                                    "ORDER BY bib_key, key");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.back().back().find("COVERING INDEX idx_entries_bib_key"), std::string::npos) << plan.back().back();

  // The same rows made from the entries in memory, as an import files them.
  TestLibrary filed;
  const std::vector<Entry> entries{imported_entry("zeta-2001", "knuth84"), imported_entry("alpha-1984", "knuth84"),
                                   make_entry("plain")};
  auto filed_index = Index::open(filed.root);
  ASSERT_TRUE(filed_index);
  ASSERT_TRUE(index_filed_entries(*filed_index, entries));
  auto filed_keys = indexed_bib_keys(*filed_index);
  ASSERT_TRUE(filed_keys) << filed_keys.error().message();
  ASSERT_TRUE(*filed_keys);
  EXPECT_EQ(**filed_keys, (std::map<std::string, std::string>{{"knuth84", "alpha-1984"}}));
}

// A row an older program wrote holds no record's key: the map is not
// given from such an index (its entry may be the one a paper cites), and
// the row counts as unstamped, so the next reindex reads its file again.
TEST(IndexedBibKeys, ARowWithoutTheRecordsKeyIsNoAnswerUntilItIsReadAgain) {
  TestLibrary lib;
  lib.add(imported_entry("alpha-1984", "knuth84"));
  lib.add(make_entry("plain"));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  // Each file's stamp as it is (a test cannot wait for it to settle), so
  // only the missing key makes a row be read again.
  for (const char* key : {"alpha-1984", "plain"}) {
    auto st = index->db().prepare("UPDATE entries SET file_stamp = ?2 WHERE key = ?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, key));
    ASSERT_TRUE(st->bind_text(2, stamp_of(lib.root / "entries" / (std::string(key) + ".toml"))));
    ASSERT_TRUE(st->step());
  }
  ASSERT_TRUE(index->db().exec("UPDATE entries SET bib_key = NULL WHERE key = 'alpha-1984'"));
  auto unknown = indexed_bib_keys(*index);
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_FALSE(*unknown);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  EXPECT_EQ(query(lib.root, "SELECT key, bib_key FROM entries ORDER BY key"),
            (std::vector<Row>{{"alpha-1984", "knuth84"}, {"plain", ""}}));
  auto keys = indexed_bib_keys(*index);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_TRUE(*keys);
  EXPECT_EQ(**keys, (std::map<std::string, std::string>{{"knuth84", "alpha-1984"}}));
}

// An index of the schema before the record's key: opened, it gains the
// column and its index and forgets its rows' stamps and the directory's,
// so the next look at the library reads every entry file once and names
// the records.
TEST(IndexOpen, AnIndexWithoutTheRecordsKeyIsFilledFromTheEntryFiles) {
  TestLibrary lib;
  lib.add(imported_entry("alpha-1984", "knuth84"));
  {
    auto index = Index::open(lib.root);
    ASSERT_TRUE(index);
    ASSERT_TRUE(reindex_library(*index, lib.root));
    ASSERT_TRUE(index->db().exec("UPDATE entries SET file_stamp = '1:2:3.000000000:4.000000000';"
                                 "DROP INDEX idx_entries_bib_key; DROP INDEX idx_entries_unfilled;"
                                 "ALTER TABLE entries DROP COLUMN bib_key;"
                                 "INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', 'x')"));
  }
  auto stale = Index::open_for_reading(lib.root);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale) << "an index without the column is no index to read";
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  EXPECT_EQ(columns(lib.root), kColumns);
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_entries_bib_key'"),
            (std::vector<Row>{{"1"}}));
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM entries WHERE file_stamp IS NOT NULL"), (std::vector<Row>{{"0"}}));
  EXPECT_EQ(query(lib.root, "SELECT count(*) FROM library_state WHERE name = 'entries_dir'"), (std::vector<Row>{{"0"}}));
  ASSERT_TRUE(bring_index_in_step(*index, lib.root));
  auto keys = indexed_bib_keys(*index);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_TRUE(*keys);
  EXPECT_EQ(**keys, (std::map<std::string, std::string>{{"knuth84", "alpha-1984"}}));
}

// A row an older program made holds no reader's form of its title: the
// listing shows the title decoded from the row all the same, searched or
// not.
TEST(ListedEntries, ARowWithoutTheReadersTitleShowsItsTitleDecoded) {
  TestLibrary lib;
  lib.add(make_entry("faust", "Faust: Eine Trag{\\\"o}die", {"Goethe, J. W."}, 1808));
  lib.add(make_entry("owls", "Counting Owls", {"Smith, Ann"}, 2020));
  auto index = Index::open(lib.root);
  ASSERT_TRUE(index);
  ASSERT_TRUE(reindex_library(*index, lib.root));
  ASSERT_TRUE(index->db().exec("UPDATE entries SET title_text = NULL WHERE key = 'faust'"));
  for (const ListingQuery& q : {ListingQuery{}, ListingQuery{.author = "goethe"}}) {
    auto rows = listed_entries(*index, q);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ((*rows)[0].key, "faust");
    EXPECT_EQ((*rows)[0].title, "Faust: Eine Trag\u00f6die") << q.author.value_or("-");
    EXPECT_EQ((*rows)[0].year, 1808u);
  }
  auto all = listed_entries(*index, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].title, "Counting Owls");
}

TEST(ReindexLibrary, MissingEntryDirectoryIsIo) {
  TestLibrary lib;
  std::filesystem::remove(lib.root / "entries");
  auto r = reindex_library(lib.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::Io);
}

}  // namespace
}  // namespace tamrow::cite
