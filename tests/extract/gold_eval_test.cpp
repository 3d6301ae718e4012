// Gold files (layout, loading checks, gold-init's guard) and the evaluation
// of answered batches against them.
#include "base/time.hpp"
#include "extract/eval.hpp"
#include "extract/files.hpp"
#include "extract/gold.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// Takes gold documents from a segmented document to text and disk and back, then scores answered
// batches against them. Skeletons are rendered and parsed again, malformed or inconsistent text is
// refused with exact messages, and the gold-init command is held to its overwrite guard. The
// scoring tests share hand_worked(), which builds a gold document and a batch with matching hashes
// and sentence ids. score_document turns such a pair into counts and a list of false positives,
// and compute_metrics must run after those counts are stored in the report. run_eval does the same
// for whole directories, pairing files by name.
TEST(Gold, SkeletonLayoutAndRoundTrip) {
  SegmentedDoc seg;
  seg.source_path = "paper.md";
  seg.source_hash = "aa";
  seg.segmentation_hash = "bb";
  seg.sentences = {{0, "GDP fell.", 0, 9, false}, {1, "It said \"no\".", 10, 23, false}};
  GoldDoc g = gold_skeleton(seg);
  EXPECT_EQ(render_gold_file(g),
            "schema = 1\n"
            "source_path = \"paper.md\"\n"
            "source_hash = \"aa\"\n"
            "segmentation_hash = \"bb\"\n"
            "binary_only = false\n"
            "\n"
            "[[sentence]]\n"
            "id = 0\n"
            "text = \"GDP fell.\"\n"
            "label = \"todo\"\n"
            "\n"
            "[[sentence]]\n"
            "id = 1\n"
            "text = 'It said \"no\".'\n"
            "label = \"todo\"\n");
  g.sentence[0].label = GoldLabel::Checkable;
  g.sentence[0].claim_type = ClaimType::Statistic;
  // The skeleton text above has no claim_type or note line, so these edits bring both optional
  // fields into the round trip. A line break and a backslash are the characters a TOML string can
  // lose or reinterpret, and the comparison below needs both back unchanged.
  g.sentence[1].note = "multi\nline \\ note";
  auto back = parse_gold_text(render_gold_file(g), "parsing");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, g);

  seg.sentences.clear();
  const std::string empty = render_gold_file(gold_skeleton(seg));
  // With no sentences there is no [[sentence]] table to write, so the renderer puts out an
  // explicit empty array as the last line. The parser takes this form as well as a missing key,
  // which the bare head below relies on.
  EXPECT_TRUE(empty.ends_with("binary_only = false\nsentence = []\n")) << empty;
  auto empty_back = parse_gold_text(empty, "parsing");
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_TRUE(empty_back->sentence.empty());
}

TEST(Gold, LoadingChecks) {
  // Holds the four required fields and nothing optional. Further top-level keys have to be
  // appended before a [[sentence]] header, because TOML assigns whatever follows the header to
  // that sentence.
  const std::string head = "schema = 1\nsource_path = \"p\"\nsource_hash = \"h\"\nsegmentation_hash = \"g\"\n";
  // Loads: defaults, extra keys, inline and positional sentences, free types on non-checkable labels.
  const std::string ok[] = {
      head,
      head + "extra = [1, 2]\n[[sentence]]\nid = 1\ntext = \"A.\"\nlabel = \"checkable\"\nclaim_type = \"statistic\"\nmood = 3\n",
      head + "sentence = [{ id = 1, text = \"A.\", label = \"skip\" }, [2, \"B.\", \"not-checkable\", \"statistic\"]]\n",
      head + "[[sentence]]\nid = 1\ntext = \"A.\"\nlabel = \"todo\"\nclaim_type = \"speculation\"\n",
      head + "binary_only = true\n[[sentence]]\nid = 7\ntext = \"A.\"\nlabel = \"checkable\"\nclaim_type = \"speculation\"\n",
      "\xEF\xBB\xBF" + head,
  };
  // Positional sentences list id, text, label, claim_type and note in that order, and trailing
  // optional values may be left out: [2, "B.", "not-checkable", "statistic"] has four of the five
  // and loads. The two-element form in the next table stops before the required label and fails.
  // The speculation type on a checkable sentence passes here because binary_only is true; the same
  // sentence without that flag is refused further down.
  for (const auto& text : ok) EXPECT_TRUE(parse_gold_text(text, "parsing").has_value()) << text;

  struct Bad {
    std::string text;
    std::string contains;
  };
  const Bad bad[] = {
      {"schema = 1\nsource_path = \"p\"\n", "missing field `source_hash`"},
      {head + "[[sentence]]\nid = 1\nlabel = \"todo\"\n", "missing field `text`"},
      {"schema = -1\nsource_path = \"p\"\nsource_hash = \"h\"\nsegmentation_hash = \"g\"\n",
       "invalid value: integer `-1`, expected u32"},
      {head + "binary_only = \"yes\"\n", "invalid type: string \"yes\", expected a boolean"},
      {head + "[[sentence]]\nid = 1\ntext = \"A.\"\nlabel = \"maybe\"\n",
       "unknown variant `maybe`, expected one of `todo`, `checkable`, `not-checkable`, `skip`"},
      {head + "sentence = [[1, \"A.\"]]\n", "invalid length 2, expected struct GoldSentence with 5 elements"},
      {head + "x = [\n", "TOML parse error"},
  };
  // These texts fail while being read into the structure, so the message starts with the context
  // given by the caller, followed by a colon. The reason is searched for as a substring, which
  // leaves room for other detail around it.
  for (const auto& b : bad) {
    auto r = parse_gold_text(b.text, "parsing gold file f.toml");
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().message().starts_with("parsing gold file f.toml: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(b.contains), std::string::npos) << r.error().message();
  }

  const std::pair<std::string, std::string> checks[] = {
      {"schema = 2\nsource_path = \"p\"\nsource_hash = \"h\"\nsegmentation_hash = \"g\"\n", "gold schema 2 unsupported"},
      // The repeated id is reported although an earlier sentence lacks its type.
      {head + "[[sentence]]\nid = 1\ntext = \"A.\"\nlabel = \"checkable\"\n"
              "[[sentence]]\nid = 1\ntext = \"B.\"\nlabel = \"todo\"\n",
       "duplicate sentence id 1 in gold file"},
      {head + "[[sentence]]\nid = 4\ntext = \"A.\"\nlabel = \"checkable\"\n", "sentence 4 is checkable but has no claim_type"},
      {head + "[[sentence]]\nid = 7\ntext = \"A.\"\nlabel = \"checkable\"\nclaim_type = \"speculation\"\n",
       "sentence 7 is checkable but claim_type Speculation is a non-checkable kind"},
  };
  // These texts are well formed and fail on their content. Their messages are compared whole and
  // lack the "parsing: " context, unlike the reader errors above, so adding a prefix to them would
  // break this loop.
  for (const auto& [text, message] : checks) {
    auto r = parse_gold_text(text, "parsing");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(GoldInit, RefusesToClobberAnnotationsWithoutForce) {
  TempDir dir;
  const auto seg = dir / "doc.segments.json";
  ASSERT_TRUE(write_output_file(seg, render_segmented_doc(segment_document("One claim here. Another one.", "doc.md"))).has_value());
  // The output name comes from the input's: doc.segments.json loses its suffix and becomes
  // doc.gold.toml inside the given directory. The last argument is the force switch that the
  // refusal message calls --force.
  auto first = run_gold_init(seg, dir / "gold", false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->out_path, (dir / "gold/doc.gold.toml").string());
  EXPECT_EQ(first->sentences, 2u);

  // A trailing TOML comment leaves the file loadable but changes its bytes, and a freshly rendered
  // skeleton would not contain it. Comparing the whole text after the refused run therefore
  // reveals a rewrite even if the labels came out the same.
  const std::string annotated = dir.read("gold/doc.gold.toml") + "# annotated by hand\n";
  dir.write("gold/doc.gold.toml", annotated);
  auto again = run_gold_init(seg, dir / "gold", false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), (dir / "gold/doc.gold.toml").string() + " exists; pass --force to overwrite annotations");
  EXPECT_EQ(dir.read("gold/doc.gold.toml"), annotated);

  auto forced = run_gold_init(seg, dir / "gold", true);
  ASSERT_TRUE(forced.has_value());
  auto loaded = load_gold_file(dir / "gold/doc.gold.toml");
  ASSERT_TRUE(loaded.has_value());
  for (const auto& s : loaded->sentence) EXPECT_EQ(s.label, GoldLabel::Todo);

  // A missing file is reported with its path and the system's reason, under a "reading" prefix
  // that sets it apart from errors in the file's content.
  auto unreadable = load_gold_file(dir / "gold/none.gold.toml");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "reading gold file " + (dir / "gold/none.gold.toml").string() + ": No such file or directory");
}

// A small gold set worked by hand. Gold labels and the agent's answers:
//   s0 checkable statistic      -> checkable statistic      tp, type match
//   s1 checkable entity_fact    -> checkable statistic      tp, type miss
//   s2 checkable historical     -> not checkable            fn
//   s3 not-checkable (stance)   -> checkable                fp, opinion fp
//   s4 not-checkable (vague)    -> not checkable            tn
//   s5 not-checkable (proposal) -> not checkable            tn, opinion
//   s6 checkable statistic      -> checkable statistic      tp, type match
//   s7 todo                     -> checkable                excluded
//   s8 checkable                -> pending                  excluded
// P = 3/4, R = 3/4, F1 = 0.75, type accuracy 2/3, opinion-FP rate 1/2.
struct Fixture {
  // The two halves describe the same sentences: request i in the batch carries the id and text of
  // sentence i in the gold document. Tests that need a mismatch change one half after
  // construction.
  GoldDoc gold;
  ExtractBatch batch;
};

// Builds a new fixture on each call, so a test can damage its copy without affecting another. The
// rows follow the table above in order, and a row's position is its sentence id.
Fixture hand_worked() {
  using T = ClaimType;
  using L = GoldLabel;
  struct Row {
    L label;
    std::optional<T> gold_type;
    // Has three states: true and false are answers, while an empty value means the request was
    // never answered. Treating empty as false would turn s8 from excluded into a false negative.
    std::optional<bool> predicted;
    std::optional<T> predicted_type;
  };
  const Row rows[] = {
      {L::Checkable, T::Statistic, true, T::Statistic},
      {L::Checkable, T::EntityFact, true, T::Statistic},
      {L::Checkable, T::HistoricalEvent, false, std::nullopt},
      {L::NotCheckable, T::AuthorStance, true, T::EntityFact},
      {L::NotCheckable, T::VagueAssertion, false, std::nullopt},
      {L::NotCheckable, T::ProposalCommitment, false, std::nullopt},
      {L::Checkable, T::Statistic, true, T::Statistic},
      {L::Todo, std::nullopt, true, T::Statistic},
      {L::Checkable, T::Statistic, std::nullopt, std::nullopt},
  };
  Fixture f;
  f.gold.source_path = "paper.md";
  // One chained assignment gives both halves the same hash, which score_document requires before
  // it counts anything.
  f.gold.source_hash = f.batch.source_hash = "src";
  f.gold.segmentation_hash = f.batch.segmentation_hash = "seg";
  std::uint32_t id = 0;
  for (const auto& r : rows) {
    const std::string text = "Sentence number " + std::to_string(id) + ".";
    f.gold.sentence.push_back({id, text, r.label, r.gold_type, std::nullopt});
    ExtractRequest req;
    req.request_id = "s" + std::to_string(id);
    req.sentence_id = id;
    req.sentence_text = text;
    // An unanswered row leaves the request's response empty, and that absence is what marks it as
    // pending. Row s8 takes this path, so it is excluded although its gold label is checkable.
    if (r.predicted) {
      req.response = ExtractResponse{};
      req.response->checkable = *r.predicted;
      req.response->claim_type = r.predicted_type;
    }
    f.batch.requests.push_back(req);
    ++id;
  }
  return f;
}

TEST(Eval, HandWorkedFigures) {
  const Fixture f = hand_worked();
  EvalReport r;
  // The false positives go straight into the report through the reference, but the counts come
  // back as a value and may be an error instead. They have to be copied into total before
  // compute_metrics, which derives the ratios from them.
  auto counts = score_document(f.gold, f.batch, r.false_positives);
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  r.total = *counts;
  r.docs = 1;
  compute_metrics(r);
  EvalCounts expected;
  expected.tp = 3;
  expected.fp = 1;
  expected.fn_ = 1;
  expected.tn = 2;
  // Types are compared on the true positives s0, s1 and s6, giving 3, of which s1 misses. Row s3
  // also has a predicted type, but its gold label is not-checkable, so it does not raise the total
  // to 4. The opinion total of 2 comes from s3 and s5; the vague assertion s4 is not counted as an
  // opinion.
  expected.type_total = 3;
  expected.type_match = 2;
  expected.opinion_total = 2;
  expected.opinion_fp = 1;
  expected.excluded = 2;
  EXPECT_EQ(r.total, expected);
  // Precision is 3 / (3 + 1) and recall is 3 / (3 + 1). F1 is then 2 * 0.75 * 0.75 / 1.5, again
  // 0.75.
  EXPECT_DOUBLE_EQ(r.precision, 0.75);
  EXPECT_DOUBLE_EQ(r.recall, 0.75);
  EXPECT_DOUBLE_EQ(r.f1, 0.75);
  EXPECT_DOUBLE_EQ(r.type_accuracy, 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.opinion_fp_rate, 0.5);
  EXPECT_EQ(r.false_positives, (std::vector<FalsePositive>{{"paper.md", 3, "Sentence number 3.", true}}));

  EvalReport none;
  compute_metrics(none);  // nothing scored: zeros, not a division error
  // Adding the five figures is enough to catch a stray 0/0: one NaN makes the whole sum NaN, which
  // does not compare equal to zero.
  EXPECT_EQ(none.precision + none.recall + none.f1 + none.type_accuracy + none.opinion_fp_rate, 0.0);
}

TEST(Eval, MismatchesStopTheEvaluation) {
  std::vector<FalsePositive> fps;
  Fixture f = hand_worked();
  f.batch.source_hash = "other";
  auto src = score_document(f.gold, f.batch, fps);
  ASSERT_FALSE(src.has_value());
  EXPECT_EQ(src.error().message(), "source hash mismatch: gold src vs batch other \u2014 re-run segment/gold-init");

  // Starting again from a new fixture restores the source hash, so the segmentation hash is the
  // single difference and its own message must appear.
  f = hand_worked();
  f.batch.segmentation_hash = "other";
  auto seg = score_document(f.gold, f.batch, fps);
  ASSERT_FALSE(seg.has_value());
  EXPECT_EQ(seg.error().message(),
            "segmentation hash mismatch: gold was annotated against a different segmentation \u2014 re-run "
            "segment/gold-init (gold seg, batch other)");

  f = hand_worked();
  // 79 ASCII bytes then a two-byte character across the 80th byte: cut before it.
  f.gold.sentence[0].text = std::string(79, 'a') + "\u00E9tail";
  auto text = score_document(f.gold, f.batch, fps);
  ASSERT_FALSE(text.has_value());
  // The gold text is 85 bytes long and is shown shortened, while the 18 bytes of the batch text
  // are shown whole. Cutting inside the two-byte character would put invalid UTF-8 into the
  // message.
  EXPECT_EQ(text.error().message(), "sentence 0 text mismatch between gold and batch \u2014 re-run segment/gold-init\n"
                                    "  gold:  " + std::string(79, 'a') + "\n"
                                    "  batch: Sentence number 0.");
  f = hand_worked();
  f.gold.sentence[7].text = "differs, but todo is never compared";
  EXPECT_TRUE(score_document(f.gold, f.batch, fps).has_value());
}

TEST(EvalCommand, PairsGoldFilesWithBatchesByName) {
  TempDir dir;
  const Fixture f = hand_worked();
  ASSERT_TRUE(create_output_dir(dir / "gold").has_value());
  ASSERT_TRUE(write_gold_file(f.gold, dir / "gold/paper.gold.toml").has_value());
  ASSERT_TRUE(create_output_dir(dir / "batches").has_value());
  ASSERT_TRUE(write_extract_batch(f.batch, dir / "batches/paper.batch.json").has_value());
  dir.write("gold/notes.txt", "not a gold file");
  // The directory also holds notes.txt, so a count of one document shows that files without the
  // .toml ending are passed over instead of failing to parse. The three true positives match the
  // direct scoring above after a trip through both file formats.
  auto r = run_eval(dir / "gold", dir / "batches");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->docs, 1u);
  EXPECT_EQ(r->total.tp, 3u);

  // A gold file named without ".gold" finds the same batch.
  ASSERT_TRUE(create_output_dir(dir / "gold2").has_value());
  ASSERT_TRUE(write_gold_file(f.gold, dir / "gold2/paper.toml").has_value());
  EXPECT_TRUE(run_eval(dir / "gold2", dir / "batches").has_value());

  dir.write("gold3/orphan.gold.toml", render_gold_file(f.gold));
  // The orphan has the same content as paper.gold.toml, including the source path paper.md, and a
  // batch for that exists. It still fails, because pairing goes by the gold file's name and looks
  // for orphan.batch.json. One gold file without a batch ends the whole run.
  auto orphan = run_eval(dir / "gold3", dir / "batches");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_TRUE(orphan.error().message().starts_with("no batch for gold doc orphan: reading batch " +
                                                   (dir / "batches/orphan.batch.json").string()))
      << orphan.error().message();

  ASSERT_TRUE(create_output_dir(dir / "empty").has_value());
  // A directory without gold files is a valid run over zero documents, and its figures are zeros
  // as for an empty report.
  auto empty = run_eval(dir / "empty", dir / "batches");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->docs, 0u);
  EXPECT_EQ(empty->f1, 0.0);
}

}  // namespace
}  // namespace tamrow::extract
