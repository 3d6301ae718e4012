/*
 * Checks three ways to answer a semantic query: a fixed list, a workspace index and the unified
 * index. For a workspace, opening reads the metadata file, finds the data root and then needs the
 * text index and the substrate file, in that order. A query then searches by words and by vector,
 * and fuse_candidates() joins both lists into one score. The fusion tests call that step directly
 * with made-up scores, while the workspace tests write real files into temporary directories and
 * go through the opener.
 */
#include "compose/semantic/semantic_layer.hpp"
#include "compose/semantic/workspace_retrieval.hpp"

#include "fixtures.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/sync.hpp"
#include "rag/unit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tamrow::compose {
namespace {

using testing::TempDir;
using fixture::vec;

std::vector<std::tuple<std::string, std::optional<std::string>, float>> view(const std::vector<FusedHit>& hits) {
  std::vector<std::tuple<std::string, std::optional<std::string>, float>> out;
  for (const auto& h : hits) out.emplace_back(h.node_id, h.kind, h.score);
  return out;
}
using Row = std::tuple<std::string, std::optional<std::string>, float>;

TEST(Fusion, LexicalOnlyIsNormalisedByTheBest) {
  // Lexical scores are divided by the best one, 8, and weighted by the default 0.5: 8/8 gives 0.5
  // and 2/8 gives 0.125.
  auto f = fuse_candidates({{"a", "para", 8.0f}, {"b", "eq", 2.0f}}, {}, 5, {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(view(*f), (std::vector<Row>{{"a", "para", 0.5f}, {"b", "eq", 0.125f}}));
}

TEST(Fusion, DenseOnlyIsHalfTheClampedCosineWithoutKind) {
  // Cosines are clamped to 0..1 before the weight, so 1.5 counts as 1 and -0.4 as 0. The clamped y
  // is still a hit. A kind comes from the lexical side only, so these have none.
  auto f = fuse_candidates({}, {{"x", 0.8f}, {"y", -0.4f}, {"z", 1.5f}}, 5, {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(view(*f), (std::vector<Row>{{"z", std::nullopt, 0.5f}, {"x", std::nullopt, 0.4f}, {"y", std::nullopt, 0.0f}}));
}

TEST(Fusion, BothSidesAddUpAndARepeatedLexicalIdKeepsItsLaterOccurrence) {
  // The best lexical score is still 4, from the occurrence of a that is then replaced. So a
  // becomes 2/4 and b becomes 1/4, not 2/2 and 1/2.
  auto f = fuse_candidates({{"a", "first", 4.0f}, {"b", "eq", 1.0f}, {"a", "second", 2.0f}}, {{"a", 0.8f}}, 5, {});
  ASSERT_TRUE(f.has_value());
  // a: lexical 2/4 = 0.5 from its later occurrence, dense 0.8 -> 0.25 + 0.4.
  EXPECT_EQ(view(*f), (std::vector<Row>{{"a", "second", 0.65f}, {"b", "eq", 0.125f}}));
  EXPECT_FLOAT_EQ((*f)[0].lexical, 0.5f);
  EXPECT_FLOAT_EQ((*f)[0].dense, 0.8f);

  auto top = fuse_candidates({{"n", "para", 3.0f}}, {{"n", 0.8f}}, 5, {});
  ASSERT_TRUE(top.has_value());
  EXPECT_FLOAT_EQ((*top)[0].score, 0.9f);
}

TEST(Fusion, EqualScoresComeInNodeIdOrderAndKCuts) {
  std::vector<std::pair<std::string, float>> dense;
  // The ids go in unsorted and with equal scores. The order must be settled before the cut: the
  // first four given would be m, c, x and a, where a, b, c and m are wanted.
  for (const char* id : {"m", "c", "x", "a", "q", "b"}) dense.emplace_back(id, 0.6f);
  auto f = fuse_candidates({}, dense, 4, {});
  ASSERT_TRUE(f.has_value());
  std::vector<std::string> ids;
  for (const auto& h : *f) ids.push_back(h.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "m"}));
  auto none = fuse_candidates({{"a", "k", 1.0f}}, dense, 0, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(Fusion, WeightsThatDoNotSumToOneAreRefused) {
  auto f = fuse_candidates({}, {}, 5, {0.7f, 0.5f});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().display(), "invariant: weights must sum to 1.0; got 0.7 + 0.5 = 1.2");
  EXPECT_TRUE(fuse_candidates({}, {}, 5, {0.6f, 0.4f}).has_value());
}

TEST(FixedSource, HitsUpToKAndTheSameFailureEveryTime) {
  FixedSemanticSource s{std::nullopt, {{"a", "k", "", 1.0f, std::nullopt}, {"b", "k", "", 0.5f, "key"}}};
  EXPECT_EQ(query_fixed_source(s, 10)->size(), 2u);
  EXPECT_EQ(*query_fixed_source(s, 1), std::vector<SemanticLayerHit>{s.hits[0]});
  EXPECT_TRUE(query_fixed_source(s, 0)->empty());
  // The source is asked twice because giving out the error must not use it up; the context has to
  // survive as well.
  FixedSemanticSource failing{LayerError::other(Error("root cause").context("open rag")), {}};
  for (int i = 0; i < 2; ++i) {
    auto r = query_fixed_source(failing, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), LayerError::Kind::Other);
    EXPECT_EQ(r.error().message(), "open rag: root cause");
  }
}

// ---- the workspace index -----------------------------------------------------

struct Workspace {
  // Project and data root are separate directories, so the tests can leave out or break one half
  // at a time. Both start without any workspace files: a test writes the metadata with meta() or
  // calls make_workspace().
  TempDir project, data;
  std::shared_ptr<fixture::FixedEmbedder> embedder = std::make_shared<fixture::FixedEmbedder>();
  DataRootResolver root() const {
    return [p = data.path()]() -> Res<fs::Path> { return p; };
  }
  Result<std::shared_ptr<WorkspaceRetrieval>, LayerError> open() const {
    return open_workspace_retrieval(project.path(), embedder, root());
  }
  void meta(const std::string& text) const { project.write(".tamrow/workspace.json", text); }
};

TEST(WorkspaceOpener, FailuresInOrderEachNamingTheFirstMissingPiece) {
  Workspace w;
  const std::string meta = (w.project / ".tamrow/workspace.json").string();
  const std::string dir = (w.data / "workspaces").string();
  // The lambda returns a string, and ASSERT macros work only in functions that return void, hence
  // EXPECT with an early return before the error is read.
  auto reason = [&](const DataRootResolver& root) {
    auto r = open_workspace_retrieval(w.project.path(), w.embedder, root);
    EXPECT_FALSE(r.has_value());
    if (r) return std::string("opened");
    EXPECT_EQ(r.error().kind(), LayerError::Kind::Unavailable);
    return r.error().reason();
  };
  const DataRootResolver no_root = []() -> Res<fs::Path> { return tl::unexpected(Error("HOME is not set")); };

  // No metadata wins even over an unresolvable data root.
  EXPECT_EQ(reason(no_root), "no .tamrow/workspace.json at " + w.project.path().string());
  // From here the steps supply or repair one piece after another and leave the later ones missing,
  // so they depend on their order.
  w.project.write(".tamrow/workspace.json", "\xff\xfe");
  EXPECT_EQ(reason(w.root()).rfind("could not read " + meta + ": ", 0), 0u);
  w.meta("{\"id\": ");
  EXPECT_EQ(reason(w.root()).rfind("malformed " + meta + ": ", 0), 0u);
  for (const char* bad : {R"({"id": 42})", R"(["id"])", R"({"name": "x"})"}) {
    w.meta(bad);
    EXPECT_EQ(reason(w.root()), meta + " has no `id` field") << bad;
  }
  // The id becomes part of file names under workspaces/, so an id with path separators could lead
  // out of that directory and must be refused.
  w.meta(R"({"id": "../../etc"})");
  EXPECT_NE(reason(w.root()).find("not a single file name"), std::string::npos);
  w.meta(R"({"id": "ws1"})");
  EXPECT_EQ(reason(no_root), "cannot resolve tamrow data root: HOME is not set");
  EXPECT_EQ(reason(w.root()), "no fts5 full-text index at " + dir + "/ws1.fts5 (workspace not indexed yet)");
  std::filesystem::create_directories(w.data / "workspaces/ws1.fts5");
  EXPECT_EQ(reason(w.root()), "no workspace substrate at " + dir + "/ws1.sqlite (workspace not indexed yet)");
}

TEST(WorkspaceOpener, AnEmptyIndexDirectoryReadsAsEmptyAndNothingIsCreated) {
  Workspace w;
  w.meta(R"({"id": "ws1"})");
  std::filesystem::create_directories(w.data / "workspaces/ws1.fts5");
  w.data.write("workspaces/ws1.sqlite", "");
  const auto before = w.data.names("workspaces");
  auto h = w.open();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  auto hits = query_workspace_source({*h}, "banach", 5);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(w.data.names("workspaces/ws1.fts5").empty());
  // Releases the handle before the directory is listed again, since SQLite may keep side files
  // beside an open database and these would spoil the comparison.
  h->reset();
  EXPECT_EQ(w.data.names("workspaces"), before);
}

TEST(WorkspaceOpener, AnIndexOfAnotherSchemaIsRefused) {
  Workspace w;
  w.meta(R"({"id": "ws1"})");
  w.data.write("workspaces/ws1.sqlite", "");
  std::filesystem::create_directories(w.data / "workspaces/ws1.fts5");
  {
    // The inner scope closes this connection before the index is opened. The database is in the
    // right place but carries another marker and other columns, and the answer is a query failure,
    // not unavailable, since an index is there.
    auto db = sqlite::Db::open(w.data / "workspaces/ws1.fts5" / kWorkspaceFullTextDb, sqlite::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE tamrow_schema(marker TEXT); INSERT INTO tamrow_schema VALUES('other 1');"
                         "CREATE VIRTUAL TABLE workspace_text USING fts5(title, body);"));
  }
  auto h = w.open();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind(), LayerError::Kind::QueryFailed);
  EXPECT_EQ(h.error().reason(), "open retrieval index: fts5: An index exists but the schema does not match.");
}

TEST(WorkspaceOpener, TwoOpensAtOnceBothSucceed) {
  Workspace w;
  fixture::make_workspace(w.project.path(), w.data.path(), "ws1",
                          {{"n1", "theorem", "the banach fixed point theorem", vec({1.0f})}});
  auto first = w.open();
  // The first handle is still open here, so opening must not take a lock that shuts out a second
  // reader.
  auto second = w.open();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(query_workspace_source({*first}, "banach", 5)->size(), 1u);
  EXPECT_EQ(query_workspace_source({*second}, "banach", 5)->size(), 1u);
}

TEST(WorkspaceSource, LexicalAndDenseFusedWithKindsFromTheTextIndex) {
  Workspace w;
  // n1 has the words, but its vector is at right angles to the query's, so it scores 0.5 from
  // words alone. n3 has no text and scores 0.5 from cosine 1. The tie goes to the lower id. n2
  // holds banach only once and ranks below, and n4 matches neither way.
  fixture::make_workspace(w.project.path(), w.data.path(), "ws1",
                          {{"n1", "theorem", "banach fixed point theorem banach", vec({0.0f, 1.0f})},
                           {"n2", "definition", "a banach space is complete", std::nullopt},
                           {"n3", "", "", vec({1.0f})},
                           {"n4", "remark", "hilbert spaces", std::nullopt}});
  w.embedder->vectors["banach"] = vec({1.0f});
  auto h = w.open();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  auto hits = query_workspace_source({*h}, "banach", 5);
  ASSERT_TRUE(hits.has_value()) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  // n3 is found by meaning alone (cosine 1), n1 best by words.
  EXPECT_EQ((*hits)[0].node_id, "n1");
  EXPECT_FLOAT_EQ((*hits)[0].score, 0.5f);
  EXPECT_EQ((*hits)[0].kind, "theorem");
  EXPECT_EQ((*hits)[1].node_id, "n3");
  // n3 is not in the text index, so its missing kind is given as unknown.
  EXPECT_EQ((*hits)[1].kind, "unknown");
  EXPECT_FLOAT_EQ((*hits)[1].score, 0.5f);
  EXPECT_EQ((*hits)[2].node_id, "n2");
  for (const auto& hit : *hits) {
    EXPECT_TRUE(hit.text.empty());
    EXPECT_FALSE(hit.source_cite_key.has_value());
  }
  EXPECT_EQ(query_workspace_source({*h}, "banach", 1)->size(), 1u);
}

TEST(WorkspaceSource, WordsOfFortyBytesOrMoreAreNotSearched) {
  const std::string w39(39, 'a'), w40(40, 'b');
  // "É" is two bytes, lower-cased as well: 20 of them make a 40-byte word.
  std::string accented;
  for (int i = 0; i < 20; ++i) accented += "\u00c9";
  // A dropped word leaves one blank in its place, and the text around it stays: between fixed and
  // point that makes three blanks. The limit is in bytes, so 39 are kept and 40 are not.
  const std::pair<std::string, std::string> cases[] = {
      {"banach " + w39, "banach " + w39},
      {"banach " + w40, "banach  "},
      {"\"fixed " + w40 + " point\"", "\"fixed   point\""},
      {w40 + "-banach", " -banach"},
      {accented + " x", "  x"},
      {"", ""},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(drop_long_tokens(query), want) << query;

  // A long word beside a short one leaves the short one to find its
  // document, where asking for both would find nothing.
  Workspace w;
  fixture::make_workspace(w.project.path(), w.data.path(), "ws1",
                          {{"n1", "theorem", "banach fixed point " + w40, std::nullopt}});
  // With no query vector, a hit can come from the words alone.
  w.embedder->answer_nothing = true;
  auto h = w.open();
  ASSERT_TRUE(h.has_value());
  for (const std::string q : {"banach " + std::string(45, 'z'), "banach " + w40}) {
    auto hits = query_workspace_source({*h}, q, 5);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    EXPECT_EQ(hits->size(), 1u) << q;
  }
}

TEST(WorkspaceSource, HostileQueryTextNeverBreaksTheLexicalSearch) {
  Workspace w;
  fixture::make_workspace(w.project.path(), w.data.path(), "ws1",
                          {{"n1", "theorem", "banach fixed point", std::nullopt}});
  w.embedder->answer_nothing = true;
  auto h = w.open();
  ASSERT_TRUE(h.has_value());
  // Each text is searched as plain words; none is read as FTS5 syntax.
  const std::pair<const char*, std::size_t> cases[] = {
      {"\"banach", 1}, {"NEAR(banach point", 0}, {"text:banach", 0}, {"banach point)", 1}, {"banach*)", 1},
      {"^banach -point", 1}, {"banach AND", 0}, {"\"", 0}, {"node_id:n1", 0}};
  // The document must hold all the plain words: "near", "text" and "and" are not in it, which
  // gives 0. The minus excludes nothing, and a lone quote holds no word.
  for (const auto& [q, n] : cases) {
    auto hits = query_workspace_source({*h}, q, 5);
    ASSERT_TRUE(hits.has_value()) << q << ": " << hits.error().message();
    EXPECT_EQ(hits->size(), n) << q;
  }
}

TEST(WorkspaceSource, AFailingEmbedderIsAQueryFailureNamingTheModel) {
  Workspace w;
  // The document matches by words, but a failed embedding fails the whole query instead of leaving
  // the lexical hits.
  fixture::make_workspace(w.project.path(), w.data.path(), "ws1", {{"n1", "theorem", "banach", std::nullopt}});
  w.embedder->failure = "model broke";
  auto h = w.open();
  ASSERT_TRUE(h.has_value());
  auto hits = query_workspace_source({*h}, "banach", 5);
  ASSERT_FALSE(hits.has_value());
  EXPECT_EQ(hits.error().message(), "layer query failed: ml: worker returned an error: model broke");
}

// Hits of the unified index keep its rank order with the score 1/(r+1); only
// units of the library corpus name a citation key.
TEST(UnifiedSource, RankScoresAndCitationKeysOfLibraryUnits) {
  TempDir dir;
  auto embedder = std::make_shared<testing::BagEmbedder>("bag-model", 256);
  auto index = rag::open_unified_index(dir / "rag");
  ASSERT_TRUE(index) << index.error().message();
  std::vector<rag::UnitDraft> lib = {
      rag::build_unit(rag::Corpus::Library, std::nullopt, "entry", "heat", 0, "heat kernel bounds on manifolds"),
      rag::build_unit(rag::Corpus::Library, std::nullopt, "entry", "graphs", 0, "heat flow on expander graphs"),
  };
  ASSERT_TRUE(rag::sync_corpus(**index, lib, rag::Corpus::Library, *embedder));
  rag::SyncOptions proj;
  proj.project = "notes";
  std::vector<rag::UnitDraft> notes = {
      rag::build_unit(rag::Corpus::Filesystem, "notes", "md_chunk", "heat.md", 0, "scribbles about heat kernel bounds"),
  };
  ASSERT_TRUE(rag::sync_corpus(**index, notes, rag::Corpus::Filesystem, *embedder, proj));

  // The index moves into the source here, so `index` must not be used afterwards.
  UnifiedSemanticSource source{std::shared_ptr<rag::UnifiedIndex>(std::move(*index)), embedder, true, std::nullopt};
  auto hits = query_unified_source(source, "heat kernel bounds", 3);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((std::vector<float>{(*hits)[0].score, (*hits)[1].score, (*hits)[2].score}),
            (std::vector<float>{1.0f, 0.5f, 0.33333334f}));
  // The order of the units is not checked, so each key is checked by id: the note has none and a
  // library unit gives its own id.
  for (const auto& h : *hits) {
    SCOPED_TRACE(h.node_id);
    if (h.node_id == "heat.md") EXPECT_EQ(h.source_cite_key, std::nullopt);
    else EXPECT_EQ(h.source_cite_key, h.node_id);
  }
  auto one = query_unified_source(source, "heat kernel bounds", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().score, 1.0f);
}

}  // namespace
}  // namespace tamrow::compose
