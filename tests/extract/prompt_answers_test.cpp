// The agent's side of a batch: the rendered prompt and answer ingest.
#include "base/time.hpp"
#include "extract/answers.hpp"
#include "extract/files.hpp"
#include "extract/prompt.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::extract {
namespace {

using testing::TempDir;

// Follows an extraction batch through the agent's side: a document becomes requests, open requests
// become a prompt, and JSON answers are parsed, validated and stored. This helper numbers
// sentences from 0, which gives the request ids s0, s1 and so on, and hashes the list once it is
// complete. The tests build batches from it with build_extract_batch, whose flag decides whether
// the prefilter answers some requests in advance. parse_answers rejects malformed JSON, while
// apply_answers checks the answers against the batch and changes it only if all of them pass.
// run_answer_batch carries that rule over to the file.
SegmentedDoc answers_doc_of(std::vector<std::string> sentences) {
  SegmentedDoc d;
  d.source_path = "paper.md";
  d.source_hash = "h";
  std::uint32_t id = 0;
  for (auto& text : sentences) d.sentences.push_back({id++, text, 0, text.size(), false});
  d.segmentation_hash = segmentation_hash(d.sentences);
  return d;
}

// A fixed time makes the answered_at stamps predictable. The seconds give 2025-03-04 05:06:07 UTC
// and the 5000000 nanoseconds give the .005 that the answer test expects.
const time::ManualClock kClock(time::UtcTime{1741064767, 5000000});

TEST(Prompt, InstructionsCarryTheFixedPhrases) {
  const std::string_view p = extract_prompt_text();
  EXPECT_TRUE(p.starts_with("# Claim detection \u2014 extract-v1\n"));
  EXPECT_TRUE(p.ends_with("nothing else \u2014 no prose, no markdown fences.\n"));
  // The phrases are searched for separately, so their order in the prompt is not checked. The long
  // one at the end fixes the output section's exact wording and line breaks, which tell the agent
  // what parse_answers will accept.
  const char* phrases[] = {
      "CHECKABLE FACTUAL CLAIM",
      "## Rules",
      "1. **Modal/proposal language is NOT a claim.**",
      "2. **Pure value judgements are NOT claims.**",
      "3. **Resolution structure:**",
      "4. **Claim types**",
      "a number/quantity/rate about the world.",
      "a dated or datable event.",
      "5. **Standalone rewrite:**",
      "as have several other countries",
      "6. **Damaged text:**",
      "7. **Non-serious content:**",
      "8. **Confidence**",
      "9. **Too vague to check.**",
      "REFUTATION-WITNESS test",
      "10. **Unattributed speculation about the future**",
      "11. **Meta-discourse**",
      "12. **Author stance (self-attesting).**",
      "13. **Embedded claims.**",
      "The document A/HRC/44/22 exists",
      "## Output\n\nFor each request, produce one JSON object with these fields:\n"
      "- `request_id` (string) \u2014 copied from the request.\n- `checkable` (boolean).\n",
      "- `standalone_rewrite` (string, optional) \u2014 only when rule 5 applies.\n",
      "- `confidence` (number between 0.0 and 1.0).\nExample object:\n"
      "{\"request_id\": \"s7\", \"checkable\": true, \"claim_type\": \"statistic\",\n \"confidence\": 0.85}\n"
      "Return a single JSON ARRAY of these objects covering every request,\n",
  };
  for (const char* phrase : phrases) EXPECT_NE(p.find(phrase), std::string_view::npos) << phrase;
}

TEST(Prompt, PendingRequestsOnlyWithEscapedTexts) {
  auto b = build_extract_batch(answers_doc_of({"## Heading", "He said \"no\"\tthen left \u2014 caf\u00E9.", "Line\nbreak here and now again."}),
                               true, kClock);
  // The prefilter is on and takes "## Heading" as a heading, so s0 already has a response and gets
  // no section of its own. Its text still appears as context for s1 and s2.
  const std::string out = render_extract_prompt(b);
  const std::string expected_tail =
      "\n## Requests\n\n"
      "### s1\n"
      "context_before: [\"## Heading\"]\n"
      "sentence: \"He said \\\"no\\\"\\tthen left \u2014 caf\u00E9.\"\n"
      "context_after: [\"Line\\nbreak here and now again.\"]\n"
      "has_placeholder: false\n\n"
      "### s2\n"
      "context_before: [\"## Heading\",\"He said \\\"no\\\"\\tthen left \u2014 caf\u00E9.\"]\n"
      "sentence: \"Line\\nbreak here and now again.\"\n"
      "context_after: []\n"
      "has_placeholder: false\n\n";
  // Sentences and contexts are written as JSON strings, so quotes, tabs and line breaks are
  // escaped and a sentence stays on one line, while the dash and the accented letter remain as
  // they are.
  EXPECT_EQ(out, std::string(extract_prompt_text()) + expected_tail);

  // A response with default values is enough to close a request, since pending means that no
  // response is present. The prompt then keeps its "Requests" heading with nothing below it.
  for (auto& r : b.requests) r.response = ExtractResponse{};
  EXPECT_EQ(render_extract_prompt(b), std::string(extract_prompt_text()) + "\n## Requests\n\n");
}

TEST(Answers, AppliedInOrderReplacingEarlierDecisions) {
  auto b = build_extract_batch(answers_doc_of({"## Heading", "GDP fell by 3% in 2020.", "It will rain a lot tomorrow."}), true,
                               kClock);
  b.requests.push_back(b.requests[2]);  // a request id that exists twice
  // The third answer is positional, in the order request id, checkable, claim type, rewrite,
  // embedded claims, confidence, with null for an absent optional value. The unknown key "extra"
  // is ignored, and so is the byte order mark. The answers for s1 differ on purpose, so that the
  // order of application shows.
  auto answers = parse_answers(
      "\xEF\xBB\xBF[{\"request_id\":\"s0\",\"checkable\":false,\"confidence\":0.6},"
      " {\"request_id\":\"s1\",\"checkable\":true,\"claim_type\":\"statistic\",\"confidence\":0.9,"
      "  \"standalone_rewrite\":\"GDP fell.\",\"extra\":1},"
      " [\"s2\",false,\"vague_assertion\",null,[{\"text\":\"It rains.\",\"claim_type\":\"entity_fact\"}],0.5],"
      " {\"request_id\":\"s1\",\"checkable\":false,\"claim_type\":\"speculation\",\"confidence\":0.1}]");
  ASSERT_TRUE(answers.has_value()) << answers.error().message();
  ASSERT_TRUE(apply_answers(b, *answers, kClock).has_value());
  EXPECT_EQ(b.requests[0].response->decided_by, std::nullopt);  // the prefilter's decision replaced
  EXPECT_FLOAT_EQ(b.requests[0].response->confidence, 0.6f);
  EXPECT_FALSE(b.requests[1].response->checkable);  // the second answer for s1 wins
  EXPECT_EQ(b.requests[1].response->claim_type, ClaimType::Speculation);
  EXPECT_EQ(b.requests[2].response->embedded.size(), 1u);
  EXPECT_FALSE(b.requests[3].response.has_value());  // only the first s2
  // The stamp comes from the clock passed to apply_answers, not from the answer.
  EXPECT_EQ(b.requests[1].response->answered_at, "2025-03-04T05:06:07.005+00:00");
}

TEST(Answers, RefusalsNameTheProblemAndChangeNothing) {
  struct Case {
    std::string json;
    // Compared whole. Messages name claim types as VagueAssertion or Speculation, although the
    // JSON spells them vague_assertion and speculation.
    std::string message;
  };
  const Case cases[] = {
      {R"([{"request_id":"s9","checkable":false,"confidence":1}])", "no request with id s9"},
      {R"([{"request_id":"","checkable":false,"confidence":1}])", "no request with id "},
      {R"([{"request_id":"s1","checkable":true,"confidence":1}])", "s1: checkable=true requires claim_type"},
      {R"([{"request_id":"s1","checkable":true,"claim_type":"vague_assertion","confidence":1}])",
       "s1: checkable=true with non-checkable claim_type VagueAssertion"},
      {R"([{"request_id":"s1","checkable":false,"embedded":[{"text":"x","claim_type":"speculation"}],"confidence":1}])",
       "s1: embedded claim has non-checkable claim_type Speculation"},
      // The first failing answer ends it; the valid one before it is not applied either.
      {R"([{"request_id":"s0","checkable":false,"confidence":1},{"request_id":"s7","checkable":false,"confidence":1}])",
       "no request with id s7"},
  };
  for (const auto& c : cases) {
    // The prefilter is off, so both requests, s0 and s1, start without a response and other ids
    // are unknown.
    auto b = build_extract_batch(answers_doc_of({"One two three four five.", "Six seven eight nine ten."}), false, kClock);
    const auto before = b;
    auto answers = parse_answers(c.json);
    // The JSON itself is valid in all these cases, so the refusal has to come from apply_answers.
    ASSERT_TRUE(answers.has_value()) << c.json;
    auto st = apply_answers(b, *answers, kClock);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().message(), c.message);
    // Comparing the whole batch catches a partial update. In the last case s0 is valid and comes
    // first, so storing answers while still checking them would leave its response behind.
    EXPECT_EQ(b, before);
  }
}

TEST(Answers, MalformedFilesFailAtTheReader) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"checkable":false,"confidence":1}])", "missing field `request_id`"},
      {R"([{"request_id":"s0","request_id":"s1","checkable":false,"confidence":1}])", "duplicate field `request_id`"},
      {R"([{"request_id":"s0","checkable":"yes","confidence":1}])", "invalid type: string \"yes\", expected a boolean"},
      {R"([{"request_id":"s0","checkable":false,"claim_type":"fact","confidence":1}])",
       "unknown variant `fact`, expected one of `statistic`"},
      {R"({"request_id":"s0"})", "invalid type: map, expected a sequence"},
      {R"([] [])", "trailing characters"},
      {R"([["s0",false,null,null,[]]])", "invalid length 5"},
  };
  // Only the start of each message is compared, because position details or the rest of a list of
  // variants may follow. The array in the last case has five of the six positional values: it
  // lacks the confidence, which is required, unlike the two nulls before it.
  for (const auto& [json, start] : cases) {
    auto r = parse_answers(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_TRUE(r.error().message().starts_with(start)) << r.error().message();
  }
}

TEST(AnswerCommand, RewritesTheBatchOnlyWhenEveryAnswerPasses) {
  TempDir dir;
  auto b = build_extract_batch(answers_doc_of({"One two three four five.", "Six seven eight nine ten."}), false, kClock);
  const auto path = dir / "p.batch.json";
  ASSERT_TRUE(write_extract_batch(b, path).has_value());
  // Kept as raw text so that later checks compare the file byte for byte, not just its parsed
  // content.
  const std::string original = dir.read("p.batch.json");

  // This parses but lacks the claim type that a checkable answer needs, so the failure arises
  // after the batch was read and must still leave its file unchanged.
  dir.write("bad.json", R"([{"request_id":"s0","checkable":true,"confidence":1}])");
  auto bad = run_answer_batch(path, dir / "bad.json", kClock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(dir.read("p.batch.json"), original);

  auto missing = run_answer_batch(path, dir / "none.json", kClock);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading responses " + (dir / "none.json").string() + ": No such file or directory");

  dir.write("empty.json", " [] \n");
  // An empty list of answers is a success, not an error: nothing is applied, both requests stay
  // pending and the file keeps its bytes.
  auto empty = run_answer_batch(path, dir / "empty.json", kClock);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->applied, 0u);
  EXPECT_EQ(empty->pending, 2u);
  EXPECT_EQ(dir.read("p.batch.json"), original);

  dir.write("ok.json", R"([{"request_id":"s1","checkable":true,"claim_type":"entity_fact","confidence":0.7}])");
  auto ok = run_answer_batch(path, dir / "ok.json", kClock);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->applied, 1u);
  // Counts the requests still open after the answers were applied: s1 is now closed, which leaves
  // s0.
  EXPECT_EQ(ok->pending, 1u);
  // Reading the file again shows that the answer reached the disk, since the command works on its
  // own copy and the batch in this test is never updated.
  auto back = read_extract_batch(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->requests[1].response->claim_type, ClaimType::EntityFact);
}

}  // namespace
}  // namespace tamrow::extract
