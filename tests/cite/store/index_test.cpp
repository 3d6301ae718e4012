// The index cache: created on open, migrated once, and brought in line with
// the entry files by reindex_library. Rows are read back with plain SQL.

#include "cite/store/index.hpp"

#include "library_fixture.hpp"

#include <gtest/gtest.h>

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

std::vector<std::string> columns(const std::filesystem::path& library) {
  std::vector<std::string> names;
  for (const auto& row : query(library, "SELECT name FROM pragma_table_info('entries') ORDER BY cid"))
    names.push_back(row[0]);
  return names;
}

const std::vector<std::string> kColumns = {"key",      "schema_version", "title",
                                           "year",     "doi",            "isbn",
                                           "arxiv_id", "audit_status",   "updated_at",
                                           "arxiv_version"};

TEST(IndexOpen, CreatesTheSchemaAndReopensUnchanged) {
  TestLibrary lib;
  ASSERT_TRUE(Index::open(lib.root));
  EXPECT_EQ(columns(lib.root), kColumns);
  auto objects = query(lib.root,
                       "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                       "ORDER BY name");
  EXPECT_EQ(objects, (std::vector<Row>{{"table", "audits"},
                                       {"table", "entries"},
                                       {"index", "idx_entries_doi"},
                                       {"index", "idx_entries_isbn"},
                                       {"index", "idx_entries_title"},
                                       {"table", "zotero_sync"}}));
  // A second open must not try to add the column again.
  auto again = Index::open(lib.root);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(columns(lib.root), kColumns);
}

TEST(IndexOpen, OldIndexGainsArxivVersionAsItsLastColumn) {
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
  EXPECT_EQ(query(lib.root, "SELECT key, arxiv_version FROM entries"),
            (std::vector<Row>{{"old", "NULL"}}));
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
  // name: the run stops on it and says so.
  lib.add(make_entry("field-key"));
  std::filesystem::rename(lib.root / "entries" / "field-key.toml", lib.root / "entries" / "file-name.toml");
  auto odd = reindex_library(lib.root);
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().message().find("its `key` field is `field-key`"), std::string::npos) << odd.error().message();
  EXPECT_EQ(query(lib.root, "SELECT key FROM entries ORDER BY key"), (std::vector<Row>{{"a"}}));

  lib.remove("a");
  lib.remove("file-name");
  ASSERT_TRUE(reindex_library(lib.root));
  EXPECT_TRUE(query(lib.root, "SELECT key FROM entries").empty());
}

TEST(ReindexLibrary, DamagedEntryStopsTheRunAfterEarlierWork) {
  TestLibrary lib;
  lib.add(make_entry("a"));
  lib.add(make_entry("gone"));
  ASSERT_TRUE(reindex_library(lib.root));
  lib.remove("gone");
  lib.add(make_entry("b"));
  lib.add_raw("c", "key = \"c\"\nschema_version = ");
  lib.add(make_entry("d"));

  auto r = reindex_library(lib.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::TomlParse);
  // The deletion pass ran, and so did the upserts before the damaged file.
  EXPECT_EQ(query(lib.root, "SELECT key FROM entries ORDER BY key"),
            (std::vector<Row>{{"a"}, {"b"}}));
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
