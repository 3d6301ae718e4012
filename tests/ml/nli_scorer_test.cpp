/*
 * Checks a scorer of premise and hypothesis pairs, and how it is built and configured, against
 * scores stored in the fixture directory. A typical test takes a named case from expected.json,
 * turns its pairs into NliPair values, runs them through a scorer built on one of the small
 * fixture graphs and compares the results within a tight tolerance. Tests that run a graph begin
 * by checking that ONNX Runtime loads and are skipped if it does not, while the logit arithmetic
 * and some error paths are checked without it. The last tests choose the scorer through
 * environment variables, with a temporary directory as model cache.
 */
#include "ml/nli_scorer.hpp"
#include "ml/ort.hpp"

#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace tamrow::ml {
namespace {

namespace stdfs = std::filesystem;
const stdfs::path kFixtures = stdfs::path(TAMROW_ML_FIXTURES) / "nli-tiny";

// A missing file does not yield an empty document: the text is then empty, and parse throws on it,
// which fails the test that asked.
nlohmann::json read_json(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// The reference points into a static document that is parsed once, so it stays valid until the
// program ends. An unknown name is recorded as a failure and gives a null value. ADD_FAILURE is
// used because the fatal gtest macros cannot return from a function with a result.
const nlohmann::json& expected_case(const std::string& name) {
  static const nlohmann::json doc = read_json(kFixtures / "expected.json");
  for (const auto& c : doc["cases"])
    if (c["name"] == name) return c;
  ADD_FAILURE() << "no case " << name;
  static const nlohmann::json none;
  return none;
}

std::vector<NliPair> pairs_of(const nlohmann::json& c) {
  std::vector<NliPair> out;
  for (const auto& p : c["pairs"]) out.push_back({p["premise"], p["hypothesis"]});
  return out;
}

void expect_scores(const std::vector<NliScore>& got, const nlohmann::json& want, const std::string& what) {
  // Guards the indexing below. A fatal assertion leaves only this helper, so the calling test goes
  // on after a size mismatch.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(what + " pair " + std::to_string(i));
    EXPECT_NEAR(got[i].entailment, want[i]["entailment"].get<double>(), 2e-6);
    EXPECT_NEAR(got[i].neutral, want[i]["neutral"].get<double>(), 2e-6);
    EXPECT_NEAR(got[i].contradiction, want[i]["contradiction"].get<double>(), 2e-6);
    EXPECT_EQ(got[i].label, want[i]["label"].get<std::string>());
    EXPECT_NEAR(got[i].entailment + got[i].neutral + got[i].contradiction, 1.0, 1e-6);
  }
}

// The runtime that scripts/setup installs; tests that need it skip only when
// the set-up could not provide it.
bool runtime_present(std::string& why) {
  auto rt = load_ort_runtime(ort_library_path());
  if (!rt) why = rt.error().message();
  return rt.has_value();
}

// A macro, not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and let the test run on.
#define REQUIRE_RUNTIME()                                                   \
  do {                                                                      \
    std::string why;                                                        \
    if (!runtime_present(why)) GTEST_SKIP() << "no ONNX Runtime: " << why;  \
  } while (0)

// Null on failure, with the error already recorded, so callers must assert the pointer before they
// use it.
std::shared_ptr<OnnxNliScorer> fixture_scorer(const std::string& graph) {
  auto s = build_onnx_nli_scorer(kFixtures / "tokenizer.json", kFixtures / graph);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

TEST(NliLogits, SoftmaxAndLabel) {
  const float third = 1.0f / 3.0f;
  // The logits come in the order contradiction, entailment, neutral. On a tie the later class
  // wins: 2, 2, 1 gives entailment, and 1, 3, 3 gives neutral.
  struct Case {
    float c0, c1, c2;
    const char* label;
  };
  const std::vector<Case> cases = {
      {0.5f, 0.5f, 0.5f, "neutral"},         // all equal: the last class
      {2.0f, 2.0f, 1.0f, "entailment"},      // contradiction and entailment tie above neutral
      {1.0f, 3.0f, 3.0f, "neutral"},         // entailment and neutral tie
      {5.0f, 1.0f, 1.0f, "contradiction"},
      {-1.0f, 4.0f, 0.0f, "entailment"},
      {1000.0f, 0.0f, -1000.0f, "contradiction"},  // no overflow: the largest is subtracted first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto s = nli_score_from_logits(c.c0, c.c1, c.c2);
    EXPECT_EQ(s.label, c.label);
    // Catches overflow too: exp(1000) is infinite in float, infinity over infinity is NaN, and a
    // NaN sum is not near 1.
    EXPECT_NEAR(s.entailment + s.neutral + s.contradiction, 1.0f, 1e-6f);
    EXPECT_FALSE(std::isnan(s.entailment));
  }
  const auto eq = nli_score_from_logits(0.5f, 0.5f, 0.5f);
  EXPECT_FLOAT_EQ(eq.entailment, third);
  EXPECT_FLOAT_EQ(eq.neutral, third);
  EXPECT_FLOAT_EQ(eq.contradiction, third);
  // The exponentials of these logits are 1, 2 and 3 with sum 6, so the three expected shares
  // differ and a swap of two classes would show.
  const auto s = nli_score_from_logits(0.0f, std::log(2.0f), std::log(3.0f));
  EXPECT_NEAR(s.contradiction, 1.0 / 6, 1e-6);
  EXPECT_NEAR(s.entailment, 2.0 / 6, 1e-6);
  EXPECT_NEAR(s.neutral, 3.0 / 6, 1e-6);
}

TEST(NliScorer, ScoresTheFixtureBatchAsNumpyDoes) {
  REQUIRE_RUNTIME();
  auto scorer = fixture_scorer("float.onnx");
  ASSERT_TRUE(scorer);
  EXPECT_EQ(scorer->name(), "cross-encoder/nli-deberta-v3-base");
  const auto& c = expected_case("batch");
  const auto pairs = pairs_of(c);
  auto got = scorer->score(pairs);
  ASSERT_TRUE(got) << got.error().message();
  expect_scores(*got, c["scores"], "batch");
  EXPECT_EQ(scorer->runs(), 1u);  // one run for the whole batch

  // Alone, each pair is padded to its own length: the mask keeps the
  // padding of the batch from changing any score.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto one = scorer->score(std::span(pairs).subspan(i, 1));
    ASSERT_TRUE(one) << one.error().message();
    // The single expected object is wrapped in an array because expect_scores wants a list as long
    // as the result.
    expect_scores(*one, nlohmann::json::array({c["scores"][i]}), "alone");
  }

  // No pairs: no run.
  auto none = scorer->score({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // One run for the batch and one for each pair sent alone; the empty call must leave the counter
  // as it was.
  EXPECT_EQ(scorer->runs(), 1u + pairs.size());
}

TEST(NliScorer, LongPremiseIsCutFromItsEndAndTheHypothesisKept) {
  REQUIRE_RUNTIME();
  auto scorer = fixture_scorer("float.onnx");
  ASSERT_TRUE(scorer);
  const auto& c = expected_case("truncation");
  // Checks the fixture, not the scorer: the stored input must be 512 ids long for this case to
  // test the cut. The cut itself is seen only through the scores.
  ASSERT_EQ(c["ids"][0].size(), 512u);
  auto got = scorer->score(pairs_of(c));
  ASSERT_TRUE(got) << got.error().message();
  expect_scores(*got, c["scores"], "truncation");
}

TEST(NliScorer, QuantisedGraph) {
  REQUIRE_RUNTIME();
  auto scorer = fixture_scorer("int8.onnx");
  ASSERT_TRUE(scorer);
  // Quantised weights are rounded, so this graph is held to a case of its own instead of the float
  // scores.
  const auto& c = expected_case("int8");
  auto got = scorer->score(pairs_of(c));
  ASSERT_TRUE(got) << got.error().message();
  expect_scores(*got, c["scores"], "int8");
}

TEST(NliScorer, ConstantLogitsAndTies) {
  REQUIRE_RUNTIME();
  // The second pair has no text at all and must still go through the model without an error.
  const std::vector<NliPair> pairs = {{"the cat sat on the mat", "cat on the mat"}, {"", ""}};
  auto equal = fixture_scorer("equal.onnx");
  ASSERT_TRUE(equal);
  auto e = equal->score(pairs);
  ASSERT_TRUE(e) << e.error().message();
  for (const auto& s : *e) {
    EXPECT_FLOAT_EQ(s.entailment, 1.0f / 3);
    EXPECT_FLOAT_EQ(s.contradiction, 1.0f / 3);
    EXPECT_EQ(s.label, "neutral");
  }
  auto tie = fixture_scorer("tie.onnx");
  ASSERT_TRUE(tie);
  auto t = tie->score(pairs);
  ASSERT_TRUE(t) << t.error().message();
  for (const auto& s : *t) {
    // Exact equality is right here: equal logits go through the same arithmetic and give the same
    // float.
    EXPECT_EQ(s.entailment, s.contradiction);
    EXPECT_GT(s.entailment, s.neutral);
    EXPECT_EQ(s.label, "entailment");
  }
}

TEST(NliScorer, TwoClassHeadFailsAndLeavesTheScorerUsable) {
  REQUIRE_RUNTIME();
  auto scorer = fixture_scorer("two.onnx");
  ASSERT_TRUE(scorer);
  // Three pairs with two classes give 6 logits where 9 are needed. As 6 is also a multiple of 3, a
  // check for whole rows of three would miss the error; the length must be compared with the
  // number of pairs.
  const std::vector<NliPair> pairs = {{"a", "b"}, {"c", "d"}, {"e", "f"}};
  // The second round shows that a refused result does not change how the next call behaves.
  for (int round = 0; round < 2; ++round) {
    auto got = scorer->score(pairs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), WorkerErrorKind::Protocol);
    EXPECT_EQ(got.error().message(), "protocol violation: unexpected logits len 6 for 3 pairs (shape [3, 2])");
  }
}

TEST(NliScorer, ConcurrentCallsShareOneSession) {
  REQUIRE_RUNTIME();
  auto scorer = fixture_scorer("float.onnx");
  ASSERT_TRUE(scorer);
  const auto& c = expected_case("batch");
  const auto pairs = pairs_of(c);
  std::vector<std::thread> threads;
  // One slot per thread, so the threads write without a lock; the slots are read only after the
  // joins.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 5; ++k) {
        // The remainder keeps the index in range when there are fewer pairs than threads: with
        // three pairs, thread 3 would take pair 0.
        auto got = scorer->score(std::span(pairs).subspan(static_cast<std::size_t>(t) % pairs.size(), 1));
        if (!got) failures[t] = got.error().message();
        else if (std::abs((*got)[0].entailment - c["scores"][t % pairs.size()]["entailment"].get<float>()) > 2e-6)
          failures[t] = "wrong score";
      }
    });
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  // 4 threads times 5 calls, with no count lost between threads.
  EXPECT_EQ(scorer->runs(), 20u);
}

TEST(NliScorer, LoadFailuresNameTheirStep) {
  testing::TempDir tmp;
  const auto garbage = tmp.write("bad.onnx", "not a model");
  {
    NliOptions opts;
    opts.ort_library = tmp / "missing-libonnxruntime.so";
    auto s = build_onnx_nli_scorer(kFixtures / "tokenizer.json", kFixtures / "float.onnx", opts);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with(
        "protocol violation: ort session builder: cannot load the ONNX Runtime library " +
        (tmp / "missing-libonnxruntime.so").native()))
        << s.error().message();
  }
  {
    // Expected even where no runtime is installed, so the tokenizer has to be loaded before the
    // library is needed.
    auto s = build_onnx_nli_scorer(tmp / "no-tokenizer.json", kFixtures / "float.onnx");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("protocol violation: tokenizer load: ")) << s.error().message();
  }
  // The skip comes this late because only the last case needs a working runtime.
  std::string why;
  if (!runtime_present(why)) GTEST_SKIP() << "no ONNX Runtime: " << why;
  auto s = build_onnx_nli_scorer(kFixtures / "tokenizer.json", garbage);
  ASSERT_FALSE(s);
  // Only the start is compared, since the rest of the text comes from the runtime.
  EXPECT_TRUE(s.error().message().starts_with("protocol violation: ort load " + garbage.native() + ": "))
      << s.error().message();
}

TEST(NliScorer, LoadsFromTheModelCacheByVariant) {
  REQUIRE_RUNTIME();
  testing::TempDir cache;
  // The directory is the model name with its slash written as two hyphens.
  const auto dir = cache.path() / "cross-encoder--nli-deberta-v3-base";
  stdfs::create_directories(dir / "onnx");
  stdfs::copy_file(kFixtures / "tokenizer.json", dir / "tokenizer.json");
  // The quantised graph takes the default file name and the float graph another, so the scores
  // tell which file was loaded.
  stdfs::copy_file(kFixtures / "int8.onnx", dir / "onnx" / "model_qint8_avx512_vnni.onnx");
  stdfs::copy_file(kFixtures / "float.onnx", dir / "float.onnx");

  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", cache.path().native());
  env.set("TAMROW_MODEL_HUB", "http://127.0.0.1:1");  // any fetch would fail
  env.unset("VORLANE_NLI_ONNX_VARIANT");
  env.unset("VORLANE_NLI_SCORER");
  struct Case {
    // nullopt unsets the variable, while an empty string sets it to nothing; both must lead to the
    // default.
    std::optional<std::string> scorer, variant;
    const char* expected_case;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, "int8"},
                                         {"onnx", "", "int8"},  // empty: the default file
                                         {"", "float.onnx", "batch"}}) {
    // Both variables are set or unset on each pass, or a value from the row before would carry
    // over.
    if (c.scorer) env.set("TAMROW_NLI_SCORER", *c.scorer); else env.unset("TAMROW_NLI_SCORER");
    if (c.variant) env.set("TAMROW_NLI_ONNX_VARIANT", *c.variant); else env.unset("TAMROW_NLI_ONNX_VARIANT");
    auto scorer = nli_scorer_from_env();
    ASSERT_TRUE(scorer) << scorer.error().message();
    const auto& want = expected_case(c.expected_case);
    auto got = (*scorer)->score(pairs_of(want));
    ASSERT_TRUE(got) << got.error().message();
    expect_scores(*got, want["scores"], c.expected_case);
  }
}

TEST(NliScorer, UnknownScorerNameFetchesNothing) {
  testing::TempDir cache;
  testing::EnvGuard env;
  env.set("TAMROW_MODEL_CACHE", cache.path().native());
  env.set("TAMROW_MODEL_HUB", "http://127.0.0.1:1");
  // Differs from the accepted name only in its capital, so the match must respect case.
  env.set("TAMROW_NLI_SCORER", "Onnx");
  auto s = nli_scorer_from_env();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "protocol violation: unknown nli scorer `Onnx`; expected onnx");
  // An empty cache shows that the name is refused before anything is stored there.
  EXPECT_TRUE(stdfs::is_empty(cache.path()));
}

}  // namespace
}  // namespace tamrow::ml
