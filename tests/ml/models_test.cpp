// The embedder and the reranker against the seeded fixtures: vectors and
// logits written by an independent numpy forward pass of the same weights.

#include "ml/bge_embedder.hpp"
#include "ml/embedder_select.hpp"
#include "ml/reranker.hpp"
#include "ml/thread_pool.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::ml {
namespace {

namespace stdfs = std::filesystem;

// Root of the test data, a path compiled in through a macro, so the tests don't depend on the
// directory they are started from.
const stdfs::path kFixtures = TAMROW_ML_FIXTURES;

// Reads a model's expected results. It returns a value, so it can't use the ASSERT macros, which
// need a void function. A failed read or parse is recorded with EXPECT, and an empty object is
// returned.
json::ordered_json expected(const std::string& model) {
  auto text = fs::read_file(kFixtures / model / "expected.json");
  EXPECT_TRUE(text.has_value());
  auto doc = json::parse(text ? *text : "{}");
  EXPECT_TRUE(doc.has_value());
  return doc ? *doc : json::ordered_json::object();
}

// Builds the embedder straight from three files, without the cache or the hub. On failure it
// records the message and returns null, so callers assert the pointer before using it.
std::shared_ptr<BgeEmbedder> bert_embedder(const stdfs::path& dir = kFixtures / "bert-tiny") {
  auto e = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors");
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
  return e ? *e : nullptr;
}

// The same for the reranker. The last argument is the model name that load errors quote, as the
// head-shape test below expects.
std::shared_ptr<BgeReranker> xlmr_reranker(const stdfs::path& dir = kFixtures / "xlmr-tiny") {
  auto r = build_reranker_model(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors",
                                "test/xlmr-tiny");
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// Largest difference between two vectors at any one position. The subtraction is done in double,
// so it adds no single-precision rounding of its own. Vectors of unequal length are reported, and
// the loop then stops at the shorter one.
double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(double(a[i]) - b[i]));
  return d;
}

// An environment variable set (or, for none, unset) until `guard` ends.
void put_env(testing::EnvGuard& guard, const char* name, const std::optional<std::string>& value) {
  // Unset and empty are kept apart, because the selection cases below test an empty primary name
  // that has to fall through to the legacy one.
  if (value)
    guard.set(name, *value);
  else
    guard.unset(name);
}

// Compares token ids as well as vectors, so that a wrong vector can be traced: if the ids differ
// the tokenizer is at fault, and if they agree the fault lies in the forward pass or the pooling.
TEST(BgeEmbedder, AgreesWithTheNumpyOracle) {
  auto emb = bert_embedder();
  ASSERT_TRUE(emb);
  const auto exp = expected("bert-tiny");
  std::vector<std::string> texts;
  for (const auto& c : exp["embed"]) texts.push_back(c["text"].get<std::string>());
  ASSERT_GE(texts.size(), 5u);

  auto tok = Tokenizer::from_file(kFixtures / "bert-tiny" / "tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  // This tokenizer is separate from the embedder's own, so it needs the same 512-token limit set
  // by hand before its ids can stand for what the model saw.
  ASSERT_TRUE(tok->set_truncation(512).has_value());
  auto vectors = emb->embed(texts);
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
  ASSERT_EQ(vectors->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The index pairs result i with fixture entry i, so vectors returned in another order would
    // fail here.
    const auto& c = exp["embed"][i];
    // Token ids from the fixture script's own WordPiece.
    EXPECT_EQ(tok->encode(texts[i])->ids, c["ids"].get<std::vector<std::uint32_t>>()) << texts[i];
    EXPECT_LT(max_diff((*vectors)[i], c["vector"].get<std::vector<float>>()), 1e-4) << texts[i];
    EXPECT_EQ((*vectors)[i].size(), emb->dim());
  }
}

// The batch is cut into one run of whole sequences per pool thread; however
// it is cut, every text gets the oracle's vector, in its own place.
TEST(BgeEmbedder, PoolsOfAnySizeGiveTheOraclesVectors) {
  const auto exp = expected("bert-tiny");
  std::vector<std::string> texts;
  std::vector<std::vector<float>> want;
  for (const auto& c : exp["embed"]) {
    texts.push_back(c["text"].get<std::string>());
    want.push_back(c["vector"].get<std::vector<float>>());
  }
  const stdfs::path dir = kFixtures / "bert-tiny";
  // Vectors from the one-thread run, the reference for the larger pools.
  std::vector<std::vector<float>> first;
  // One thread gives a single run over the whole batch; 2 and 3 threads cut it in different
  // places, and 16 allows for very short runs.
  for (std::size_t threads : {1u, 2u, 3u, 16u}) {
    ModelOptions options;
    // Each embedder gets a pool of its own through the options, so the thread count is fixed by
    // the test and not by the machine.
    options.pool = std::make_shared<ThreadPool>(threads);
    auto emb = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors", options);
    ASSERT_TRUE(emb.has_value()) << emb.error().message();
    auto vectors = (*emb)->embed(texts);
    ASSERT_TRUE(vectors.has_value()) << vectors.error().message();
    ASSERT_EQ(vectors->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_LT(max_diff((*vectors)[i], want[i]), 1e-4) << threads << " threads: " << texts[i];
      // The bound between pool sizes is 1e-6, a hundred times tighter than the 1e-4 against the
      // oracle. How the batch is cut may cost rounding, but much less than the distance allowed
      // between two implementations.
      if (!first.empty()) {
        EXPECT_LT(max_diff((*vectors)[i], first[i]), 1e-6) << threads << " threads: " << texts[i];
      }
    }
    // Stored after the checks, so the one-thread run is not compared with itself.
    if (first.empty()) first = *vectors;
  }
}

TEST(BgeEmbedder, UnitLengthTruncationAndEmptyTexts) {
  auto emb = bert_embedder();
  ASSERT_TRUE(emb);
  // 600 words: cut to the first 510 tokens between [CLS] and [SEP].
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "cats ";
  // The empty text comes first and must still give a vector of length 1; a zero vector would miss
  // the bound below.
  const std::vector<std::string> texts = {"", long_text, "hello"};
  auto v = emb->embed(texts);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  for (const auto& vec : *v) {
    // The squares are summed in double, so the 1e-5 bound measures the model's normalisation and
    // not the error of this sum.
    double sum = 0;
    for (float x : vec) sum += double(x) * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-5);
  }
  auto tok = Tokenizer::from_file(kFixtures / "bert-tiny" / "tokenizer.json");
  ASSERT_TRUE(tok->set_truncation(kBgeMaxTokens).has_value());
  const auto ids = tok->encode(long_text)->ids;
  // 510 tokens of text plus the two special tokens make 512. The first and last ids show that
  // truncation keeps the closing token and drops text instead.
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), 2u);
  EXPECT_EQ(ids.back(), 3u);

  // An empty batch is a success with an empty result, and the unchanged counter shows that the
  // model was not run for it.
  const auto before = emb->forward_passes();
  auto none = emb->embed({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(emb->forward_passes(), before);
}

// Texts of different lengths are padded to a common length when embedded together and need no
// padding when embedded alone. Agreement shows that the padding positions take no part in a
// shorter text's vector.
TEST(BgeEmbedder, PaddingDoesNotChangeAVector) {
  auto emb = bert_embedder();
  ASSERT_TRUE(emb);
  const std::vector<std::string> mixed = {"hello", "The cat sat on the mat, and the dog sat on the cat.", "a",
                                          "unplayable cafe"};
  auto together = emb->embed(mixed);
  ASSERT_TRUE(together.has_value());
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    // A one-element view of the same list, so both calls encode the very same string.
    auto alone = emb->embed(std::span(mixed).subspan(i, 1));
    ASSERT_TRUE(alone.has_value());
    EXPECT_LT(max_diff(alone->at(0), together->at(i)), 1e-5) << mixed[i];
  }
}

TEST(BgeEmbedder, QueriesCarryTheInstruction) {
  auto emb = bert_embedder();
  ASSERT_TRUE(emb);
  const std::vector<std::string> q = {"cat"};
  const std::vector<std::string> prefixed = {std::string(QUERY_INSTRUCTION) + "cat"};
  // Pins the length of the instruction, its final separator included. Changing the text would move
  // query vectors relative to document vectors that are already stored.
  EXPECT_EQ(QUERY_INSTRUCTION.size(), 57u);
  auto a = emb->embed_queries(q);
  auto b = emb->embed(prefixed);
  ASSERT_TRUE(a && b);
  // Exact equality is possible because both calls embed the same string in a batch of the same
  // shape.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*emb->embed_documents(q), *emb->embed(q));
  // Guards against both sides above agreeing merely because the prefix had no effect: a query must
  // differ from the same text embedded as a document.
  EXPECT_NE(*a, *emb->embed(q));
}

TEST(BgeEmbedder, SubBatchesStayWithinTheBudget) {
  struct Case {
    std::size_t n, len, rows;
  };
  // The rows agree with a limit of 4,000,000 on rows times length squared. At 512 tokens that is
  // 4,000,000 / 262,144 = 15.2, so 15; at 128 it is 244. The result is capped by the number of
  // texts, as with 10 texts of 128, and never falls below one, since 2001 tokens exceed the limit
  // even for a single row. Length zero must not divide and gives all 7 rows.
  for (const auto& c : std::vector<Case>{{100, 512, 15}, {1000, 128, 244}, {10, 128, 10}, {5, 2001, 1},
                                         {3, 2000, 1}, {7, 0, 7}}) {
    EXPECT_EQ(embed_pass_rows(c.n, c.len), c.rows) << c.n << "x" << c.len;
  }
  // 100 texts that all pad to 512 tokens: six passes of 15 rows and one of 10.
  auto emb = bert_embedder();
  ASSERT_TRUE(emb);
  std::string long_text;
  // 520 words are more than fit, so truncation brings each of these texts to exactly 512 tokens.
  for (int i = 0; i < 520; ++i) long_text += "a ";
  std::vector<std::string> texts(100, long_text);
  texts[37] = "hello world";  // shorter texts do not change the padded length
  const auto before = emb->forward_passes();
  auto v = emb->embed(texts);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->size(), 100u);
  // A difference is taken because the counter runs on over the embedder's lifetime. 100 rows at 15
  // per pass need seven passes.
  EXPECT_EQ(emb->forward_passes() - before, 7u);
  // Equal texts at the two ends of the batch must agree although they may fall in passes of
  // different size. The line after it shows that the odd text kept its own place and was not given
  // a neighbour's vector.
  EXPECT_LT(max_diff(v->at(0), v->at(99)), 1e-5);
  EXPECT_GT(max_diff(v->at(0), v->at(37)), 1e-2);
}

// Breaks one input at a time and expects an error that names the step. The files are copied to a
// temporary directory first, so the fixtures stay as they are.
TEST(BgeEmbedder, LoadFailuresSayWhichStep) {
  testing::TempDir dir;
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    stdfs::copy_file(kFixtures / "bert-tiny" / f, dir / f);
  auto config = json::parse(dir.read("config.json"));
  ASSERT_TRUE(config.has_value());

  // Shapes are checked against config.json.
  auto wrong = *config;
  // The weights file has 32 rows in this tensor and the configuration now asks for 48. The message
  // must give the tensor's name and both shapes, the file's first.
  wrong["intermediate_size"] = 48;
  dir.write("config.json", json::to_text(wrong));
  auto e = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "protocol violation: bert load: tensor `encoder.layer.0.intermediate.dense.weight` has shape [32, 16], "
            "expected [48, 16]");

  auto missing = *config;
  missing.erase("pad_token_id");
  dir.write("config.json", json::to_text(missing));
  e = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), WorkerErrorKind::Serialisation);
  EXPECT_NE(e.error().message().find("missing field `pad_token_id`"), std::string::npos) << e.error().message();

  auto act = *config;
  act["hidden_act"] = "relu";
  dir.write("config.json", json::to_text(act));
  e = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "protocol violation: bert load: hidden_act `relu` is not supported; expected gelu");

  // The good configuration goes back before the tokenizer is replaced, leaving the tokenizer as
  // the one broken input.
  dir.write("config.json", json::to_text(*config));
  dir.write("tokenizer.json", R"({"model": {"type": "WordLevel", "vocab": {}}})");
  e = BgeEmbedder::build(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "protocol violation: tokenizer load: unknown model type `WordLevel`");

  // The tokenizer is taken from the fixtures because the copy in the temporary directory has just
  // been overwritten with a broken one.
  e = BgeEmbedder::build(kFixtures / "bert-tiny" / "tokenizer.json", dir / "nope.json", dir / "model.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), WorkerErrorKind::Io);

  // A safetensors file opens with an 8-byte header length. This text has 7 bytes, one too few to
  // hold even that.
  dir.write("weights.safetensors", "garbage");
  e = BgeEmbedder::build(kFixtures / "bert-tiny" / "tokenizer.json", dir / "config.json", dir / "weights.safetensors");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "protocol violation: safetensors load: file of 7 bytes is too short for a header");
}

TEST(BgeReranker, AgreesWithTheNumpyOracle) {
  auto rr = xlmr_reranker();
  ASSERT_TRUE(rr);
  const auto exp = expected("xlmr-tiny");
  // Group the expected logits by query, candidates in fixture order.
  std::vector<std::string> queries;
  std::vector<std::string> candidates;
  for (const auto& c : exp["rerank"]) {
    const auto q = c["query"].get<std::string>();
    const auto cand = c["candidate"].get<std::string>();
    if (std::find(queries.begin(), queries.end(), q) == queries.end()) queries.push_back(q);
    if (std::find(candidates.begin(), candidates.end(), cand) == candidates.end()) candidates.push_back(cand);
  }
  auto tok = Tokenizer::from_file(kFixtures / "xlmr-tiny" / "tokenizer.json");
  ASSERT_TRUE(tok.has_value());
  // Runs on across queries and is never reset, so entry k belongs to query k / n and candidate k %
  // n, with n candidates. The fixture must therefore list the candidates in the same order for
  // each query.
  std::size_t k = 0;
  for (const auto& q : queries) {
    auto hits = rr->rerank(q, candidates);
    ASSERT_TRUE(hits.has_value()) << hits.error().message();
    ASSERT_EQ(hits->size(), candidates.size());
    // Hits come back sorted by score, so scores are put back at their candidates' positions before
    // they are compared with the fixture.
    std::vector<float> by_index(candidates.size());
    for (const auto& h : *hits) by_index.at(h.index) = h.score;
    // Neighbouring pairs must not increase, which is enough to prove the whole list is in
    // descending order.
    for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
    for (std::size_t i = 0; i < candidates.size(); ++i, ++k) {
      const auto& c = exp["rerank"][k];
      EXPECT_EQ(tok->encode_pair(q, candidates[i])->ids, c["ids"].get<std::vector<std::uint32_t>>());
      EXPECT_NEAR(by_index[i], c["logit"].get<double>(), 1e-4) << q << " | " << candidates[i];
    }
  }
}

// A batch closes at 64 rows or when rows times the longest length squared would pass 2^22,
// whichever comes first. The pairs are half-open ranges of rows.
TEST(BgeReranker, BatchesOfSixtyFourRowsAndTheAttentionBudget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> counts;
    std::vector<std::pair<std::size_t, std::size_t>> batches;
  };
  // Lengths count as at most 512. Two rows of 1500 would cost 4,500,000 and exceed 2^22 =
  // 4,194,304, yet they share a batch; capped, they cost 2 × 262,144. The five mixed rows cost 5 ×
  // 262,144 = 1,310,720 and also stay together.
  const std::vector<Case> cases = {
      {"65 short", std::vector<std::size_t>(65, 10), {{0, 64}, {64, 65}}},
      {"two long pairs share", {1500, 1500}, {{0, 2}}},
      {"17 full pairs split", std::vector<std::size_t>(17, 512), {{0, 16}, {16, 17}}},
      {"long pairs join while the budget holds", {10, 10, 512, 512, 10}, {{0, 5}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rerank_batches(c.counts), c.batches) << c.name;

  // 16 × 512² = 2^22 fits; the 17th row breaks it. With longer rows later
  // in the batch the budget is measured with the running longest.
  std::vector<std::size_t> mixed(20, 100);
  // This one long row makes the whole batch pay for 512 tokens per row, so it ends after 16. The
  // remaining four rows are short and measured afresh, since the running longest starts again with
  // each batch.
  mixed[10] = 700;
  EXPECT_EQ(rerank_batches(mixed), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 16}, {16, 20}}));

  auto rr = xlmr_reranker();
  ASSERT_TRUE(rr);
  std::vector<std::string> candidates(65, "the cat sat");
  const auto before = rr->forward_passes();
  auto hits = rr->rerank("cat", candidates);
  ASSERT_TRUE(hits.has_value());
  // 65 candidates exceed the 64-row limit by one, so a second pass runs for the last of them.
  EXPECT_EQ(rr->forward_passes() - before, 2u);
  ASSERT_EQ(hits->size(), 65u);
  // The same pair scores the same in either pass, up to the BLAS kernels'
  // rounding (exact ties are ordered by index, see OrderOfHits).
  EXPECT_NEAR(hits->front().score, hits->back().score, 1e-5);

  auto none = rr->rerank("cat", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(rr->forward_passes() - before, 2u);
}

TEST(BgeReranker, OrderOfHits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<RerankHit> hits = {{0, 1.0f}, {1, nan}, {2, 3.0f}, {3, 1.0f}, {4, nan}, {5, -2.0f}};
  sort_hits(hits);
  std::vector<std::size_t> order;
  for (const auto& h : hits) order.push_back(h.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 0, 3, 5, 1, 4}));
}

// Edits the number of labels in the configuration and leaves the weights untouched, so a rejection
// comes from what the configuration declares.
TEST(BgeReranker, OnlyASingleLogitHeadLoads) {
  testing::TempDir dir;
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    stdfs::copy_file(kFixtures / "xlmr-tiny" / f, dir / f);
  auto config = *json::parse(dir.read("config.json"));
  struct Case {
    const char* name;
    std::function<void(json::ordered_json&)> edit;
    std::optional<std::string> error;
  };
  // The label count can come from num_labels or from the size of id2label, and a count of two is
  // refused either way. With both label maps removed the model still loads. A case without an
  // error text is expected to succeed.
  const std::vector<Case> cases = {
      {"num_labels 2", [](auto& c) { c["num_labels"] = 2; },
       "protocol violation: test/xlmr-tiny has a 2-logit head; a reranker needs one"},
      {"two-member id2label", [](auto& c) { c["id2label"] = {{"0", "no"}, {"1", "yes"}}; },
       "protocol violation: test/xlmr-tiny has a 2-logit head; a reranker needs one"},
      {"neither", [](auto& c) { c.erase("id2label"); c.erase("label2id"); }, std::nullopt},
      {"encoder config without vocab_size", [](auto& c) { c.erase("vocab_size"); }, "json: missing field `vocab_size`"},
  };
  for (const auto& c : cases) {
    auto edited = config;
    c.edit(edited);
    dir.write("config.json", json::to_text(edited));
    auto r = build_reranker_model(dir / "tokenizer.json", dir / "config.json", dir / "model.safetensors",
                                  "test/xlmr-tiny");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compared as a prefix, since a parser message may go on with details after the field name.
      EXPECT_TRUE(r.error().message().starts_with(*c.error)) << c.name << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    }
  }
}

// The cache folder is filled by hand under the name the model id maps to, and the hub address
// leads nowhere. Loading can therefore succeed only if the three files are found there and nothing
// is requested.
TEST(BgeReranker, LoadsOfflineFromTheCache) {
  testing::TempDir cache;
  const auto model = cache / "BAAI--bge-reranker-base";
  stdfs::create_directories(model);
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    stdfs::copy_file(kFixtures / "xlmr-tiny" / f, model / f);
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", cache.path().string());
  env.set("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  auto rr = load_reranker();
  ASSERT_TRUE(rr.has_value()) << rr.error().message();
  // The short name drops the organisation that the cache folder's name still carries.
  EXPECT_EQ((*rr)->name(), "bge-reranker-base");
  auto hits = (*rr)->rerank("cat on the mat", std::vector<std::string>{"a dog runs in the park", "the cat sat on the mat"});
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 2u);
}

// Works on the encoder directly, below the reranker, to reach checks on the head's shape and on
// the input ids that come back as errors.
TEST(Encoder, ClassifierHeadShapeIsChecked) {
  auto st = SafeTensors::open(kFixtures / "xlmr-tiny" / "model.safetensors");
  ASSERT_TRUE(st.has_value());
  auto config = parse_encoder_config(*fs::read_file(kFixtures / "xlmr-tiny" / "config.json"));
  ASSERT_TRUE(config.has_value());
  // The opened weights are moved into the encoder, which the calls below go on reading from, so st
  // must not be used after this.
  auto enc = Encoder::load(std::move(*st), *config, EncoderFamily::XlmRoberta);
  ASSERT_TRUE(enc.has_value()) << enc.error().message();
  EXPECT_TRUE(enc->classifier_head(1).has_value());
  // The file holds one output row of 16 values. Asking for two must give an error that names both
  // shapes, while the request for one just before it succeeds.
  auto two = enc->classifier_head(2);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "tensor `classifier.out_proj.weight` has shape [1, 16], expected [2, 16]");

  // Sequences longer than the position table are refused, not read past it.
  ThreadPool pool(2);
  // 513 tokens are one more than the 512 positions, the smallest length that has to be refused.
  Encoding too_long{std::vector<std::uint32_t>(513, 5), std::vector<std::uint32_t>(513, 0)};
  auto states = enc->first_token_states(std::span(&too_long, 1), pool);
  ASSERT_FALSE(states.has_value());
  EXPECT_EQ(states.error().message(), "sequence of 513 tokens exceeds the 512 positions of the model");
  // The bad id stands between two valid ones, so checking the first or last id alone would not
  // find it.
  Encoding bad_id{{0, 100000, 2}, {0, 0, 0}};
  states = enc->first_token_states(std::span(&bad_id, 1), pool);
  ASSERT_FALSE(states.has_value());
  EXPECT_EQ(states.error().message(), "token id 100000 is outside the vocabulary of 90");
}

// The whole offline path: a cache directory holding the model's files and
// nothing fetched.
TEST(EmbedderSelection, NamesAndTheEnvironment) {
  testing::TempDir cache;
  const auto model = cache / "BAAI--bge-small-en-v1.5";
  stdfs::create_directories(model);
  for (const char* f : {"tokenizer.json", "config.json", "model.safetensors"})
    stdfs::copy_file(kFixtures / "bert-tiny" / f, model / f);
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", cache.path().string());
  // Nothing may be fetched: the hub address leads nowhere.
  env.set("TAMROW_MODEL_HUB", "http://127.0.0.1:9");

  struct Case {
    std::optional<std::string> primary, legacy;
    std::optional<std::string> error;
  };
  // An empty primary counts as unset and lets the legacy name decide, and a valid primary wins
  // even over a legacy name that would be an error. Names are matched exactly: a capital letter or
  // a trailing space makes them unknown. A name that is known but not built in gets a message of
  // its own.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "bge", std::nullopt},
      {"bge", "nonsense", std::nullopt},
      {"Bge", std::nullopt, "protocol violation: unknown embedder `Bge`; expected bge|onnx-minilm"},
      {"bge ", std::nullopt, "protocol violation: unknown embedder `bge `; expected bge|onnx-minilm"},
      {"onnx-minilm", std::nullopt,
       "protocol violation: embedder `onnx-minilm` is not part of this build; the program must be built with it"},
  };
  for (const auto& c : cases) {
    // This inner guard ends with each case and the outer one holds the cache and hub settings
    // throughout, so the names change while the paths stay.
    testing::EnvGuard names;
    put_env(names, "TAMROW_EMBEDDER", c.primary);
    put_env(names, "VORLANE_EMBEDDER", c.legacy);
    auto e = embedder_from_env();
    // Shows an unset variable as a marker and an empty one as nothing, so a failure tells the two
    // cases apart.
    const std::string label = c.primary.value_or("<unset>") + "/" + c.legacy.value_or("<unset>");
    if (c.error) {
      ASSERT_FALSE(e.has_value()) << label;
      EXPECT_EQ(e.error().message(), *c.error) << label;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << label << ": " << e.error().message();
    EXPECT_EQ((*e)->model_name(), "bge-small-en-v1.5");
    // Embedding one text proves that the selected model is loaded and usable, not merely named.
    auto v = (*e)->embed(std::vector<std::string>{"hello world"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->at(0).size(), (*e)->dim());
  }
}

}  // namespace
}  // namespace tamrow::ml
