// Semantic code search over a hand-written code store with an in-process
// embedder: the item texts, the meta file, when a stored index is reused and
// when it is rebuilt (including the state a crash between the vector files
// and the meta file leaves), the kind filter's 4 × k window, the error texts,
// and the report.
#include "base/files.hpp"
#include "retrieval/dense.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/report.hpp"
#include "rust-indexer/semantic.hpp"
#include "rust-indexer/support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace tamrow::rust_indexer {
namespace {

namespace fsys = std::filesystem;
using hypergraph::NodeId;
using testing::rust::HandStore;

// Gives every text the vector of the angle written after "angle:" in it (in
// degrees; 0 when there is none): cos·a + sin·b with a and b orthogonal
// two-valued patterns, which the 4-bit store holds exactly, so that the
// score against the query "angle:0" is the cosine of the angle. Records the
// size of every call.
class AngleEmbedder final : public ml::Embedder {
 public:
  ml::MlResult<std::vector<ml::Vector>> embed(std::span<const std::string> texts) const override {
    calls.push_back(texts.size());
    if (fail) return tl::unexpected(ml::WorkerError::remote("model crashed"));
    // A query (one text) always gets its vector.
    const std::size_t keep = texts.size() > 1 ? texts.size() - std::min(drop, texts.size()) : texts.size();
    std::vector<ml::Vector> out;
    for (std::size_t i = 0; i < keep; ++i) out.push_back(vector_of(texts[i]));
    if (no_vectors) out.clear();
    return out;
  }
  std::size_t dim() const override { return out_dim; }
  std::string_view model_name() const override { return model; }

  ml::Vector vector_of(const std::string& text) const {
    double deg = 0;
    if (const auto at = text.find("angle:"); at != std::string::npos) deg = std::stod(text.substr(at + 6));
    const double rad = deg * M_PI / 180.0, c = std::cos(rad), s = std::sin(rad);
    const double unit = 1.0 / std::sqrt(static_cast<double>(out_dim));
    ml::Vector v(out_dim);
    for (std::size_t i = 0; i < out_dim; ++i) v[i] = static_cast<float>((c + (i % 2 == 0 ? s : -s)) * unit);
    return v;
  }
  std::size_t embedded_texts() const { return std::accumulate(calls.begin(), calls.end(), std::size_t{0}); }

  mutable std::vector<std::size_t> calls;
  std::string model = "fake-model";
  std::size_t out_dim = 384;
  std::size_t drop = 0;  // the last `drop` texts of each batch get no vector
  bool no_vectors = false;
  bool fail = false;
};

struct Fixture {
  testing::TempDir dir;
  HandStore hs{dir.path() / "store.sqlite"};
  fsys::path base = dir.path() / "code_dense.sqlite";
  AngleEmbedder embedder;

  NodeId fn_at(const std::string& name, int angle, std::string_view kind = kind::fn) {
    return hs.add(kind, {{"name", name},
                         {"signature_summary", "fn " + name + "() // angle:" + std::to_string(angle)},
                         {"span", {{"file", "src/" + name + ".rs"}, {"begin", {angle + 1, 0}}}}});
  }
  IxResult<std::vector<SemanticHit>> search(std::size_t k, std::optional<std::string> kind = {},
                                            const BuildProbe& probe = {}) {
    return semantic_search(base, hs.store, embedder, "angle:0", k, kind, probe);
  }
  // The meta file without its digest, which stands for the items' content.
  std::string meta() const {
    auto text = fs::read_file(semantic_meta_path(base));
    if (!text) return "(none)";
    auto m = read_index_meta(*text);
    if (!m) return "(unreadable)";
    EXPECT_EQ(m->digest.size(), 64u) << *text;
    return write_index_meta(IndexMeta{m->model_name, m->count});
  }
};

TEST(SemanticItems, TextsKindsAndSkippedNodes) {
  Fixture f;
  auto& hs = f.hs;
  // Kind order decides item order: the struct is listed after the functions
  // although it was stored first; modules are not embedded.
  hs.add(kind::struct_, {{"name", "Config"}, {"canonical_path", "crate_x::Config"}});
  hs.add(kind::module, {{"name", "util"}, {"canonical_path", "crate_x::util"}});
  const NodeId parse = hs.add(kind::fn, {{"name", "parse"},
                                         {"signature_summary", "fn parse(s: &str)"},
                                         {"canonical_path", "crate_x::util::parse"}});
  const NodeId doc = hs.add(kind::doc_block, {{"text", "Parses."}});
  hs.edge(kind::has_doc, parse, {doc});
  const NodeId bare = hs.add(kind::fn, {{"name", "bare"}, {"signature_summary", "fn bare()"}});
  hs.edge(kind::has_doc, bare, {hs.add(kind::doc_block, {{"lines", 3}})});  // a doc block without text
  hs.add(kind::fn, {{"name", ""}, {"signature_summary", "fn nameless()"}});
  hs.add(kind::fn, {{"signature_summary", "fn unnamed()"}});
  hs.add(kind::fn, {{"name", 7}});
  hs.add(kind::fn, nlohmann::json::array({"name", "not an object"}));
  hs.add(kind::fn, {{"inner", {{"name", "nested"}}}});
  // The first documentation edge points at a node that is gone: the next
  // one gives the text.
  const NodeId gone_doc = hs.add(kind::fn, {{"name", "second_doc"}, {"canonical_path", "top"}});
  hs.edge(kind::has_doc, gone_doc, {NodeId::generate()});
  hs.edge(kind::has_doc, gone_doc, {hs.add(kind::doc_block, {{"text", "Kept."}})});

  auto items = collect_semantic_items(hs.store);
  ASSERT_TRUE(items) << items.error().text();
  std::vector<std::string> texts;
  for (const auto& i : *items) texts.push_back(i.text);
  std::sort(texts.begin(), texts.end() - 1);  // the functions come back in store order, which SQLite chooses
  EXPECT_EQ(texts, (std::vector<std::string>{" :: fn bare()\n\n", " :: second_doc\n\nKept.",
                                             "crate_x::util :: fn parse(s: &str)\n\nParses.",
                                             "crate_x :: Config\n\n"}));
  const auto parse_item = std::find_if(items->begin(), items->end(),
                                       [&](const SemanticItem& i) { return i.id == parse.to_string(); });
  EXPECT_NE(parse_item, items->end());
  // The count SQLite makes for the reuse check agrees with the collection.
  auto counted = count_semantic_items(hs.store);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, items->size());
}

TEST(SemanticIndexMeta, WrittenCompactReadLeniently) {
  EXPECT_EQ(write_index_meta({"all-MiniLM-L6-v2", 12}), R"({"model_name":"all-MiniLM-L6-v2","count":12})");
  struct Case {
    const char* text;
    std::optional<IndexMeta> want;
  } cases[] = {
      {R"({"model_name":"m","count":3})", IndexMeta{"m", 3}},
      {R"({"model_name":"m","count":3,"digest":"ab"})", IndexMeta{"m", 3, "ab"}},
      {R"({"model_name":"m","count":3,"digest":"ab","store_mark":"W:1:2:3"})", IndexMeta{"m", 3, "ab", "W:1:2:3"}},
      {R"({"model_name":"m","count":3,"store_mark":7})", IndexMeta{"m", 3}},
      {" {\n \"count\" : 3 , \"model_name\":\"m\", \"extra\": [1]}\n\t", IndexMeta{"m", 3}},
      {R"(["m", 0])", IndexMeta{"m", 0}},
      {R"({"model_name":"m"})", std::nullopt},
      {R"({"model_name":"m","count":3,"count":4})", std::nullopt},
      {R"({"model_name":"m","count":-1})", std::nullopt},
      {R"({"model_name":"m","count":3} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_index_meta(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(SemanticSearch, BuildsInBatchesThenReusesUntilModelOrCountChanges) {
  Fixture f;
  for (int i = 0; i < 130; ++i) f.fn_at("f" + std::to_string(i), i % 90);
  auto first = f.search(3);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{64, 64, 2, 1}));
  EXPECT_EQ(f.meta(), R"({"model_name":"fake-model","count":130})");
  ASSERT_EQ(first->size(), 3u);
  // The nearest are the items at angle 0 (f0 and f90), then angle 1 (f1, f91).
  EXPECT_NEAR((*first)[0].score, 1.0f, 1e-3);
  EXPECT_TRUE((*first)[0].name == "f0" || (*first)[0].name == "f90") << (*first)[0].name;
  EXPECT_EQ((*first)[0].kind, "tamrow.code.fn");
  EXPECT_EQ((*first)[0].line, 1u);
  EXPECT_TRUE((*first)[2].name == "f1" || (*first)[2].name == "f91") << (*first)[2].name;

  // Reused: only the query is embedded, and the answer is the same.
  f.embedder.calls.clear();
  auto second = f.search(3);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1}));
  EXPECT_EQ(*second, *first);
  // A store opened without its file at hand counts by collecting: same answer.
  const auto file = std::exchange(f.hs.store.file, Path());
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(3));
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1}));
  f.hs.store.file = file;

  // Another model, another item count, or vectors gone from disk: rebuilt.
  f.embedder.model = "other-model";
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(3));
  EXPECT_EQ(f.embedder.embedded_texts(), 131u);
  EXPECT_EQ(f.meta(), R"({"model_name":"other-model","count":130})");

  f.fn_at("late", 45);
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(3));
  EXPECT_EQ(f.embedder.embedded_texts(), 132u);

  ASSERT_TRUE(fsys::remove(retrieval::dense_idmap_path(f.base)));
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(3));
  EXPECT_EQ(f.embedder.embedded_texts(), 132u);
  // Nothing ever creates the base path itself.
  EXPECT_FALSE(fsys::exists(f.base));
}

// A crash after the vector files are written and before the meta file is:
// the files as they stand at that moment lead to a rebuild, never a reuse.
TEST(SemanticSearch, ACrashBeforeTheMetaFileLeadsToARebuild) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.fn_at("f" + std::to_string(i), i * 10);
  ASSERT_TRUE(f.search(2));  // an earlier complete build, whose meta file would match
  f.embedder.model = "next-model";
  testing::TempDir snapshot;
  bool probed = false;
  auto rebuilt = f.search(2, {}, [&](BuildStep step) {
    if (step != BuildStep::VectorsWritten) return;
    probed = true;
    EXPECT_FALSE(fsys::exists(semantic_meta_path(f.base)));
    for (const auto& e : fsys::directory_iterator(f.dir.path())) fsys::copy(e.path(), snapshot.path() / e.path().filename());
  });
  ASSERT_TRUE(rebuilt) << rebuilt.error().text();
  ASSERT_TRUE(probed);
  EXPECT_TRUE(fsys::exists(snapshot.path() / "code_dense.tvim"));

  // Searching the crashed state with either model embeds every item again.
  for (const char* model : {"fake-model", "next-model"}) {
    SCOPED_TRACE(model);
    HandStore copy_store(snapshot.path() / "store.sqlite");
    copy_store.store.workspace_id = f.hs.store.workspace_id;
    AngleEmbedder e;
    e.model = model;
    auto hits = semantic_search(snapshot.path() / "code_dense.sqlite", copy_store.store, e, "angle:0", 2, {});
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_EQ(e.embedded_texts(), 6u);
  }
}

TEST(SemanticSearch, EmptyWorkspaceWritesAMetaFileWithCountZero) {
  Fixture f;
  f.hs.add(kind::module, {{"name", "only_a_module"}});
  for (int run = 0; run < 2; ++run) {
    auto hits = f.search(5);
    ASSERT_TRUE(hits) << hits.error().text();
    EXPECT_TRUE(hits->empty());
    EXPECT_EQ(f.meta(), R"({"model_name":"fake-model","count":0})");
    EXPECT_TRUE(fsys::exists(retrieval::dense_vectors_path(f.base)));
  }
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1, 1}));  // the query alone, twice
}

// With a kind, the dense index is asked for 4 × k ids: with k 5, the
// functions among the 20 nearest items, however many functions lie beyond.
TEST(SemanticSearch, KindFilterLooksAtFourTimesK) {
  Fixture f;
  for (int i = 0; i < 18; ++i) f.fn_at("s" + std::to_string(i), i, kind::struct_);  // angles 0..17
  for (int i = 0; i < 6; ++i) f.fn_at("fn" + std::to_string(i), 30 + i);             // ranks 19..24
  for (int i = 0; i < 10; ++i) f.fn_at("late" + std::to_string(i), 60 + i, kind::enum_);

  auto fns = f.search(5, std::string("fn"));
  ASSERT_TRUE(fns) << fns.error().text();
  std::vector<std::string> names;
  for (const auto& h : *fns) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"fn0", "fn1"}));

  // With k 7 the window of 28 holds all six; at most k come back.
  auto wider = f.search(7, std::string("tamrow.code.fn"));
  ASSERT_TRUE(wider);
  EXPECT_EQ(wider->size(), 6u);
  auto capped = f.search(3, std::string("struct"));
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 3u);
  EXPECT_EQ((*capped)[0].name, "s0");
}

TEST(SemanticSearch, Failures) {
  struct Case {
    const char* name;
    std::function<void(AngleEmbedder&)> setup;
    std::optional<std::string> kind;
    std::string error;
  } cases[] = {
      {"wrong dimension", [](AngleEmbedder& e) { e.out_dim = 768; }, {},
       "semantic index error: embedding dim mismatch: expected 384, got 768"},
      {"no vectors for the items", [](AngleEmbedder& e) { e.no_vectors = true; }, {},
       "semantic index error: embedder returned 0 vectors for 1 texts"},
      {"worker failure", [](AngleEmbedder& e) { e.fail = true; }, {},
       "semantic index error: worker returned an error: model crashed"},
      {"malformed kind", [](AngleEmbedder&) {}, std::string("nodots"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.fn_at("one", 0);
    c.setup(f.embedder);
    auto r = f.search(3, c.kind);
    ASSERT_FALSE(r);
    if (c.kind) {
      EXPECT_EQ(r.error().kind, IndexerError::Kind::BadSchemaKind);
      EXPECT_TRUE(f.embedder.calls.empty());  // refused before anything is embedded
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
    if (c.error.find("dim mismatch") != std::string::npos) {
      EXPECT_EQ(f.meta(), "(none)");
    }
  }
}

// With nothing to build, a query the embedder gives no vector for.
TEST(SemanticSearch, AQueryWithoutAVectorFails) {
  Fixture f;
  f.embedder.no_vectors = true;
  auto r = f.search(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "semantic index error: embedder returned no vector");
}

// An embedder that answers fewer vectors than texts fails the build: the
// items without one would never be found while the meta file vouched for
// them.
TEST(SemanticSearch, FewerVectorsThanTextsFailTheBuild) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.fn_at("f" + std::to_string(i), i * 10);
  f.embedder.drop = 1;
  auto hits = f.search(10);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), "semantic index error: embedder returned 3 vectors for 4 texts");
  EXPECT_EQ(f.meta(), "(none)");
}

// A doc comment edited in a store of the same item count: the digest in
// the meta file differs, so the index is rebuilt from the new text.
TEST(SemanticSearch, AnEditThatKeepsTheCountRebuilds) {
  testing::TempDir dir;
  const fsys::path base = dir.path() / "code_dense.sqlite";
  AngleEmbedder embedder;
  auto search_with_doc = [&](const std::string& doc) {
    fsys::remove(dir.path() / "store.sqlite");
    HandStore hs(dir.path() / "store.sqlite");
    const NodeId item = hs.add(kind::fn, {{"name", "f"}, {"signature_summary", "fn f() // angle:0"}});
    hs.edge(kind::has_doc, item, {hs.add(kind::doc_block, {{"text", doc}})});
    embedder.calls.clear();
    auto hits = semantic_search(base, hs.store, embedder, "angle:0", 1, {});
    EXPECT_TRUE(hits) << hits.error().text();
  };
  search_with_doc("First text.");
  search_with_doc("First text.");
  EXPECT_EQ(embedder.calls, (std::vector<std::size_t>{1})) << "same content: reused";
  search_with_doc("Second text.");
  EXPECT_EQ(embedder.calls, (std::vector<std::size_t>{1, 1})) << "edited: rebuilt";
}

// Stores only grow, so rows that add no item keep the index, and a meta
// file naming the store's current rows is believed without the items being
// counted and digested again.
TEST(SemanticSearch, TheStoreMarkVouchesForTheItemsUntilTheStoreGrows) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.fn_at("f" + std::to_string(i), i);
  ASSERT_TRUE(f.search(1));
  auto read_meta = [&] {
    auto text = fs::read_file(semantic_meta_path(f.base));
    EXPECT_TRUE(text);
    auto m = read_index_meta(text ? *text : "");
    EXPECT_TRUE(m);
    return m ? *m : IndexMeta{};
  };
  const IndexMeta built = read_meta();
  EXPECT_EQ(built.count, 3u);
  EXPECT_TRUE(built.store_mark.starts_with(f.hs.store.workspace_id.to_string() + ":")) << built.store_mark;

  // A node of a kind that is never embedded: reused, and the mark moves on.
  f.hs.add(kind::crate_, {{"name", "c"}});
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(1));
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1}));
  const IndexMeta moved = read_meta();
  EXPECT_NE(moved.store_mark, built.store_mark);
  EXPECT_EQ(moved.digest, built.digest);

  // With the current mark the stored count and digest are not checked.
  IndexMeta vouched = moved;
  vouched.count = 999;
  vouched.digest = "not-a-digest";
  ASSERT_TRUE(fs::write_file_atomic(semantic_meta_path(f.base), write_index_meta(vouched)));
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(1));
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1}));

  // A new item moves the mark; the count and digest then decide: rebuilt.
  f.fn_at("late", 2);
  f.embedder.calls.clear();
  ASSERT_TRUE(f.search(1));
  EXPECT_EQ(f.embedder.embedded_texts(), 5u);
  EXPECT_EQ(read_meta().count, 4u);
  // The next search reads the rebuilt files, not the index it read before.
  f.embedder.calls.clear();
  auto hits = f.search(4);
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(f.embedder.calls, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(std::any_of(hits->begin(), hits->end(), [](const SemanticHit& h) { return h.name == "late"; }));
}

TEST(SemanticReport, TableAndJson) {
  const std::vector<SemanticHit> hits = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "tamrow.code.fn", "parse", "src/lib.rs", 12, 0.87654f},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAW", "tamrow.code.tamrow.code.struct", "Config", "", 0,
       std::numeric_limits<float>::quiet_NaN()},
  };
  EXPECT_EQ(semantic_search_report(hits, "q", true),
            "[\n  {\n    \"id\": \"01ARZ3NDEKTSV4RRFFQ69G5FAV\",\n    \"kind\": \"tamrow.code.fn\",\n"
            "    \"name\": \"parse\",\n    \"file\": \"src/lib.rs\",\n    \"line\": 12,\n    \"score\": 0.87654\n  },\n"
            "  {\n    \"id\": \"01ARZ3NDEKTSV4RRFFQ69G5FAW\",\n    \"kind\": \"tamrow.code.tamrow.code.struct\",\n"
            "    \"name\": \"Config\",\n    \"file\": \"\",\n    \"line\": 0,\n    \"score\": null\n  }\n]\n");
  const std::string table = semantic_search_report({hits[0]}, "q", false);
  EXPECT_EQ(table, "SCORE   NAME" + std::string(36, ' ') + " KIND" + std::string(18, ' ') + " FILE:LINE\n" +
                       std::string(96, '-') + "\n0.877   parse" + std::string(35, ' ') + " fn" + std::string(20, ' ') +
                       " src/lib.rs:12\n");
  // The kind prefix is removed once only.
  EXPECT_NE(semantic_search_report({hits[1]}, "q", false).find(" tamrow.code.struct "), std::string::npos);
  EXPECT_EQ(semantic_search_report({}, "parse a config", false), "no semantic hits for parse a config\n");
  EXPECT_EQ(semantic_search_report({}, "q", true), "[]\n");
}

TEST(SemanticSearch, HitCountClamp) {
  EXPECT_EQ(clamp_semantic_k(std::nullopt), 10u);
  EXPECT_EQ(clamp_semantic_k(0), 1u);
  EXPECT_EQ(clamp_semantic_k(37), 37u);
  EXPECT_EQ(clamp_semantic_k(500), 100u);
}

}  // namespace
}  // namespace tamrow::rust_indexer
