/*
 * Checks how one query is sent to three layers, semantic, code and lean, and how their answers are
 * gathered into one pack and written as JSON. The composer tests put small functions in place of
 * the layers, run compose() and read the pack, the values the functions recorded, or the captured
 * log. A layer's failure must stay in its own status and leave the others' hits alone. The JSON
 * tests need no layers: they build a pack by hand and check the text or the error.
 */
#include "compose/pack/pack.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace tamrow::compose {
namespace {

class ComposerTest : public ::testing::Test {
 protected:
  // The log list is shared by the whole program, so each test clears it first; otherwise lines
  // from an earlier test would break the counts.
  void SetUp() override { fixture::reset_log_capture(); }
  std::vector<std::string> lines_with(std::string_view part) { return fixture::captured_lines_with(part); }
};

SemanticLayerHit sem(std::string id, float score, std::optional<std::string> key = std::nullopt) {
  return {std::move(id), "paragraph", "text of it", score, std::move(key)};
}

EvidencePack golden_pack() {
  EvidencePack p;
  p.query = "banach";
  // JSON has no NaN, so the second score must come out as null. Its missing key is left out
  // entirely, while empty strings elsewhere in the pack are written.
  p.semantic.hits = {sem("n1", 0.5f, "doe2020"), sem("n2", std::numeric_limits<float>::quiet_NaN())};
  p.code.hits = {{"", "Banach", "tamrow.code.struct", "src/lib.rs", 12, "struct Banach", std::nullopt},
                 {"core", "norm", "tamrow.code.fn", "", 0, "fn norm", "The norm."}};
  p.code.status = LayerStatus::ok();
  lean::LeanHit lh;
  lh.project_key = "mathlib";
  lh.decl_name = "banach_fixed_point";
  lh.decl_kind = "Theorem";
  lh.statement = "∀ f, ∃ x";
  p.lean.hits = {lh};
  p.semantic.status = LayerStatus::ok();
  p.lean.status = LayerStatus::ok();
  p.meta.elapsed_ms_per_layer = {3, 4, 5};
  p.meta.total_elapsed_ms = 9;
  return p;
}

TEST(PackJson, MembersInOrderOptionalsOmittedNonFiniteAsNull) {
  auto text = pack_json(golden_pack());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"query":"banach","semantic":{"hits":[)"
            R"({"node_id":"n1","kind":"paragraph","text":"text of it","score":0.5,"source_cite_key":"doe2020"},)"
            R"({"node_id":"n2","kind":"paragraph","text":"text of it","score":null}],"status":{"kind":"ok"}},)"
            R"("code":{"hits":[)"
            R"({"crate_name":"","canonical_path":"Banach","kind":"tamrow.code.struct","file":"src/lib.rs","line":12,)"
            R"("signature":"struct Banach"},)"
            R"({"crate_name":"core","canonical_path":"norm","kind":"tamrow.code.fn","file":"","line":0,)"
            R"("signature":"fn norm","doc":"The norm."}],"status":{"kind":"ok"}},)"
            R"("lean":{"hits":[{"project_key":"mathlib","decl_name":"banach_fixed_point","decl_kind":"Theorem",)"
            R"("statement":"∀ f, ∃ x","has_sorry":false}],"status":{"kind":"ok"}},)"
            R"("meta":{"elapsed_ms_per_layer":{"semantic":3,"code":4,"lean":5},"total_elapsed_ms":9}})");
}

TEST(PackJson, FailedStatusesCarryTheirReasonAndNoTotalWhenAbsent) {
  EvidencePack p;
  p.query = "q";
  // Lean gets no status here and still reads ok, the default. The total has no value and is
  // omitted, while the layer times are written as 0.
  p.semantic.status = LayerStatus::unavailable("no index");
  p.code.status = LayerStatus::errored("layer query failed: boom");
  auto text = pack_json(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"query":"q","semantic":{"hits":[],"status":{"kind":"unavailable","reason":"no index"}},)"
            R"("code":{"hits":[],"status":{"kind":"errored","reason":"layer query failed: boom"}},)"
            R"("lean":{"hits":[],"status":{"kind":"ok"}},)"
            R"("meta":{"elapsed_ms_per_layer":{"semantic":0,"code":0,"lean":0}}})");
}

TEST(PackJson, AFileNameThatIsNotUtf8FailsBeforeAnythingIsWritten) {
  EvidencePack p = golden_pack();
  // Bytes FF and FE cannot occur in UTF-8. They sit in the second code hit, after parts that could
  // be written, so a writer that checked as it went would already have changed the output.
  p.code.hits[1].file = std::string("src/\xff\xfe.rs");
  EXPECT_FALSE(pack_json(p).has_value());
  std::string out = "{\"ok\":true,\"data\":";
  const std::string before = out;
  // The writer appends to text that is already there. After the failure that text must be
  // unchanged, with no half-written pack behind it.
  json::Writer w(out);
  auto st = write_pack(w, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not valid UTF-8"), std::string::npos);
  EXPECT_EQ(out, before);
}

TEST(Deterministic, OnlyTheExactValueOne) {
  EXPECT_TRUE(deterministic_value("1"));
  for (const char* v : {"true", "01", "", "yes", " 1"}) EXPECT_FALSE(deterministic_value(v)) << v;
  // A null pointer is what getenv gives for an unset variable, and it counts as not deterministic.
  EXPECT_FALSE(deterministic_value(nullptr));
}

TEST(StatusLine, CountStartsAtColumnFourteen) {
  EXPECT_EQ(layer_status_line("semantic", LayerStatus::ok(), 3), "  semantic   3 hits  [ok]");
  EXPECT_EQ(layer_status_line("lean", LayerStatus::ok(), 1), "  lean       1 hits  [ok]");
  EXPECT_EQ(layer_status_line("code", LayerStatus::unavailable("no Cargo.toml"), 0),
            "  code       0 hits  [unavailable (no Cargo.toml)]");
  // Index 13 is column fourteen: two blanks, the four letters of code and seven blanks of padding
  // come before it.
  EXPECT_EQ(layer_status_line("code", LayerStatus::errored("layer query failed: x"), 0).substr(13, 1), "0");
}

// A layer that records the k it was given and answers with `result`.
template <class Hit>
LayerQuery<Hit> scripted(Result<std::vector<Hit>, LayerError> result, std::uint64_t* seen_k = nullptr) {
  // The lambda owns the result and returns a copy, so one layer can be asked more than once. It
  // keeps only the address in seen_k, so that variable must outlive the layer's calls.
  return [result = std::move(result), seen_k](std::string_view, std::uint64_t k) {
    if (seen_k) *seen_k = k;
    return result;
  };
}

TEST_F(ComposerTest, EveryFailureBecomesItsLayersStatusAndTheOthersKeepTheirHits) {
  LayerThreads threads;
  Composer c;
  c.executor = threads.executor();
  c.semantic = scripted<SemanticLayerHit>(tl::unexpected(LayerError::unavailable("no index here")));
  // An exception on a layer's thread must not escape compose(). It becomes an errored status whose
  // text shows both steps: the worker failure wrapped as a failed query.
  c.code = [](std::string_view, std::uint64_t) -> Result<std::vector<CodeHit>, LayerError> {
    throw std::runtime_error("worker exploded");
  };
  lean::LeanHit lh;
  lh.decl_name = "banach";
  c.lean = scripted<LeanHit>(std::vector<LeanHit>{lh});
  auto pack = compose(c, "banach", std::nullopt);
  EXPECT_EQ(pack.semantic.status, LayerStatus::unavailable("no index here"));
  EXPECT_EQ(pack.code.status, LayerStatus::errored("layer query failed: layer worker failed: worker exploded"));
  EXPECT_EQ(pack.lean.status, LayerStatus::ok());
  ASSERT_EQ(pack.lean.hits.size(), 1u);
  EXPECT_EQ(pack.lean.hits[0].decl_name, "banach");
  EXPECT_EQ(pack.query, "banach");

  // A layer that is merely unavailable is logged at INFO and a failed one at WARN, once each, so
  // the two can be told apart by level.
  const auto info = lines_with("layer unavailable");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_NE(info[0].find("INFO timed_layer{layer_name=semantic layer=semantic}"), std::string::npos) << info[0];
  EXPECT_NE(info[0].find("reason=no index here"), std::string::npos) << info[0];
  const auto warn = lines_with("layer query failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN timed_layer{layer_name=code layer=code}"), std::string::npos) << warn[0];
}

TEST_F(ComposerTest, ErrorKindsAsStatuses) {
  struct Case {
    LayerError error;
    LayerStatus status;
  };
  const Case cases[] = {
      {LayerError::query_failed("disk"), LayerStatus::errored("layer query failed: disk")},
      {LayerError::no_workspace(), LayerStatus::errored("no Tamrow workspace found")},
      {LayerError::other(Error("bad thing").context("open")), LayerStatus::errored("open: bad thing")},
  };
  for (const auto& cs : cases) {
    LayerThreads threads;
    Composer c;
    c.executor = threads.executor();
    // Each layer takes ownership of its error, so each gets a clone and the case keeps the
    // original.
    c.semantic = scripted<SemanticLayerHit>(tl::unexpected(cs.error.clone()));
    c.code = scripted<CodeHit>(tl::unexpected(cs.error.clone()));
    c.lean = scripted<LeanHit>(tl::unexpected(cs.error.clone()));
    auto pack = compose(c, "q", 2);
    EXPECT_EQ(pack.semantic.status, cs.status);
    EXPECT_EQ(pack.code.status, cs.status);
    EXPECT_EQ(pack.lean.status, cs.status);
    EXPECT_TRUE(pack.semantic.hits.empty() && pack.code.hits.empty() && pack.lean.hits.empty());
  }
}

TEST_F(ComposerTest, TopKDefaultsToTheComposersAndZeroIsPassedOn) {
  for (auto [given, want] : {std::pair<std::optional<std::uint64_t>, std::uint64_t>{std::nullopt, 5}, {0, 0}, {7, 7}}) {
    // 99 matches no expected value, so a layer that was not called shows up. A given 0 must arrive
    // as 0 and not turn into the default of 5.
    std::uint64_t ks[3] = {99, 99, 99};
    LayerThreads threads;
    Composer c;
    c.executor = threads.executor();
    c.semantic = scripted<SemanticLayerHit>(std::vector<SemanticLayerHit>{}, &ks[0]);
    c.code = scripted<CodeHit>(std::vector<CodeHit>{}, &ks[1]);
    c.lean = scripted<LeanHit>(std::vector<LeanHit>{}, &ks[2]);
    auto pack = compose(c, "q", given);
    EXPECT_EQ(ks[0], want);
    EXPECT_EQ(ks[1], want);
    EXPECT_EQ(ks[2], want);
    EXPECT_EQ(pack.semantic.status, LayerStatus::ok());
  }
}

// Each layer waits at one barrier until all three have arrived: only
// layers that run at the same time can pass it.
TEST_F(ComposerTest, TheThreeLayersOverlap) {
  // Run one after the other, the first layer would wait here for ever, so a loss of overlap shows
  // as a hanging test and not as a failed check.
  std::barrier meet(3);
  LayerThreads threads;
  Composer c;
  c.executor = threads.executor();
  c.semantic = [&](std::string_view, std::uint64_t) -> Result<std::vector<SemanticLayerHit>, LayerError> {
    meet.arrive_and_wait();
    return std::vector<SemanticLayerHit>{sem("s", 1.0f)};
  };
  c.code = [&](std::string_view, std::uint64_t) -> Result<std::vector<CodeHit>, LayerError> {
    meet.arrive_and_wait();
    return std::vector<CodeHit>{CodeHit{}};
  };
  c.lean = [&](std::string_view, std::uint64_t) -> Result<std::vector<LeanHit>, LayerError> {
    meet.arrive_and_wait();
    return std::vector<LeanHit>{LeanHit{}};
  };
  auto pack = compose(c, "q", std::nullopt);
  EXPECT_EQ(pack.semantic.hits.size(), 1u);
  EXPECT_EQ(pack.code.hits.size(), 1u);
  EXPECT_EQ(pack.lean.hits.size(), 1u);
}

TEST_F(ComposerTest, TimingsPerLayerAndTotalLeftOutWhenDeterministic) {
  // Every reading of the clock is 2 ms after the previous one.
  auto tick = std::make_shared<std::atomic<int>>(0);
  Composer c;  // no executor: one layer after the other, so the clock is read in a known order
  c.now = [tick] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(2 * (*tick)++)); };
  c.semantic = scripted<SemanticLayerHit>(std::vector<SemanticLayerHit>{});
  c.code = scripted<CodeHit>(std::vector<CodeHit>{});
  c.lean = scripted<LeanHit>(std::vector<LeanHit>{});
  auto pack = compose(c, "q", std::nullopt);
  EXPECT_EQ(pack.meta.elapsed_ms_per_layer.semantic, 2u);
  EXPECT_EQ(pack.meta.elapsed_ms_per_layer.code, 2u);
  EXPECT_EQ(pack.meta.elapsed_ms_per_layer.lean, 2u);
  // The clock is read eight times: at the start, before and after each of the three layers, and at
  // the end. That makes seven steps of 2 ms, 14 in all, and one step per layer.
  EXPECT_EQ(pack.meta.total_elapsed_ms, std::optional<std::uint64_t>(14));
  c.deterministic = true;
  pack = compose(c, "q", std::nullopt);
  EXPECT_FALSE(pack.meta.total_elapsed_ms.has_value());
  EXPECT_EQ(pack.meta.elapsed_ms_per_layer.code, 2u);
}

}  // namespace
}  // namespace tamrow::compose
