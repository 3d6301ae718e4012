// The read path: the model check, dense and fused rankings under scopes,
// and the cross-encoder stage.

#include "fake_models.hpp"
#include "rag/index.hpp"
#include "rag/query.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::rag {
namespace {

using testing::BagEmbedder;
using testing::ScriptedReranker;
using testing::TempDir;

// Adds chained setters to UnitQuery and no data of its own, so copying a Q into a plain UnitQuery
// loses nothing. Each setter changes the object and returns a copy, which lets calls chain on the
// temporary that q_of returns.
struct Q : UnitQuery {
  Q with_corpus(Corpus c) { corpus = c; return *this; }
  Q with_project(std::string p) { project = std::move(p); return *this; }
  Q with_kind(std::string k) { kind = std::move(k); return *this; }
  Q with_native_ids(std::vector<std::string> ids) { native_ids = std::move(ids); return *this; }
  Q with_hybrid(bool h) { hybrid = h; return *this; }
};
Q q_of(std::string text, std::size_t k) {
  Q q;
  q.text = std::move(text);
  q.top_k = k;
  return q;
}

// An index with four units, all embedded by bag-model: three in the library corpus and one in
// project "notes" of the filesystem corpus. The index is declared after the directory, so it is
// destroyed first, while its directory still exists.
struct Fixture {
  TempDir dir;
  BagEmbedder emb{"bag-model", 256};
  std::unique_ptr<UnifiedIndex> index;
  Fixture() {
    index = std::move(*open_unified_index(dir / "rag"));
    std::vector<UnitDraft> lib = {
        build_unit(Corpus::Library, std::nullopt, "entry", "heat", 0, "heat kernel bounds on manifolds"),
        build_unit(Corpus::Library, std::nullopt, "entry", "graphs", 0, "expander graphs and spectral gaps"),
        build_unit(Corpus::Library, std::nullopt, "pdf_chunk", "waves", 0, "wave equation energy estimates"),
    };
    // gtest's ASSERT macros cannot be used in a constructor, so a failed setup is recorded with
    // EXPECT and the test body still runs.
    EXPECT_TRUE(sync_corpus(*index, lib, Corpus::Library, emb));
    SyncOptions proj;
    proj.project = "notes";
    std::vector<UnitDraft> fs = {
        build_unit(Corpus::Filesystem, "notes", "md_chunk", "heat.md", 0, "scribbles about heat"),
    };
    EXPECT_TRUE(sync_corpus(*index, fs, Corpus::Filesystem, emb, proj));
  }
  // Returns the native ids in rank order. A failed query is recorded as a test failure before the
  // empty list is returned, so a test that expects no hits cannot pass because of an error.
  std::vector<std::string> ids(const UnitQuery& q) {
    auto hits = hybrid_query(*index, emb, q);
    EXPECT_TRUE(hits) << hits.error().message();
    std::vector<std::string> out;
    if (hits) for (const auto& h : *hits) out.push_back(h.native_id);
    return out;
  }
};

TEST(HybridQuery, RanksAndScopes) {
  Fixture f;
  const UnitQuery q = q_of("heat kernel bounds", 2);
  // No scope is set, so both corpora compete for the two places. "heat" shares three words with
  // the query and "heat.md" one, while the other two units share none.
  auto hits = hybrid_query(*f.index, f.emb, q);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((std::vector<std::string>{hits->at(0).native_id, hits->at(1).native_id}),
            (std::vector<std::string>{"heat", "heat.md"}));
  EXPECT_GT(hits->at(0).score, 0.5f);
  EXPECT_EQ(hits->at(1).project, "notes");
  EXPECT_EQ(hits->at(0).project, std::nullopt);

  // With room for five hits, the scope alone decides how many come back. The "waves" chunk below
  // has no word in common with the query and is still returned, since dense ranking orders units
  // without dropping weak ones.
  EXPECT_EQ(f.ids(q_of("heat kernel", 5).with_corpus(Corpus::Filesystem)),
            (std::vector<std::string>{"heat.md"}));
  EXPECT_EQ(f.ids(q_of("heat kernel", 5).with_kind("pdf_chunk")), (std::vector<std::string>{"waves"}));
  EXPECT_EQ(f.ids(q_of("heat kernel", 5).with_project("elsewhere")), (std::vector<std::string>{}));
  // An empty native-id list scopes to nothing; an absent one to everything.
  EXPECT_EQ(f.ids(q_of("heat", 5).with_native_ids(std::vector<std::string>{}).with_hybrid(true)),
            (std::vector<std::string>{}));
  // A top_k of 0 is a valid query with an empty answer, not an error.
  EXPECT_EQ(f.ids(q_of("heat", 0)), (std::vector<std::string>{}));
}

TEST(HybridQuery, FusedScoresArePositionalAndRespectTheNativeIdScope) {
  Fixture f;
  auto hits = hybrid_query(*f.index, f.emb, q_of("heat kernel bounds", 3).with_hybrid(true));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  // Fused scores depend on the rank alone: 1/1, 1/2, 1/3. They say nothing about how close a match
  // is and cannot be compared with the dense scores above.
  EXPECT_FLOAT_EQ(hits->at(0).score, 1.0f);
  EXPECT_FLOAT_EQ(hits->at(1).score, 0.5f);
  EXPECT_FLOAT_EQ(hits->at(2).score, 1.0f / 3.0f);
  EXPECT_EQ(hits->at(0).native_id, "heat");
  // The full-text search cannot express a native-id scope; its hits outside
  // the scope are dropped before the cut, so the scoped unit still comes.
  EXPECT_EQ(f.ids(q_of("heat kernel bounds", 1).with_native_ids(std::vector<std::string>{"graphs"}).with_hybrid(true)),
            (std::vector<std::string>{"graphs"}));
}

TEST(HybridQuery, RefusesAStoreHoldingVectorsOfTwoModels) {
  Fixture f;
  // Same dimension as the fixture's embedder, so the vectors would fit together numerically. Only
  // the stored model name shows that they belong to different spaces.
  BagEmbedder other("other-model", 256);
  SyncOptions proj;
  proj.project = "second";
  ASSERT_TRUE(sync_corpus(*f.index, {build_unit(Corpus::Filesystem, "second", "md_chunk", "x.md", 0, "text")},
                          Corpus::Filesystem, other, proj));
  // One unit of the other model is enough to refuse a query without a scope, even though the
  // embedder matches the other four units.
  auto hits = hybrid_query(*f.index, f.emb, q_of("heat", 3));
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message(),
            "embedding model mismatch: the index holds vectors from [bag-model, other-model] but the query embedder "
            "is `bag-model`. Scores across different embedding spaces are meaningless, so this query is refused "
            "rather than answered wrongly. Repair it in place with `tamrow rag sync --corpus <name>`, which "
            "re-embeds every unit whose stored model differs from the current embedder. Alternatively set "
            "TAMROW_EMBEDDER to the model the index was built with.");
  // Scoped to a corpus of one model, the query is answered.
  auto scoped = hybrid_query(*f.index, f.emb, q_of("heat", 3).with_corpus(Corpus::Library));
  ASSERT_TRUE(scoped) << scoped.error().message();
  // The check looks only at rows inside the query's scope. The other-model unit lies in the
  // filesystem corpus, so all three library units are ranked.
  EXPECT_EQ(scoped->size(), 3u);
}

TEST(HybridQuery, EmptyStoreAnswersNothing) {
  TempDir dir;
  auto index = open_unified_index(dir / "rag");
  ASSERT_TRUE(index);
  BagEmbedder emb;
  // With no rows there is no stored model to disagree with, so the check passes, and the dense and
  // the fused path must both return an empty list instead of an error.
  for (bool hybrid : {false, true}) {
    auto hits = hybrid_query(**index, emb, q_of("anything", 5).with_hybrid(hybrid));
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_TRUE(hits->empty());
  }
}

// The excerpt and the rerank text are separate, so a test can see which of the two reaches the
// reranker.
UnitHit hit(std::string id, std::string excerpt, std::optional<std::string> rerank, float score) {
  UnitHit h;
  h.native_id = std::move(id);
  h.excerpt = std::move(excerpt);
  h.rerank_text = std::move(rerank);
  h.score = score;
  return h;
}

TEST(RerankHits, OrderKeepFloorAndTheSingleHit) {
  // Logits are looked up by passage text. The first hit is listed under its rerank text "long a"
  // and not under its excerpt "a", so a call that sent the excerpt would not find the logit 2.
  ScriptedReranker rr({{"long a", 2.0f}, {"b", 5.0f}, {"c", -1.0f}});
  const std::vector<UnitHit> hits = {hit("a", "a", "long a", 0.9f), hit("b", "b", std::nullopt, 0.8f),
                                     hit("c", "c", std::nullopt, 0.7f)};
  auto ids = [](const Res<std::vector<UnitHit>>& r) {
    std::vector<std::string> out;
    for (const auto& h : *r) out.push_back(h.native_id);
    return out;
  };
  // The logits 2, 5 and -1 put b before a, and the limit of 2 cuts c. The order by the original
  // scores, a before b, is overruled.
  auto r = rerank_hits(hits, std::nullopt, rr, "q", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a"}));
  // The logit replaces the score the hit came in with.
  EXPECT_FLOAT_EQ(r->at(0).score, 5.0f);
  EXPECT_EQ(rr.passages(), (std::vector<std::string>{"long a", "b", "c"})) << "rerank text before excerpt";
  r = rerank_hits(hits, 2.0f, rr, "q", 5);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a"})) << "a floor equal to a logit keeps it";
  // Even the best logit, 5, lies below this floor. The answer is then empty and does not go back
  // to the original ranking.
  r = rerank_hits(hits, 6.0f, rr, "q", 5);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(rerank_hits(hits, std::nullopt, rr, "q", 0)->empty());

  // A single hit has nothing to be ordered against, so without a floor the model is not called,
  // and the unchanged call count proves it. With a floor the hit must be scored after all: c's
  // logit of -1 is below 0, so it is dropped.
  const int before = rr.calls();
  r = rerank_hits({hits[2]}, std::nullopt, rr, "q", 3);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FLOAT_EQ(r->at(0).score, 0.7f) << "one hit without a floor keeps its score";
  EXPECT_EQ(rr.calls(), before);
  r = rerank_hits({hits[2]}, 0.0f, rr, "q", 3);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace tamrow::rag
