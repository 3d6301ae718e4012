// The unit registry: opening and migrating, filters, statistics, the model
// check, reading hits back, and the writes.

#include "base/sqlite.hpp"
#include "rag/registry.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::rag {
namespace {

using testing::TempDir;

// Fills a valid row with fixed values. The excerpt is made from the native id, and all units share
// one content hash, so tests tell rows apart by id, corpus, project, kind, model or native id.
Unit unit(std::uint64_t id, Corpus corpus, std::string native, std::string model = "bge",
          std::optional<std::string> project = std::nullopt, std::string kind = "entry") {
  Unit u;
  u.id = id;
  u.corpus = corpus;
  u.project = std::move(project);
  u.kind = std::move(kind);
  u.native_id = std::move(native);
  u.ord = 0;
  u.content_sha = std::string(64, 'a');
  u.model = std::move(model);
  u.model_dim = 384;
  u.model_ver = 1;
  u.excerpt = "excerpt of " + u.native_id;
  return u;
}

// Gives each test a registry in a directory of its own. The registry is declared after the
// directory and so closes before it goes away. A fatal failure in SetUp keeps gtest from running
// the test body.
struct RegistryTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Registry> reg;
  void SetUp() override {
    auto r = open_registry(dir.path());
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
  }
  void put(const Unit& u) { ASSERT_TRUE(upsert_unit_row(*reg, u)); }
};

TEST_F(RegistryTest, OpeningTwiceKeepsRowsAndAnOldTableGainsRerankText) {
  put(unit(1, Corpus::Library, "a"));
  // Closes the first handle, so the row counted below has to come from disk.
  reg.reset();
  auto again = open_registry(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*count_corpus_units(**again, Corpus::Library), 1u);

  TempDir old;
  {
    // Builds a units table by hand without the rerank_text column. The inner scope closes the
    // connection before open_registry has to change the table.
    auto db = sqlite::Db::open(old / kRegistryFile, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE units (id INTEGER PRIMARY KEY, corpus TEXT NOT NULL, project TEXT, kind TEXT NOT NULL,"
        " native_id TEXT NOT NULL, ord INTEGER NOT NULL, content_sha TEXT NOT NULL, model TEXT NOT NULL,"
        " model_dim INTEGER NOT NULL, model_ver INTEGER NOT NULL, excerpt TEXT NOT NULL,"
        " updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
        "INSERT INTO units (id, corpus, kind, native_id, ord, content_sha, model, model_dim, model_ver, excerpt)"
        " VALUES (5, 'library', 'entry', 'k', 0, 'x', 'bge', 384, 1, 'old row');"));
  }
  auto migrated = open_registry(old.path());
  ASSERT_TRUE(migrated) << migrated.error().message();
  auto hits = fetch_scored_units(**migrated, {5}, {1.0f});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().excerpt, "old row");
  // The row survives the migration, and the new column is NULL for it, which reads as no rerank
  // text.
  EXPECT_EQ(hits->front().rerank_text, std::nullopt);
}

TEST_F(RegistryTest, ReadOnlyOpenCountsAndNeverCreatesOrWrites) {
  put(unit(1, Corpus::Library, "a"));
  put(unit(2, Corpus::Lean, "b"));
  // The writable registry stays open meanwhile, so a read-only handle must work beside it.
  auto ro = open_registry_read_only(dir.path());
  ASSERT_TRUE(ro) << ro.error().message();
  auto stats = registry_corpus_stats(**ro);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->total, 2u);
  EXPECT_FALSE(upsert_unit_row(**ro, unit(3, Corpus::Library, "c")).has_value());

  // Opening read-only must fail when there is no registry. Creating an empty one would make a
  // wrong path look like a registry without units.
  TempDir empty;
  EXPECT_FALSE(open_registry_read_only(empty.path()).has_value());
  EXPECT_TRUE(empty.names().empty()) << "no registry file is made";
}

TEST_F(RegistryTest, SelectFiltersAndOrdersBySignedId) {
  // SQLite stores integers as signed 64-bit values. This id, 2^63 + 1, is kept as
  // -9223372036854775807 and therefore sorts before 3, yet it must come back as the same unsigned
  // number.
  const std::uint64_t high = 0x8000000000000001ull;
  put(unit(7, Corpus::Lean, "n1", "bge", "p"));
  put(unit(high, Corpus::Lean, "n2", "bge", "p"));
  put(unit(3, Corpus::Lean, "n3", "bge", std::nullopt));
  put(unit(9, Corpus::Code, "n1", "bge", "p", "item"));

  EXPECT_EQ(*select_unit_ids(*reg, {}), (std::vector<std::uint64_t>{high, 3, 7, 9}));
  UnitFilter lean_p;
  lean_p.corpus = Corpus::Lean;
  lean_p.project = "p";
  // Id 3 has the right corpus but a NULL project, and in SQL a comparison with NULL is not true.
  // Id 9 has the project but the wrong corpus.
  EXPECT_EQ(*select_unit_ids(*reg, lean_p), (std::vector<std::uint64_t>{high, 7})) << "NULL project never matches";
  // The constant 1=1 lets each condition be appended with its own AND, whichever fields are set.
  // The values are listed in the order of their placeholders, and a change to one order has to be
  // made to the other.
  EXPECT_EQ(select_unit_ids_sql(lean_p),
            (std::pair<std::string, std::vector<std::string>>{
                "SELECT id FROM units WHERE 1=1 AND corpus = ? AND project = ? ORDER BY id", {"lean", "p"}}));
  UnitFilter natives;
  // The name n1 also belongs to id 9, but that row is of kind "item" and is filtered out. The
  // unknown name zz just matches nothing.
  natives.native_ids = std::vector<std::string>{"n1", "n3", "zz"};
  natives.kind = "entry";
  EXPECT_EQ(select_unit_ids_sql(natives).first,
            "SELECT id FROM units WHERE 1=1 AND kind = ? AND native_id IN (?,?,?) ORDER BY id");
  EXPECT_EQ(*select_unit_ids(*reg, natives), (std::vector<std::uint64_t>{3, 7}));
  UnitFilter none;
  // An empty list means no unit may match, which differs from leaving the field unset, where
  // native ids are not checked.
  none.native_ids = std::vector<std::string>{};
  EXPECT_TRUE(select_unit_ids(*reg, none)->empty());
  // Filter values are bound, never spliced into the statement.
  UnitFilter hostile;
  hostile.project = "p' OR '1'='1";
  EXPECT_TRUE(select_unit_ids(*reg, hostile)->empty());
}

TEST_F(RegistryTest, StatisticsCoverEveryCorpusInOrder) {
  auto empty = registry_corpus_stats(*reg);
  ASSERT_TRUE(empty);
  // A corpus without rows is still listed, with a count of 0, in the order of kAllCorpora, so
  // callers may rely on positions.
  ASSERT_EQ(empty->per_corpus.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(empty->per_corpus[i].first, kAllCorpora[i]);
    EXPECT_EQ(empty->per_corpus[i].second, 0u);
  }
  EXPECT_EQ(empty->model, std::nullopt);
  EXPECT_EQ(empty->total, 0u);

  put(unit(1, Corpus::Library, "a"));
  put(unit(2, Corpus::Library, "b"));
  put(unit(3, Corpus::Workspace, "c"));
  auto stats = registry_corpus_stats(*reg);
  ASSERT_TRUE(stats);
  // Position 0 is the library and position 3 the workspace. The total is the sum, 2 + 1.
  EXPECT_EQ(stats->per_corpus[0].second, 2u);
  EXPECT_EQ(stats->per_corpus[3].second, 1u);
  EXPECT_EQ(stats->total, 3u);
  EXPECT_EQ(stats->model, "bge");
}

TEST_F(RegistryTest, ModelCheckRefusesMixedEmbeddingSpaces) {
  // With no rows there is nothing to disagree with, so every model is accepted.
  EXPECT_TRUE(check_embedding_model(*reg, "a", std::nullopt)) << "empty registry";
  put(unit(1, Corpus::Library, "x", "b"));
  put(unit(2, Corpus::Lean, "y", "a"));
  auto refused = check_embedding_model(*reg, "a", std::nullopt);
  ASSERT_FALSE(refused);
  // The models are listed in sorted order, not in the order of insertion: b was written first, and
  // the message says [a, b].
  EXPECT_EQ(refused.error().message(),
            "embedding model mismatch: the index holds vectors from [a, b] but the query embedder is `a`. Scores "
            "across different embedding spaces are meaningless, so this query is refused rather than answered "
            "wrongly. Repair it in place with `tamrow rag sync --corpus <name>`, which re-embeds every unit whose "
            "stored model differs from the current embedder. Alternatively set TAMROW_EMBEDDER to the model the "
            "index was built with.");
  // Scoped to Lean, only the row of model a is looked at, so the query passes although the whole
  // index is mixed.
  EXPECT_TRUE(check_embedding_model(*reg, "a", Corpus::Lean));
  // The library holds a single model, but not the query's. That is refused too, so the check does
  // more than look for a mixture.
  auto library = check_embedding_model(*reg, "a", Corpus::Library);
  ASSERT_FALSE(library);
  EXPECT_NE(library.error().message().find("the `library` corpus holds vectors from [b]"), std::string::npos);
}

// The check over the whole index walks the corpora one after another: a row
// of another model is found in whichever corpus it sits, first, last or
// between, and on either side of the query's model, while rows of every
// corpus holding the query's model pass.
TEST(RegistryModelCheck, FindsAnotherModelInAnyOneCorpus) {
  for (std::size_t odd = 0; odd < kAllCorpora.size(); ++odd) {
    // Model names are compared with the query's "b": "a" sorts before it and "c" after it, so a
    // check that looked at only the smallest or only the largest name would miss one of the two.
    for (const std::string other : {"a", "c"}) {
      SCOPED_TRACE(std::string(corpus_name(kAllCorpora[odd])) + " holds " + other);
      TempDir dir;
      auto reg = open_registry(dir.path());
      ASSERT_TRUE(reg) << reg.error().message();
      for (std::size_t i = 0; i < kAllCorpora.size(); ++i)
        ASSERT_TRUE(upsert_unit_row(**reg, unit(i + 1, kAllCorpora[i], "n" + std::to_string(i), "b")));
      // Passes while all corpora hold the query's model, so the refusal that follows is due to the
      // one row added next. Its id of 100 is clear of the ids used in the loop and replaces none
      // of those rows.
      EXPECT_TRUE(check_embedding_model(**reg, "b", std::nullopt));
      ASSERT_TRUE(upsert_unit_row(**reg, unit(100, kAllCorpora[odd], "odd", other)));
      auto whole = check_embedding_model(**reg, "b", std::nullopt);
      ASSERT_FALSE(whole);
      const std::string models = other == "a" ? "[a, b]" : "[b, c]";
      EXPECT_NE(whole.error().message().find("the index holds vectors from " + models), std::string::npos)
          << whole.error().message();
      // Asked one corpus at a time, only the corpus with the extra row refuses. The others are not
      // affected by it.
      for (std::size_t i = 0; i < kAllCorpora.size(); ++i)
        EXPECT_EQ(check_embedding_model(**reg, "b", kAllCorpora[i]).has_value(), i != odd)
            << corpus_name(kAllCorpora[i]);
    }
  }
}

TEST_F(RegistryTest, FetchKeepsIdOrderSkipsMissingRowsAndPairsScoresByPosition) {
  Unit five = unit(5, Corpus::Library, "five");
  five.project = "p";
  five.rerank_text = "long text";
  put(five);
  put(unit(6, Corpus::Code, "six"));
  // Scores belong to positions in the id list, not to the rows found. Id 9 has no row but still
  // uses up 0.25, the second mention of 5 brings 0.75 and overrides 0.5, and 6 has no score left
  // and gets 0. A repeated id gives a hit each time.
  auto hits = fetch_scored_units(*reg, {5, 9, 5, 6}, {0.5f, 0.25f, 0.75f});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].native_id, "five");
  EXPECT_EQ((*hits)[0].score, 0.75f) << "the later score of a repeated id";
  EXPECT_EQ((*hits)[0].project, "p");
  EXPECT_EQ((*hits)[0].rerank_text, "long text");
  EXPECT_EQ((*hits)[1].native_id, "five");
  EXPECT_EQ((*hits)[2].native_id, "six");
  EXPECT_EQ((*hits)[2].score, 0.0f) << "beyond the scores";
  EXPECT_EQ((*hits)[2].corpus, Corpus::Code);

  // A corpus name that does not parse reads as library; an unreadable row is
  // skipped without failing the others.
  ASSERT_TRUE(reg->db.exec("UPDATE units SET corpus = 'Lean' WHERE id = 6;"
                           "INSERT INTO units (id, corpus, kind, native_id, ord, content_sha, model, model_dim,"
                           " model_ver, excerpt) VALUES (8, 'code', 'k', 'n', 'not a number', 'x', 'm', 1, 1, 'e');"));
  // Row 6 now says 'Lean' with a capital, which is not the stored spelling "lean". Row 8 has text
  // in ord, which SQLite keeps as text because it does not look like a number. The empty score
  // list is allowed as well.
  auto odd = fetch_scored_units(*reg, {6, 8}, {});
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 1u);
  EXPECT_EQ(odd->front().corpus, Corpus::Library);
}

TEST_F(RegistryTest, RerankUpdateIsAllOrNothing) {
  put(unit(1, Corpus::Library, "a"));
  put(unit(2, Corpus::Library, "b"));
  // Id 77 has no row. That is not an error, and it is not counted among the changed rows.
  auto changed = update_rerank_texts(*reg, {{1, "one"}, {2, "two"}, {77, "none"}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(*update_rerank_texts(*reg, {}), 0u);

  // A trigger makes the second update fail: the first must roll back.
  ASSERT_TRUE(reg->db.exec("CREATE TRIGGER refuse BEFORE UPDATE ON units WHEN NEW.rerank_text = 'bad'"
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // The first update succeeds before the second is refused. ABORT undoes only the statement that
  // failed, so the text "changed" goes away only if update_rerank_texts rolls back its whole
  // transaction.
  auto failed = update_rerank_texts(*reg, {{1, "changed"}, {2, "bad"}, {1, "again"}});
  ASSERT_FALSE(failed);
  auto hits = fetch_scored_units(*reg, {1, 2}, {});
  ASSERT_TRUE(hits);
  EXPECT_EQ((*hits)[0].rerank_text, "one");
  EXPECT_EQ((*hits)[1].rerank_text, "two");
}

TEST_F(RegistryTest, UpsertReplacesAndDeleteIgnoresAbsentIds) {
  put(unit(1, Corpus::Library, "a"));
  // The same id with another corpus and native id: the row is replaced as a whole, so the count
  // moves from the library to Lean and no second row appears.
  Unit replaced = unit(1, Corpus::Lean, "b");
  put(replaced);
  EXPECT_EQ(*count_corpus_units(*reg, Corpus::Library), 0u);
  EXPECT_EQ(*count_corpus_units(*reg, Corpus::Lean), 1u);
  // The one existing id stands between two absent ones, so an absent id must neither fail the call
  // nor stop it before the rest.
  ASSERT_TRUE(delete_unit_rows(*reg, {42, 1, 43}));
  EXPECT_TRUE(all_unit_ids(*reg)->empty());
}

// Searches and reports read the last commit: rows of a write still under
// way are in none of their answers until it commits, and a write goes on
// while they read.
TEST_F(RegistryTest, ReadsSeeTheLastCommitWhileAWriteIsUnderWay) {
  put(unit(1, Corpus::Library, "a"));
  {
    // The mutex is held only for this statement and is free again before put runs. BEGIN IMMEDIATE
    // takes SQLite's write lock at once, and the upsert below then belongs to this open
    // transaction instead of committing on its own.
    std::lock_guard lock(reg->mutex);
    ASSERT_TRUE(reg->db.exec("BEGIN IMMEDIATE"));
  }
  put(unit(2, Corpus::Library, "b"));
  // A SQLite connection sees its own uncommitted rows, so leaving out id 2 means that the read
  // does not go through the connection that is writing. It must also return without waiting for
  // the commit.
  auto ids = all_unit_ids(*reg);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::unordered_set<std::uint64_t>{1}));
  // The uncommitted row is treated like a missing one: id 2 is skipped and the hit for id 1 is
  // still returned.
  auto hits = fetch_scored_units(*reg, {1, 2}, {0.5f, 0.25f});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().native_id, "a");
  auto count = count_corpus_units(*reg, Corpus::Library);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
  {
    std::lock_guard lock(reg->mutex);
    ASSERT_TRUE(reg->db.exec("COMMIT"));
  }
  // The same call on the same registry now sees both rows, so readers must not hold on to an old
  // snapshot between calls.
  ids = all_unit_ids(*reg);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::unordered_set<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace tamrow::rag
