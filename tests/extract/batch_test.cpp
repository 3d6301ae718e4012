// Extraction batches: building, the file layout and its reader, the local
// classifier, and the writes that must never leave a torn file behind.
#include "base/time.hpp"
#include "extract/batch.hpp"
#include "extract/files.hpp"
#include "extract/gold.hpp"
#include "extract/preprocess/segment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// 2025-03-04T05:06:07.123456Z
time::ManualClock clock_at_micros() { return time::ManualClock(time::UtcTime{1741064767, 123456000}); }

// Builds a segmented document by hand, so a test can pick sentence ids with gaps. Each sentence
// gets the numbers 0 and its own length, which say nothing about its place in a larger text. The
// segmentation hash comes last because it is computed from the filled sentence list.
SegmentedDoc doc_of(std::vector<std::pair<std::uint32_t, std::string>> sentences) {
  SegmentedDoc d;
  d.source_path = "paper.md";
  d.source_hash = std::string(64, 'a');
  for (auto& [id, text] : sentences) d.sentences.push_back({id, text, 0, text.size(), false});
  d.segmentation_hash = segmentation_hash(d.sentences);
  return d;
}

TEST(Batch, RequestsCarryTwoSentencesOfContextByPosition) {
  const auto clock = clock_at_micros();
  // The ids jump from 3 to 7 to 9, so a lookup by neighbouring id would miss context. The place in
  // the list is what counts: "B." has index 1, which leaves one sentence before it and two after.
  const auto b = build_extract_batch(doc_of({{3, "A."}, {7, "B."}, {9, "C."}, {10, "D."}}), false, clock);
  ASSERT_EQ(b.requests.size(), 4u);
  EXPECT_EQ(b.requests[1].request_id, "s7");
  EXPECT_EQ(b.requests[0].context_before, std::vector<std::string>{});
  EXPECT_EQ(b.requests[1].context_before, std::vector<std::string>{"A."});
  EXPECT_EQ(b.requests[1].context_after, (std::vector<std::string>{"C.", "D."}));
  // Three sentences come before "D.", but the window holds two, so "A." drops out. The nearest
  // ones are kept in document order.
  EXPECT_EQ(b.requests[3].context_before, (std::vector<std::string>{"B.", "C."}));
  EXPECT_EQ(b.requests[3].context_after, std::vector<std::string>{});
  EXPECT_EQ(b.created_at, "2025-03-04T05:06:07.123456+00:00");
  EXPECT_EQ(b.prompt_version, "extract-v1");
  EXPECT_EQ(pending_count(b), 4u);  // no prefilter: everything waits for the agent
  const auto one = build_extract_batch(doc_of({{0, "Only."}}), false, clock);
  EXPECT_TRUE(one.requests[0].context_before.empty() && one.requests[0].context_after.empty());
}

TEST(Batch, PrefilteredRequestsAndTheFileLayout) {
  // With zero nanoseconds the timestamp has no fraction at all, while 123456000 in the test above
  // prints as .123456.
  time::ManualClock clock(time::UtcTime{1741064767, 0});
  const auto b = build_extract_batch(doc_of({{0, "## Background"}, {1, "GDP fell by 3% in 2020 in France."}}), true, clock);
  // The exact text fixes details that a parser would not notice: two-space indent, empty lists on
  // one line, 1.0 with its decimal, no line feed at the end. An answered request leaves out the
  // optional fields it lacks, while a pending one still writes response as null.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"created_at\": \"2025-03-04T05:06:07+00:00\",\n"
      "  \"source_path\": \"paper.md\",\n"
      "  \"source_hash\": \"" + std::string(64, 'a') + "\",\n"
      "  \"segmentation_hash\": \"" + b.segmentation_hash + "\",\n"
      "  \"prompt_version\": \"extract-v1\",\n"
      "  \"requests\": [\n"
      "    {\n"
      "      \"request_id\": \"s0\",\n"
      "      \"sentence_id\": 0,\n"
      "      \"sentence_text\": \"## Background\",\n"
      "      \"has_placeholder\": false,\n"
      "      \"context_before\": [],\n"
      "      \"context_after\": [\n"
      "        \"GDP fell by 3% in 2020 in France.\"\n"
      "      ],\n"
      "      \"response\": {\n"
      "        \"checkable\": false,\n"
      "        \"confidence\": 1.0,\n"
      "        \"answered_at\": \"2025-03-04T05:06:07+00:00\",\n"
      "        \"decided_by\": \"prefilter:heading\"\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"request_id\": \"s1\",\n"
      "      \"sentence_id\": 1,\n"
      "      \"sentence_text\": \"GDP fell by 3% in 2020 in France.\",\n"
      "      \"has_placeholder\": false,\n"
      "      \"context_before\": [\n"
      "        \"## Background\"\n"
      "      ],\n"
      "      \"context_after\": [],\n"
      "      \"response\": null\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(render_extract_batch(b), expected);
  auto back = parse_extract_batch(expected);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, b);
  EXPECT_EQ(render_extract_batch(*back), expected);  // read and write again: the same bytes
}

TEST(Batch, ReaderAcceptsNullsPositionalRecordsAndAbsentResponses) {
  // The first request has named fields and no response key. The second is an array, so its values
  // are matched by position, in the order the writer uses. The unknown top-level key must be
  // skipped, not refused.
  const std::string text = R"({"version":1,"created_at":"t","source_path":"p","source_hash":"h",
    "segmentation_hash":"g","prompt_version":"extract-v1","unknown":[1,2],"requests":[
    {"request_id":"s0","sentence_id":0,"sentence_text":"A.","has_placeholder":false,
     "context_before":[],"context_after":[]},
    ["s1",1,"B.",true,[],[],{"checkable":true,"claim_type":null,"standalone_rewrite":null,
      "confidence":0.85,"answered_at":"t","decided_by":null}]]})";
  auto b = parse_extract_batch(text);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_FALSE(b->requests[0].response.has_value());
  ASSERT_TRUE(b->requests[1].response.has_value());
  EXPECT_EQ(b->requests[1].response->confidence, 0.85f);
  const std::string out = render_extract_batch(*b);
  EXPECT_NE(out.find("\"confidence\": 0.85,"), std::string::npos);  // shortest f32 text
  EXPECT_EQ(out.find("claim_type"), std::string::npos);               // nulls are left out
  EXPECT_EQ(out.find("unknown"), std::string::npos);

  // The capital S is what makes claim_type unknown: variant names are matched exactly, case
  // included.
  auto bad_type = parse_extract_batch(R"({"version":1,"created_at":"t","source_path":"p","source_hash":"h",
    "segmentation_hash":"g","prompt_version":"v","requests":[["s0",0,"A.",false,[],[],
    {"checkable":false,"claim_type":"Statistic","confidence":1,"answered_at":"t"}]]})");
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_TRUE(bad_type.error().message().starts_with("unknown variant `Statistic`, expected one of `statistic`, "))
      << bad_type.error().message();
}

TEST(Batch, FileNames) {
  // The four inputs share one output because the directory, the .json ending and the .segments
  // part are each removed when present.
  for (const char* p : {"notes.segments.json", "notes.json", "notes.segments", "dir/notes.segments.json"})
    EXPECT_EQ(batch_file_name(p), "notes.batch.json") << p;
  // ".segments" is cut out wherever it stands in the name, not just at the end: a.segments.b
  // becomes a.b before the new ending is added.
  EXPECT_EQ(batch_file_name("a.segments.b.json"), "a.b.batch.json");
  EXPECT_EQ(gold_file_name("draft.segments.final.json"), "draft.final.gold.toml");
  EXPECT_EQ(gold_file_name("a.segments.b.segments.json"), "a.b.gold.toml");
  // A path ending in ".." gives no usable stem, so the name falls back to "out".
  EXPECT_EQ(gold_file_name("x/.."), "out.gold.toml");
}

// Builds a head whose score depends on the bias alone: zero weights cancel the features, and mean
// 0 with deviation 1 leaves them unscaled. Bias 0 gives 0.5. Tests then set single entries to make
// one feature count.
LogisticHead head_for(std::size_t dim, float bias, float tau_low, float tau_high) {
  LogisticHead h;
  h.dim = dim;
  h.weight.assign(dim, 0.0f);
  h.mean.assign(dim, 0.0f);
  h.std_dev.assign(dim, 1.0f);
  h.bias = bias;
  h.tau_low = tau_low;
  h.tau_high = tau_high;
  return h;
}

// An embedder that gives each text a one-value vector: its length.
EmbedTexts length_embedder(int* calls = nullptr) {
  // The lambda keeps the pointer, not the counter, so the caller's int must outlive the embedder.
  // A null pointer turns counting off.
  return [calls](const std::vector<std::string>& texts) -> Res<std::vector<std::vector<float>>> {
    if (calls) ++*calls;
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size())});
    return out;
  };
}

TEST(Classifier, ScoresAndThresholds) {
  const auto clock = clock_at_micros();
  // Weight on the embedding value only: long sentences are claims.
  LogisticHead h = head_for(9, 0.0f, 0.3f, 0.7f);
  // A row is one embedding value followed by eight hand-made features, which gives the 9. Weight
  // on index 0 alone keeps the other eight out of the score.
  h.weight[0] = 1.0f;
  h.mean[0] = 10.0f;
  auto b = build_extract_batch(doc_of({{0, "Short text ok."},                              // 14 -> z 4, p 0.98
                                       {1, "Tiny line."},                                  // 10 -> z 0, p 0.5
                                       {2, "x"}}),                                         // 1 -> z -9
                               false, clock);
  auto decided = route_with_classifier(b, h, length_embedder(), clock);
  ASSERT_TRUE(decided.has_value()) << decided.error().message();
  EXPECT_EQ(*decided, 2u);
  ASSERT_TRUE(b.requests[0].response.has_value());
  EXPECT_TRUE(b.requests[0].response->checkable);
  // A checkable answer takes the score itself as confidence: 1 / (1 + e^-4), about 0.982, which is
  // above the 0.7 threshold.
  EXPECT_FLOAT_EQ(b.requests[0].response->confidence, 1.0f / (std::exp(-4.0f) + 1.0f));
  EXPECT_EQ(b.requests[0].response->decided_by, "local-clf");
  EXPECT_FALSE(b.requests[1].response.has_value());  // the uncertain band stays with the agent
  ASSERT_TRUE(b.requests[2].response.has_value());
  EXPECT_FALSE(b.requests[2].response->checkable);
  // A negative answer reports how sure the head is of "no", so confidence is one minus the score.
  // For z = -9 the score is about 0.0001 and the confidence about 0.9999.
  EXPECT_FLOAT_EQ(b.requests[2].response->confidence, 1.0f - 1.0f / (std::exp(9.0f) + 1.0f));

  // A score exactly at a threshold decides; the high one is tested first.
  EXPECT_EQ(logistic_score(head_for(1, 0.0f, 0.5f, 0.5f), {0.0f}), 0.5f);
  auto at = build_extract_batch(doc_of({{0, "Tiny line."}}), false, clock);
  // The lambda changes a copy, so h keeps its own thresholds. Ten characters give z 0 and a score
  // of exactly 0.5, which meets both limits at once.
  ASSERT_TRUE(route_with_classifier(at, [&] { auto x = h; x.tau_high = 0.5f; x.tau_low = 0.5f; return x; }(),
                                    length_embedder(), clock).has_value());
  EXPECT_TRUE(at.requests[0].response->checkable);
}

TEST(Classifier, NotANumberStaysPendingAndInfinitiesDecide) {
  const auto clock = clock_at_micros();
  LogisticHead h = head_for(9, 0.0f, 0.3f, 0.7f);
  h.weight[0] = 1.0f;
  h.mean[0] = 10.0f;
  h.std_dev[0] = 0.0f;  // (10 - 10) / 0 is not a number; (14 - 10) / 0 is infinite
  auto b = build_extract_batch(doc_of({{0, "Tiny line."}, {1, "Short text ok."}}), false, clock);
  auto decided = route_with_classifier(b, h, length_embedder(), clock);
  ASSERT_TRUE(decided.has_value());
  // A comparison with a value that is not a number is false in C++, so neither threshold is met
  // and the first request stays open.
  EXPECT_EQ(*decided, 1u);
  EXPECT_FALSE(b.requests[0].response.has_value());
  ASSERT_TRUE(b.requests[1].response.has_value());
  // For an infinite z, e^-z is 0 and the score is 1 / (0 + 1), so an exact comparison works.
  EXPECT_EQ(b.requests[1].response->confidence, 1.0f);
}

TEST(Classifier, DimensionMismatchChangesNothingAndTheEmbedderRunsEvenWithNothingPending) {
  const auto clock = clock_at_micros();
  auto b = build_extract_batch(doc_of({{0, "Tiny line."}}), false, clock);
  const auto before = b;
  auto r = route_with_classifier(b, head_for(392, 0, 0.3f, 0.7f), length_embedder(), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "classifier dim 392 != feature row 9 (retrain or feature_version mismatch)");
  EXPECT_EQ(b, before);

  // The heading is answered by the prefilter, so no request is pending. The same head of 392 then
  // causes no error, because there is no row to compare it with.
  auto all_done = build_extract_batch(doc_of({{0, "## Heading"}}), true, clock);
  int calls = 0;
  auto none = route_with_classifier(all_done, head_for(392, 0, 0.3f, 0.7f), length_embedder(&calls), clock);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(calls, 1);
  // An embedder error is passed on unchanged, even though no request needed an embedding.
  auto broken = route_with_classifier(all_done, head_for(9, 0, 0, 1), [](const std::vector<std::string>&) {
    return Res<std::vector<std::vector<float>>>(tl::unexpected(Error("load bge embedder: no model")));
  }, clock);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "load bge embedder: no model");
}

TEST(BatchCommand, BuildsWritesAndReports) {
  TempDir dir;
  const auto seg = dir / "paper.segments.json";
  ASSERT_TRUE(write_output_file(seg, render_segmented_doc(segment_document(
                                         "## Intro\n\nGDP fell by 3% in 2020. Why does it matter?\n", "paper.md")))
                  .has_value());
  const auto clock = clock_at_micros();
  auto r = run_extract_batch({seg, dir / "out", true, std::nullopt}, length_embedder(), clock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out_path, (dir / "out/paper.batch.json").string());
  EXPECT_EQ(r->requests, 3u);
  // The heading and the closing question are answered by the prefilter, leaving the GDP sentence
  // as the one pending request: 2 + 0 + 1 gives the 3 requests.
  EXPECT_EQ(r->prefiltered, 2u);
  EXPECT_EQ(r->classified, 0u);
  EXPECT_EQ(r->pending, 1u);
  auto back = read_extract_batch(dir / "out/paper.batch.json");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->requests[2].response->decided_by, "prefilter:rhetorical_q");

  // A classifier head that cannot be read: nothing is written.
  auto no_head = run_extract_batch({seg, dir / "out2", false, dir / "head.json"}, length_embedder(), clock);
  ASSERT_FALSE(no_head.has_value());
  EXPECT_EQ(no_head.error().message(), "reading classifier " + (dir / "head.json").string() + ": No such file or directory");
  // The directory itself must be absent, so the head has to be loaded before the output directory
  // is made.
  EXPECT_FALSE(std::filesystem::exists(dir / "out2"));
}

// With a file-size limit the operating system refuses to write past a few
// bytes, as a full disk would. The file already in place must survive whole
// and no temporary may be left beside it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignoring the signal has to come before the limit. By default SIGXFSZ ends the process; when
    // it is ignored, the write fails with an error that the code under test can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
    // limit again.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the old handler returns, so no write can meet the small limit with
  // the default action in force.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limit and the handler hold for the whole process, not for one file, so an object of this
  // class should live no longer than the write it is meant to stop.
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(AtomicWrites, AFailedWriteLeavesSegmentsBatchAndGoldFilesWhole) {
  TempDir dir;
  const auto clock = clock_at_micros();
  std::string long_text;
  // Each repeat adds 41 bytes, 8200 in total, so each of the three rendered files is far past the
  // 1024-byte limit used below.
  for (int i = 0; i < 200; ++i) long_text += "The committee met in Geneva again today. ";
  const auto seg = segment_document(long_text, "p.md");
  const auto batch = build_extract_batch(seg, false, clock);
  const auto gold = gold_skeleton(seg);
  const std::string old_text = "previous content that must survive";
  struct Target {
    const char* name;
    std::function<Status(const fs::Path&)> write;
  };
  const Target targets[] = {
      {"p.segments.json", [&](const fs::Path& p) { return write_output_file(p, render_segmented_doc(seg)); }},
      {"p.batch.json", [&](const fs::Path& p) { return write_extract_batch(batch, p); }},
      {"p.gold.toml", [&](const fs::Path& p) { return write_gold_file(gold, p); }},
  };
  for (const auto& t : targets) {
    const auto path = dir.write(t.name, old_text);
    // The status is declared outside the inner block so that the limit has ended before the checks
    // read files or print.
    Status st;
    {
      FileSizeLimit limit(1024);
      st = t.write(path);
    }
    EXPECT_FALSE(st.has_value()) << t.name;
    EXPECT_EQ(dir.read(t.name), old_text) << t.name;
  }
  // One file per target and nothing else: a temporary left behind would raise the count above 3.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
}

}  // namespace
}  // namespace tamrow::extract
