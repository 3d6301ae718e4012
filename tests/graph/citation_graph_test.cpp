// The citation graph store: its file on a fresh and an older path, and the
// operations that write and read its rows, including the failures that must
// leave nothing behind.

#include "graph/citation_graph.hpp"

#include "base/ids.hpp"
#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tamrow::graph {
namespace {

using testing::TempDir;

// A second, plain connection to look at what the store wrote.
sqlite::Db raw(const std::filesystem::path& p) {
  // Opens without the create mode, since the file must already be there. As a separate connection
  // it sees committed rows alone, so a check made through it also shows that the store's write was
  // committed.
  auto db = sqlite::Db::open(p, sqlite::OpenMode::ReadWrite);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return std::move(*db);
}

// Gathers the first column of each row in the order the query gives. A NULL comes back as
// "<null>", which keeps it apart from an empty text.
std::vector<std::string> column_texts(sqlite::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  std::vector<std::string> out;
  while (true) {
    auto r = st->step();
    EXPECT_TRUE(r);
    // An error ends the loop as well as Done does, so a failing statement is reported once instead
    // of being stepped again and again.
    if (!r || *r == sqlite::StepResult::Done) break;
    out.push_back(st->column_is_null(0) ? "<null>" : st->column_text(0));
  }
  return out;
}

// The query must yield a row, as an aggregate without GROUP BY does even over an empty table.
std::int64_t count(sqlite::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st);
  auto r = st->step();
  EXPECT_TRUE(r && *r == sqlite::StepResult::Row);
  return st->column_int64(0);
}

// Leaves out the names SQLite keeps for itself, such as the sqlite_autoindex entries it makes for
// PRIMARY KEY and UNIQUE columns. The result is a set, so the order of creation plays no part in
// comparisons.
std::set<std::string> schema_names(sqlite::Db& db, const std::string& type) {
  auto v = column_texts(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

// Compared for equality with what the file holds, so a table added to or removed from the schema
// has to be changed here too. The same goes for the views and indexes below.
const std::set<std::string> kTables = {"graph_sources",           "graph_identifiers",
                                       "graph_coordinates",       "graph_citations",
                                       "graph_source_versions",   "graph_source_amendments",
                                       "graph_evidence",          "graph_citation_context_rows",
                                       "graph_context_texts",     "graph_classifications"};
// The contexts are read, with their texts, through a view of the name and
// columns they had as a table of their own.
const std::set<std::string> kViews = {"graph_citation_contexts"};
const std::set<std::string> kIndexes = {
    "idx_graph_identifiers_source",  "idx_graph_coordinates_source",         "idx_graph_citations_source",
    "idx_graph_citations_doc",       "idx_graph_evidence_subject",           "idx_graph_citation_contexts_citation",
    "idx_graph_classifications_citation", "idx_graph_classifications_function", "idx_graph_classifications_tier"};

// The second value ends up in the subject_uuid column and the "<feed/>" body is stored as a
// digest; the upsert test checks both against these exact texts.
NewGraphEvidence evidence(std::string subject = "source") {
  return NewGraphEvidence{std::move(subject), "placeholder", "https://export.arxiv.org/abs/2101.00001",
                          "2025-03-04T05:06:07+00:00", "<feed/>", std::nullopt};
}

// Members are built in the order declared and destroyed in reverse, and the tests rely on it: the
// graph needs the path and the clock to open, and must be closed before the clock and the folder
// go away. Tests move the clock while the graph is open and expect new rows to carry the new time.
struct GraphFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "graph.sqlite";
  time::ManualClock clock{time::UtcTime{1741064767, 0}};  // 2025-03-04T05:06:07
  CitationGraph g = [this] {
    auto r = open_citation_graph(path, clock);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return std::move(*r);
  }();

  GraphCitation citation(const std::string& source_uuid, const std::string& doc = "doc1") {
    auto c = insert_graph_citation(g, NewGraphCitation{doc, "main.tex", 12, "cite", source_uuid, {}, {}});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return *c;
  }
};

TEST_F(GraphFixture, FreshFileHasEveryTableAndIndexInWalModeAndReopensUnchanged) {
  auto db = raw(path);
  EXPECT_EQ(schema_names(db, "table"), kTables);
  EXPECT_EQ(schema_names(db, "view"), kViews);
  EXPECT_EQ(schema_names(db, "index"), kIndexes);
  // WAL mode is recorded in the database file, so this second connection reports the mode the
  // store chose.
  EXPECT_EQ(column_texts(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  const auto before = column_texts(db, "SELECT sql FROM sqlite_master ORDER BY name");

  // The first graph is still open here, so this also covers two handles on one file. The stored
  // SQL is compared before and after, which would show a table or index that the second open had
  // remade differently.
  auto again = open_citation_graph(path, clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(column_texts(db, "SELECT sql FROM sqlite_master ORDER BY name"), before);
}

TEST(GraphOpen, OlderFileGainsContextAndClassificationTablesAndKeepsItsRows) {
  TempDir dir;
  const auto path = dir / "graph.sqlite";
  {
    // The block closes this connection before the store opens the file.
    auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    // A graph written before contexts and classifications existed.
    ASSERT_TRUE(db->exec(
        "CREATE TABLE graph_sources (uuid TEXT PRIMARY KEY, kind TEXT NOT NULL, current_version_uuid TEXT, "
        "supersedes_uuid TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "CREATE TABLE graph_identifiers (scheme TEXT NOT NULL, value TEXT NOT NULL, source_uuid TEXT NOT NULL, "
        "PRIMARY KEY (scheme, value));"
        "INSERT INTO graph_sources VALUES ('01OLD', 'arxiv', NULL, NULL, '2024-01-01T00:00:00+00:00', "
        "'2024-01-01T00:00:00+00:00');"
        "INSERT INTO graph_identifiers VALUES ('arxiv', '2101.00001', '01OLD');"));
  }
  auto g = open_citation_graph(path);
  ASSERT_TRUE(g) << g.error().message();
  auto db = raw(path);
  EXPECT_EQ(schema_names(db, "table"), kTables);
  EXPECT_EQ(schema_names(db, "view"), kViews);
  EXPECT_EQ(schema_names(db, "index"), kIndexes);
  // The old row has to be found through the identifier with its own uuid and creation time, which
  // shows that it was kept and not written anew.
  auto found = find_source_by_identifier(*g, "arxiv", "2101.00001");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->uuid, "01OLD");
  EXPECT_EQ((*found)->created_at, "2024-01-01T00:00:00+00:00");
}

// The contexts table as graphs written before the texts were shared hold it.
constexpr const char* kContextTableBeforeSharing =
    "CREATE TABLE graph_citation_contexts (uuid TEXT PRIMARY KEY, citation_uuid TEXT NOT NULL UNIQUE, "
    "sentence_text TEXT NOT NULL, paragraph_text TEXT NOT NULL, section_path_json TEXT NOT NULL, "
    "byte_range_start INTEGER NOT NULL, byte_range_end INTEGER NOT NULL, bluebook_signal TEXT, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX idx_graph_citation_contexts_citation ON graph_citation_contexts(citation_uuid);";

TEST(GraphOpen, ContextsOfAnOlderFileMoveToSharedTextsAndReadAsBefore) {
  TempDir dir;
  const auto path = dir / "graph.sqlite";
  // Joins all nine columns into one text per row. In SQLite a NULL operand makes the whole
  // concatenation NULL, so the one nullable column goes through coalesce.
  const std::string all_columns =
      "SELECT uuid || '|' || citation_uuid || '|' || sentence_text || '|' || paragraph_text || '|' || "
      "section_path_json || '|' || byte_range_start || '|' || byte_range_end || '|' || "
      "coalesce(bluebook_signal, '<null>') || '|' || created_at FROM graph_citation_contexts ORDER BY citation_uuid";
  // U1 and U2 share both texts and U3 shares the paragraph alone. U2 has no signal, so the rows
  // also cover a NULL that must survive the move.
  const std::vector<std::string> rows = {
      "U1|CIT1|See [1].|One paragraph.|[\"Intro\"]|10|42|see|2024-01-01T00:00:00+00:00",
      "U2|CIT2|See [1].|One paragraph.|[\"Intro\"]|43|50|<null>|2024-01-01T00:00:01+00:00",
      "U3|CIT3|Other.|One paragraph.|[]|60|70|cf|2024-01-01T00:00:02+00:00"};
  {
    auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kContextTableBeforeSharing));
    ASSERT_TRUE(db->exec(
        "INSERT INTO graph_citation_contexts VALUES "
        "('U1', 'CIT1', 'See [1].', 'One paragraph.', '[\"Intro\"]', 10, 42, 'see', '2024-01-01T00:00:00+00:00'),"
        "('U2', 'CIT2', 'See [1].', 'One paragraph.', '[\"Intro\"]', 43, 50, NULL, '2024-01-01T00:00:01+00:00'),"
        "('U3', 'CIT3', 'Other.', 'One paragraph.', '[]', 60, 70, 'cf', '2024-01-01T00:00:02+00:00');"));
    // The query is run against the old table first. The same query later reads the view, so equal
    // results mean that readers see no difference.
    ASSERT_EQ(column_texts(*db, all_columns), rows);
  }
  // The first open moves the rows; the second finds them moved already and must change nothing.
  for (int open = 0; open < 2; ++open) {
    auto g = open_citation_graph(path);
    ASSERT_TRUE(g) << g.error().message();
    auto db = raw(path);
    EXPECT_EQ(column_texts(db, all_columns), rows) << "open " << open;
    EXPECT_EQ(schema_names(db, "table"), kTables);
    EXPECT_EQ(schema_names(db, "view"), kViews);
    EXPECT_EQ(schema_names(db, "index"), kIndexes);
    // Three contexts, two sentences and one paragraph: each text once.
    EXPECT_EQ(column_texts(db, "SELECT text FROM graph_context_texts ORDER BY text"),
              (std::vector<std::string>{"One paragraph.", "Other.", "See [1]."}));
    // The index keeps its name but now belongs to the table of rows. Index names are unique within
    // a database, so the old index must be gone before this one can be made.
    EXPECT_EQ(column_texts(db, "SELECT tbl_name FROM sqlite_master WHERE name = "
                               "'idx_graph_citation_contexts_citation'"),
              std::vector<std::string>{"graph_citation_context_rows"});
  }
  // A moved row still holds its citation to one context.
  auto g = open_citation_graph(path);
  ASSERT_TRUE(g);
  // CIT2 got its context from the old file, so this insert breaks the one-context rule on a row
  // that was moved, not on one the store inserted itself.
  auto again = insert_citation_context(*g, {"CIT2", "x", "y", {}, 0, 1, std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CitationGraphError::Kind::Sqlite);
}

// The move has to be one transaction. U1 goes through and stores the text 'fine'; U2's sentence
// then breaks the CHECK, and the open fails. Afterwards the file must look as it did before, with
// U1's half of the work undone too.
TEST(GraphOpen, AContextMoveThatFailsLeavesTheOlderFileWhole) {
  TempDir dir;
  const auto path = dir / "graph.sqlite";
  {
    auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kContextTableBeforeSharing));
    // A texts table that refuses the second row's sentence stops the move halfway.
    ASSERT_TRUE(db->exec("CREATE TABLE graph_context_texts (id INTEGER PRIMARY KEY, blake3 TEXT NOT NULL UNIQUE, "
                         "text TEXT NOT NULL CHECK (text <> 'refused'));"
                         "INSERT INTO graph_citation_contexts VALUES ('U1', 'CIT1', 'fine', 'fine', '[]', 0, 1, NULL, 't'),"
                         "('U2', 'CIT2', 'refused', 'fine', '[]', 2, 3, NULL, 't');"));
  }
  auto g = open_citation_graph(path);
  ASSERT_FALSE(g);
  auto db = raw(path);
  // The name must still be that of a table. Had the move been kept in part, it could already be a
  // view or be missing.
  EXPECT_EQ(column_texts(db, "SELECT type FROM sqlite_master WHERE name = 'graph_citation_contexts'"),
            std::vector<std::string>{"table"});
  EXPECT_EQ(column_texts(db, "SELECT citation_uuid FROM graph_citation_contexts ORDER BY citation_uuid"),
            (std::vector<std::string>{"CIT1", "CIT2"}));
  // The texts table was made by the test and so remains, but the 'fine' stored for U1 must have
  // been rolled back.
  EXPECT_EQ(count(db, "SELECT count(*) FROM graph_context_texts"), 0);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'graph_citation_context_rows'"), 0);
}

// Three ways to fail: a folder that does not exist, a file of 4096 bytes without SQLite's header,
// and a path with a NUL inside.
TEST(GraphOpen, FailuresAreSqliteErrors) {
  TempDir dir;
  const auto not_db = dir.write("graph.sqlite", std::string(4096, 'x'));
  // The length of 3 is needed to get the NUL into the path, as a string built from the literal
  // alone would stop at "a". The path must be refused, not cut short to a file of that name.
  for (const auto& p : {dir / "missing-dir" / "graph.sqlite", not_db, std::filesystem::path(std::string("a\0b", 3))}) {
    auto g = open_citation_graph(p);
    ASSERT_FALSE(g) << p;
    EXPECT_EQ(g.error().kind, CitationGraphError::Kind::Sqlite);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(g.error().message().rfind("SQLite error: ", 0), 0u) << g.error().message();
  }
}

// An upsert looks the source up by scheme and value together. A known pair returns the stored
// source, an unknown one makes a new source, and both add a row of evidence.
TEST_F(GraphFixture, UpsertMakesOneSourcePerIdentifierAndAddsEvidenceEveryTime) {
  auto first = upsert_graph_source(g, GraphSourceKind::Arxiv, {"arxiv", "2101.00001"}, evidence());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->kind, GraphSourceKind::Arxiv);
  EXPECT_EQ(first->created_at, "2025-03-04T05:06:07+00:00");
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_FALSE(first->current_version_uuid);
  EXPECT_FALSE(first->supersedes_uuid);
  EXPECT_EQ(first->uuid.size(), 26u);

  // Time moves on so that a second upsert which touched updated_at would make the comparison below
  // fail.
  clock.advance(std::chrono::seconds(5));
  // Known identifier, another kind: the stored source comes back unchanged.
  auto second = upsert_graph_source(g, GraphSourceKind::CrossrefArticle, {"arxiv", "2101.00001"}, evidence());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // The same value under another scheme is another identifier.
  auto other = upsert_graph_source(g, GraphSourceKind::CrossrefArticle, {"doi", "2101.00001"}, evidence("identifier"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->uuid, first->uuid);

  auto db = raw(path);
  // Three upserts leave two sources, as the second found the first one's identifier, but three
  // rows of evidence.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM graph_sources"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM graph_evidence"), 3);
  EXPECT_EQ(column_texts(db, "SELECT DISTINCT subject_uuid FROM graph_evidence"),
            std::vector<std::string>{"placeholder"});
  EXPECT_EQ(column_texts(db, "SELECT body_blake3 FROM graph_evidence LIMIT 1"),
            std::vector<std::string>{short_blake3("<feed/>")});
  EXPECT_EQ(short_blake3("<feed/>").size(), 16u);
}

// Kinds are stored as text and matched exactly: 'us_case' is known, while 'Arxiv' with a capital
// is not and reads as Unverified. An unknown kind is therefore no error.
TEST_F(GraphFixture, SourceKindsReadBackAndUnknownTextsAreUnverified) {
  auto db = raw(path);
  ASSERT_TRUE(db.exec(
      "INSERT INTO graph_sources VALUES ('A', 'us_case', NULL, NULL, 't', 't');"
      "INSERT INTO graph_sources VALUES ('B', 'Arxiv', 'A', NULL, 't', 't');"
      "INSERT INTO graph_sources VALUES ('C', 'unverified', NULL, NULL, 't', 't');"
      "INSERT INTO graph_identifiers VALUES ('x', 'a', 'A'), ('x', 'b', 'B'), ('x', 'c', 'C');"));
  const std::vector<std::pair<std::string, GraphSourceKind>> cases = {
      {"a", GraphSourceKind::UsCase}, {"b", GraphSourceKind::Unverified}, {"c", GraphSourceKind::Unverified}};
  for (const auto& [value, kind] : cases) {
    auto s = find_source_by_identifier(g, "x", value);
    ASSERT_TRUE(s && *s) << value;
    EXPECT_EQ((*s)->kind, kind) << value;
  }
  auto b = find_source_by_identifier(g, "x", "b");
  EXPECT_EQ((*b)->current_version_uuid, "A");
  auto none = find_source_by_identifier(g, "X", "a");  // schemes compare exactly
  // Finding nothing is a success that holds an empty optional, so callers must test the result and
  // then its value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A required column of another storage class is an error, not a guess.
  ASSERT_TRUE(db.exec("INSERT INTO graph_sources VALUES ('D', 'arxiv', NULL, NULL, x'35', 't');"
                      "INSERT INTO graph_identifiers VALUES ('x', 'd', 'D');"));
  // x'35' is a blob, and SQLite's TEXT affinity does not convert blobs, so created_at really holds
  // another storage class here. The kind and the uuid are fine, which leaves that column as the
  // cause.
  auto bad = find_source_by_identifier(g, "x", "d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CitationGraphError::Kind::Sqlite);
}

TEST_F(GraphFixture, CoordinatesAreStoredWithSortedCompactLocatorsAllOrNone) {
  auto src = upsert_graph_source(g, GraphSourceKind::Arxiv, {"arxiv", "2101.00001"}, evidence());
  ASSERT_TRUE(src);
  // An empty list is a success with no rows.
  auto empty = insert_graph_coordinates(g, src->uuid, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The keys are given out of order on purpose: the stored text below has them sorted and without
  // spaces, starting with byte_start.
  json::json loc = {{"number", "3"}, {"label", "eq:main"}, {"byte_start", 120}};
  auto coords = insert_graph_coordinates(
      g, src->uuid, {{"equation", "E = mc^2", loc}, {"figure", "fig body", json::json{{"number", "1"}}}});
  ASSERT_TRUE(coords) << coords.error().message();
  ASSERT_EQ(coords->size(), 2u);
  EXPECT_EQ((*coords)[0].kind, "equation");
  // The locator handed back is compared as a JSON value, so key order does not matter here; the
  // stored text is checked separately.
  EXPECT_EQ((*coords)[0].locator, loc);
  EXPECT_EQ((*coords)[0].content_blake3, short_blake3("E = mc^2"));
  auto db = raw(path);
  EXPECT_EQ(column_texts(db, "SELECT locator_json FROM graph_coordinates WHERE kind = 'equation'"),
            std::vector<std::string>{R"({"byte_start":120,"label":"eq:main","number":"3"})"});

  // Read back through the row reader; a locator that is not JSON is a Json error.
  auto st = g.db().prepare("SELECT uuid, source_uuid, kind, locator_json, content_blake3 FROM graph_coordinates "
                           "WHERE kind = 'equation'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step());
  auto back = read_graph_coordinate_row(*st);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (*coords)[0]);
  st->reset();  // ends the statement's read of the file
  ASSERT_TRUE(db.exec("UPDATE graph_coordinates SET locator_json = '{not json' WHERE kind = 'figure'"));
  auto st2 = g.db().prepare("SELECT uuid, source_uuid, kind, locator_json, content_blake3 FROM graph_coordinates "
                            "WHERE kind = 'figure'");
  ASSERT_TRUE(st2 && st2->step());
  auto broken = read_graph_coordinate_row(*st2);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, CitationGraphError::Kind::Json);
  EXPECT_EQ(broken.error().message().rfind("JSON error: ", 0), 0u);
  // A statement left in mid-read would hold the store's connection to its snapshot of the file. In
  // WAL mode a connection cannot begin writing from a snapshot that another connection has since
  // written past, so the inserts below would fail as busy.
  st2->reset();

  // The third of five fails: none of the five stays.
  ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON graph_coordinates WHEN NEW.kind = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  std::vector<NewGraphCoordinate> five = {
      {"section", "a", json::json::object()}, {"section", "b", json::json::object()}, {"boom", "c", json::json::object()},
      {"section", "d", json::json::object()}, {"section", "e", json::json::object()}};
  // RAISE(ABORT) undoes just the statement that failed and leaves the transaction open. The two
  // sections inserted before 'boom' disappear only if the store rolls back itself.
  auto failed = insert_graph_coordinates(g, src->uuid, five);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "SQLite error: refused");
  // Counts sections alone, because the equation and the figure from earlier are still in the
  // table.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM graph_coordinates WHERE kind = 'section'"), 0);
  // The handle is out of its transaction and usable.
  auto after = insert_graph_coordinates(g, src->uuid, {{"section", "f", json::json::object()}});
  EXPECT_TRUE(after) << after.error().message();
}

TEST_F(GraphFixture, ContextsOnePerCitationWithEscapedSectionPath) {
  // 120000000 nanoseconds, so that the stored time needs a fraction: it reads .120 below.
  clock.set(time::UtcTime{1741064767, 120000000});
  auto ctx = insert_citation_context(
      g, {"CIT1", "See [1].", "Para.", {"Intro", "The \"hard\" case"}, 10, 42, std::string("see")});
  ASSERT_TRUE(ctx) << ctx.error().message();
  EXPECT_EQ(ctx->created_at, clock.now());
  auto plain = insert_citation_context(g, {"CIT2", "s", "p", {}, 0, 1, std::nullopt});
  ASSERT_TRUE(plain);

  auto db = raw(path);
  // A path with no sections is stored as the empty array and not as NULL, and quotes inside a
  // title are escaped as JSON requires.
  EXPECT_EQ(column_texts(db, "SELECT section_path_json FROM graph_citation_contexts ORDER BY citation_uuid"),
            (std::vector<std::string>{R"(["Intro","The \"hard\" case"])", "[]"}));
  EXPECT_EQ(column_texts(db, "SELECT created_at FROM graph_citation_contexts WHERE citation_uuid = 'CIT1'"),
            std::vector<std::string>{"2025-03-04T05:06:07.120+00:00"});
  EXPECT_EQ(column_texts(db, "SELECT bluebook_signal FROM graph_citation_contexts ORDER BY citation_uuid"),
            (std::vector<std::string>{"see", "<null>"}));

  // CIT1 already has a context, so this is refused and not taken as an update. Its texts are new,
  // which lets the last check see whether they were left behind.
  auto second = insert_citation_context(g, {"CIT1", "other", "other", {}, 1, 2, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, CitationGraphError::Kind::Sqlite);
  EXPECT_EQ(column_texts(db, "SELECT sentence_text FROM graph_citation_contexts WHERE citation_uuid = 'CIT1'"),
            std::vector<std::string>{"See [1]."});
  // The refused context stored no text of its own.
  EXPECT_EQ(column_texts(db, "SELECT text FROM graph_context_texts ORDER BY text"),
            (std::vector<std::string>{"Para.", "See [1].", "p", "s"}));
}

// Texts are kept by content, whatever role they play. C1 to C5 name ten texts but need four rows:
// "Shared.", "Para A.", "Para B." and the empty text, which serves as both sentence and paragraph
// of C5.
TEST_F(GraphFixture, ContextsSharingTextsStoreEachTextOnce) {
  struct Case {
    std::string citation, sentence, paragraph;
  };
  // The same text as a sentence of one context and the paragraph of another
  // is one text too.
  const std::vector<Case> cases = {{"C1", "Shared.", "Para A."},
                                   {"C2", "Shared.", "Para A."},
                                   {"C3", "Shared.", "Para B."},
                                   {"C4", "Para B.", "Shared."},
                                   {"C5", "", ""}};
  for (const auto& c : cases) {
    auto r = insert_citation_context(g, {c.citation, c.sentence, c.paragraph, {}, 0, 1, std::nullopt});
    ASSERT_TRUE(r) << c.citation << ": " << r.error().message();
    EXPECT_EQ(r->sentence_text, c.sentence);
  }
  // A caller that knows the digests gives them; the text they name is the one stored.
  const std::string digest = context_text_digest("Para A.");
  const std::vector<std::string> none;
  // The sentence comes with its digest and the paragraph with an empty one. The sentence must
  // resolve to the row that C1 stored, while "Fresh." still gets a row of its own, making five.
  auto by_ref = store_citation_context(g, {"C6", "Para A.", "Fresh.", none, 2, 3, "see", digest, {}});
  ASSERT_TRUE(by_ref) << by_ref.error().message();

  auto db = raw(path);
  EXPECT_EQ(column_texts(db, "SELECT citation_uuid || ':' || sentence_text || '/' || paragraph_text "
                             "FROM graph_citation_contexts ORDER BY citation_uuid"),
            (std::vector<std::string>{"C1:Shared./Para A.", "C2:Shared./Para A.", "C3:Shared./Para B.",
                                      "C4:Para B./Shared.", "C5:/", "C6:Para A./Fresh."}));
  EXPECT_EQ(column_texts(db, "SELECT text FROM graph_context_texts ORDER BY text"),
            (std::vector<std::string>{"", "Fresh.", "Para A.", "Para B.", "Shared."}));
  // The column holds the same full digest of 64 characters that context_text_digest gives, not the
  // 16 characters of short_blake3.
  EXPECT_EQ(column_texts(db, "SELECT blake3 FROM graph_context_texts WHERE text = 'Para A.'"),
            std::vector<std::string>{digest});
  EXPECT_EQ(digest.size(), 64u);
}

// A StoredTextIds passed from store to store remembers the rows of texts already seen. That is
// sound only while those rows exist: after an undo, a remembered id would name a row that is gone,
// so the next store has to notice and insert the text again.
TEST_F(GraphFixture, TextRowsLearntByAStoreServeLaterStoresUntilTheirTransactionIsUndone) {
  const std::vector<std::string> none;
  const auto ref = [&](const char* citation) {
    return CitationContextRef{citation, "Shared.", "Para.", none, 0, 1, std::nullopt, {}, {}};
  };
  // Opens a new connection on each call and so sees committed contexts alone; the transactions
  // below must be ended before it is used.
  const auto contexts = [&] {
    auto db = raw(path);
    return column_texts(db, "SELECT citation_uuid || ':' || sentence_text || '/' || paragraph_text "
                                   "FROM graph_citation_contexts ORDER BY citation_uuid");
  };
  // Outside any transaction, and inside one that is kept.
  StoredTextIds ids;
  ASSERT_TRUE(store_citation_context(g, ref("C1"), &ids));
  ASSERT_TRUE(ids.rollbacks.has_value());
  ASSERT_TRUE(g.db().exec("BEGIN").has_value());
  ASSERT_TRUE(store_citation_context(g, ref("C2"), &ids));
  ASSERT_TRUE(g.db().exec("COMMIT").has_value());
  EXPECT_EQ(contexts(), (std::vector<std::string>{"C1:Shared./Para.", "C2:Shared./Para."}));

  // Texts first stored in writes that are then undone are gone with them:
  // the next store stores them again instead of naming lost rows.
  const struct {
    const char* undo;
    const char* lost;
    const char* next;
  } cases[] = {{"transaction rolled back", "Y1", "Z1"}, {"scope ended uncommitted", "Y2", "Z2"}};
  // Starts from C1 and C2. The contexts added later are Z1 and Z2, which sort after them, so
  // appending keeps the order of the query.
  std::vector<std::string> want = contexts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.undo);
    // Each case has its own text, "Lost Y1" or "Lost Y2", so the second cannot be served by the
    // row the first one stored. The lost and the next context share it, both as sentence and as
    // paragraph.
    const std::string text = std::string("Lost ") + c.lost;
    const CitationContextRef lost{c.lost, text, text, none, 0, 1, std::nullopt, {}, {}};
    const CitationContextRef next{c.next, text, text, none, 0, 1, std::nullopt, {}, {}};
    StoredTextIds learnt;
    ASSERT_TRUE(g.db().exec("BEGIN").has_value());
    // One side is made a std::string so that the characters are compared and not two pointers.
    if (c.lost == std::string("Y1")) {
      ASSERT_TRUE(store_citation_context(g, lost, &learnt));
      ASSERT_TRUE(g.db().exec("ROLLBACK").has_value());
      // The rollback ended the transaction, so this store runs outside one and its write is kept
      // without a COMMIT.
      ASSERT_TRUE(store_citation_context(g, next, &learnt));
    } else {
      {
        // The scope is opened inside the transaction begun above and ends without being committed.
        // That must undo the scope's own writes and leave the outer transaction open, or the
        // COMMIT further down would fail.
        auto scope = WriteScope::begin(g);
        ASSERT_TRUE(scope);
        ASSERT_TRUE(store_citation_context(g, lost, &learnt));
      }
      ASSERT_TRUE(store_citation_context(g, next, &learnt));
      ASSERT_TRUE(g.db().exec("COMMIT").has_value());
    }
    want.push_back(std::string(c.next) + ":" + text + "/" + text);
    EXPECT_EQ(contexts(), want);
  }
}

// A float is exact in a double, so the stored number is the float itself and not the decimal it
// was written as: 0.85F reads back as about 0.8500000238, while 0.5F is exactly 0.5. Both rows are
// for CIT1, since a citation may have several classifications.
TEST_F(GraphFixture, ClassificationConfidenceIsTheWidenedFloat) {
  for (float c : {0.5F, 0.85F}) {
    auto r = insert_citation_classification(g, {"CIT1", "supporting", "bluebook", std::nullopt, c});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->confidence, c);
    EXPECT_EQ(r->tier, "bluebook");
  }
  auto db = raw(path);
  auto st = db.prepare("SELECT confidence FROM graph_classifications ORDER BY confidence");
  ASSERT_TRUE(st);
  std::vector<double> got;
  while (*st->step() == sqlite::StepResult::Row) got.push_back(st->column_double(0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 0.5);
  EXPECT_EQ(got[1], static_cast<double>(0.85F));
  EXPECT_NE(got[1], 0.85);
  EXPECT_EQ(column_texts(db, "SELECT created_at FROM graph_classifications LIMIT 1"),
            std::vector<std::string>{"2025-03-04T05:06:07+00:00"});
}

TEST_F(GraphFixture, CitationsOfASourceAndLinkingToACoordinate) {
  auto src = upsert_graph_source(g, GraphSourceKind::Arxiv, {"arxiv", "2101.00001"}, evidence());
  ASSERT_TRUE(src);
  auto none = find_citations_for_source(g, src->uuid);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto c1 = citation(src->uuid, "doc1");
  citation(src->uuid, "doc2");
  // A citation of another source in the same document, which must not show up in the results
  // below.
  citation("OTHER", "doc1");
  // Linking a citation that does not exist is a success that changes nothing, so the result does
  // not tell a caller whether a row was found.
  EXPECT_TRUE(link_citation_to_coordinate(g, "NO-SUCH-CITATION", "COORD"));
  ASSERT_TRUE(link_citation_to_coordinate(g, c1.uuid, "COORD1"));

  auto cites = find_citations_for_source(g, src->uuid);
  ASSERT_TRUE(cites);
  ASSERT_EQ(cites->size(), 2u);
  // Both citations were made at the same clock time, so their ids differ just in the random part
  // and sorting by id would give either order. The test accepts both.
  const auto& linked = (*cites)[0].uuid == c1.uuid ? (*cites)[0] : (*cites)[1];
  EXPECT_EQ(linked.cited_coordinate_uuid, "COORD1");
  EXPECT_EQ(linked.line, 12);
  EXPECT_EQ(linked.source_file, "main.tex");
  // The two citations come from doc1 and doc2, so two documents cite the source.
  auto docs = count_citing_documents(g, src->uuid);
  ASSERT_TRUE(docs);
  EXPECT_EQ(*docs, 2u);
}

TEST_F(GraphFixture, ABusyDatabaseIsReportedNotDropped) {
  auto other = raw(path);
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until the COMMIT below. WAL mode
  // lets readers go on meanwhile but allows a single writer.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO graph_evidence VALUES ('x','s','u','url','t','b',NULL);"));
  // The store waits 5 s for a lock; the test does not.
  ASSERT_TRUE(g.db().busy_timeout(0));
  auto r = insert_citation_classification(g, {"CIT1", "supporting", "llm_judge", std::nullopt, 0.5F});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("SQLite error: ", 0), 0u) << r.error().message();
  // Releases the lock, after which the same insert is expected to succeed.
  ASSERT_TRUE(other.exec("COMMIT"));
  // Nothing half-written, and the handle works again.
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM graph_classifications"), 0);
  EXPECT_TRUE(insert_citation_classification(g, {"CIT1", "supporting", "llm_judge", std::nullopt, 0.5F}));
}

TEST_F(GraphFixture, RowIdsAreDistinctUlidsOfTheClocksTimeAcrossPoolRefills) {
  // Far more ids than one fill of the random pool gives.
  std::set<std::string> seen;
  // The first 10 of a ULID's 26 characters encode its time in milliseconds and the other 16 are
  // random. Zeros will do for the random part here, as only the prefix is kept.
  const auto expected_time = ids::Ulid::from_parts(clock.now().unix_millis(), 0, 0).to_string().substr(0, 10);
  for (int i = 0; i < 2000; ++i) {
    const std::string id = g.new_ulid();
    ASSERT_TRUE(ids::Ulid::parse(id)) << id;
    EXPECT_EQ(id.substr(0, 10), expected_time) << id;
    // The clock stands still, so all the ids share one prefix and differ by their random part
    // alone. Inserting into the set fails if a refill hands out the same bits again.
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

// Fractions grow in steps of three digits: none for 0 ns, three for 120000000, six for 120500000
// and nine for 150. Hence .120 and not .12, and 150 ns keeps its leading zeros. The offset is
// written +00:00, never Z.
TEST(GraphTimestamp, FractionDigitsAreTheFewestThatHoldTheTime) {
  const std::vector<std::pair<time::UtcTime, std::string>> cases = {
      {{1741064767, 0}, "2025-03-04T05:06:07+00:00"},
      {{1741064767, 120000000}, "2025-03-04T05:06:07.120+00:00"},
      {{1741064767, 120500000}, "2025-03-04T05:06:07.120500+00:00"},
      {{1741064767, 150}, "2025-03-04T05:06:07.000000150+00:00"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(graph_timestamp(t), text);
}

}  // namespace
}  // namespace tamrow::graph
