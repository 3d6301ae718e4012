// The LLM-judge bundle: reading and writing its file, request identifiers,
// answering under the bundle's lock, and committing answers into a graph.

#include "graph/llm_judge.hpp"

#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "rag/child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tamrow::graph {
namespace {

using testing::TempDir;

// Covers the judge bundle from its text form up to the rows it leaves in a graph. The small
// builders supply valid requests, as structs or as raw JSON, which tests then bend in one place.
// The first tests work in memory on parsing, layout, identifiers and answering. Those on
// BundleFile use a real file in a fresh directory, where each answer reads the bundle, changes one
// request and replaces the file, so locking, leftovers and failed calls can be checked. The last
// two commit answers into a graph.
LlmJudgeRequest request(std::string id, std::string citation) {
  LlmJudgeRequest r;
  r.request_id = std::move(id);
  r.citation_uuid = std::move(citation);
  r.context.citekey = "smith2021";
  r.context.citing_doc = "paper/main.tex";
  r.context.line = 42;
  r.context.macro_name = "cite";
  r.context.sentence_text = "We compare with [1].";
  r.context.paragraph_text = "Para.";
  r.context.cited_source = {"arxiv", {{"arxiv", "2101.00001"}}};
  return r;
}

// A minimal request in the file's own form, with `extra` spliced into it.
std::string request_json(const std::string& id, const std::string& extra = "",
                         const std::string& context_extra = "", const std::string& ids = R"([["arxiv","x"]])",
                         const std::string& line = "3") {
  // Text is spliced in raw, without escaping, so extra and context_extra need their own leading
  // comma. The first lands after the context object, the second inside it after cited_source. An
  // id of a gives the citation uuid Ca.
  return R"({"request_id":")" + id + R"(","citation_uuid":"C)" + id +
         R"(","context":{"citekey":"k","citing_doc":"d.tex","line":)" + line +
         R"(,"macro_name":"cite","sentence_text":"s","paragraph_text":"p","section_path":[],"cited_source":{"kind":"arxiv","identifiers":)" +
         ids + "}" + context_extra + "}" + extra + "}";
}
// The version is passed as text so that a test can supply another number; an empty requests string
// gives an empty array.
std::string batch_json(const std::string& requests, const std::string& version = "1") {
  return R"({"version":)" + version + R"(,"created_at":"t","bundle_path":"paper","requests":[)" + requests + "]}";
}

TEST(LlmJudgeRead, DefaultsAndUnknownMembers) {
  // Request a has an explicit null response and request b has none at all; both must read as
  // pending.
  auto b = parse_llm_judge_batch(batch_json(request_json("a", R"(,"response":null,"extra":{"deep":[1]})") + "," +
                                                request_json("b", "", R"(,"unknown":true)"),
                                            "2"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->version, 2u);
  ASSERT_EQ(b->requests.size(), 2u);
  EXPECT_FALSE(b->requests[0].response);
  EXPECT_FALSE(b->requests[1].response);
  EXPECT_TRUE(b->requests[0].context.prior_classifications.empty());
  // The counts are total, pending and answered, in that order.
  EXPECT_EQ(count_llm_judge_requests(*b), (RequestCounts{2, 2, 0}));

  // Written back: pending as null, the empty list as [], unknown members gone, version kept.
  const std::string text = llm_judge_batch_text(*b);
  EXPECT_NE(text.find("\"response\": null"), std::string::npos);
  EXPECT_NE(text.find("\"prior_classifications\": []"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // rfind with position 0 tests for a prefix, so version must be the first member and keep its
  // value of 2.
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,", 0), 0u);
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text.back(), '}');

  // Covers the opposite case: an answer that leaves out its rationale, and a prior classification
  // that is present.
  auto with_prior = parse_llm_judge_batch(batch_json(request_json(
      "c", R"(,"response":{"function":"methods","confidence":1,"answered_at":"t"})",
      R"(,"prior_classifications":[{"tier":"rule_based","function":"methods","confidence":0.65}])")));
  ASSERT_TRUE(with_prior) << with_prior.error().message();
  const auto& r = with_prior->requests[0];
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->confidence, 1.0F);  // an integer reads as a number
  EXPECT_FALSE(r.response->rationale);
  ASSERT_EQ(r.context.prior_classifications.size(), 1u);
  EXPECT_EQ(r.context.prior_classifications[0].confidence, 0.65F);
  const std::string back = llm_judge_batch_text(*with_prior);
  // A whole number keeps its decimal point when written, and 0.65F comes out as 0.65 rather than
  // as the longer digits of its double value.
  EXPECT_NE(back.find("\"confidence\": 1.0,"), std::string::npos);
  EXPECT_NE(back.find("\"confidence\": 0.65,"), std::string::npos);
  EXPECT_NE(back.find("\"rationale\": null"), std::string::npos);
}

TEST(LlmJudgeRead, MalformedBundlesFailWithTheReadersMessage) {
  // Each entry breaks one rule. A missing prior_classifications is allowed but null is not; an
  // identifier is a pair, so one element is too short and three leave trailing characters; a line
  // must be a whole number that is not negative.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {batch_json(request_json("a", "", R"(,"prior_classifications":null)")), "invalid type: null"},
      {batch_json(request_json("a", "", "", R"([["arxiv"]])")), "invalid length 1"},
      {batch_json(request_json("a", "", "", R"([["arxiv","x","y"]])")), "trailing characters"},
      {batch_json(request_json("a", "", "", R"([["arxiv","x"]])", "-1")), "invalid value: integer `-1`"},
      {batch_json(request_json("a", "", "", R"([["arxiv","x"]])", "1.5")), "invalid type: floating point `1.5`"},
      {batch_json(request_json("a", R"(,"response":"yes")")), "expected struct LlmJudgeResponse"},
      {R"({"version":1,"created_at":"t","requests":[]})", "missing field `bundle_path`"},
      {R"({"version":1,"version":1,"created_at":"t","bundle_path":"p","requests":[]})", "duplicate field `version`"},
      {batch_json("") + " x", "trailing characters"},
      {batch_json("") + "\xff", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, wanted] : cases) {
    auto b = parse_llm_judge_batch(text);
    // Stops at the first text that parses, since there would be no error to inspect.
    ASSERT_FALSE(b) << text;
    SCOPED_TRACE(text);
    EXPECT_NE(b.error().message().find(wanted), std::string::npos) << b.error().message();
    // The encoding error is the one message without a position. A byte of 0xFF can never occur in
    // valid UTF-8.
    if (wanted != "stream did not contain valid UTF-8")
      EXPECT_NE(b.error().message().find(" at line "), std::string::npos) << b.error().message();
  }
}

TEST(LlmJudgeWrite, ExactLayout) {
  LlmJudgeBatch b;
  b.version = 1;
  b.created_at = "2025-03-04T05:06:07+00:00";
  b.bundle_path = "paper";
  auto r = request("0000000000005abc", "CIT");
  // Covers the escaping rules in one string: the tab and the quotes are escaped, while the two
  // bytes of é and the slash are written as they are.
  r.context.sentence_text = "tab\there \"quoted\" \xC3\xA9/";
  r.context.section_path = {"Intro"};
  r.response = LlmJudgeResponse{"supporting", 0.9F, std::nullopt, "2025-03-04T05:06:08+00:00"};
  b.requests.push_back(r);
  // In a raw string \t and \" stay as two characters each, which is the escaped form expected in
  // the file.
  const std::string want = R"({
  "version": 1,
  "created_at": "2025-03-04T05:06:07+00:00",
  "bundle_path": "paper",
  "requests": [
    {
      "request_id": "0000000000005abc",
      "citation_uuid": "CIT",
      "context": {
        "citekey": "smith2021",
        "citing_doc": "paper/main.tex",
        "line": 42,
        "macro_name": "cite",
        "sentence_text": "tab\there \"quoted\" é/",
        "paragraph_text": "Para.",
        "section_path": [
          "Intro"
        ],
        "cited_source": {
          "kind": "arxiv",
          "identifiers": [
            [
              "arxiv",
              "2101.00001"
            ]
          ]
        },
        "prior_classifications": []
      },
      "response": {
        "function": "supporting",
        "confidence": 0.9,
        "rationale": null,
        "answered_at": "2025-03-04T05:06:08+00:00"
      }
    }
  ]
})";
  EXPECT_EQ(llm_judge_batch_text(b), want);
  // Reading the expected text back must give an equal batch, so no field is lost in either
  // direction.
  auto back = parse_llm_judge_batch(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

TEST(LlmJudgeIds, FormAndUniquenessWithinOneMillisecond) {
  // The second field is nanoseconds: 5000000 is 5 ms.
  time::ManualClock clock(time::UtcTime{0, 5000000});  // 5 ms after 1970
  RequestIdGenerator gen(clock, 0);
  const std::string first = gen.next();
  ASSERT_EQ(first.size(), 29u);
  // The identifier is the milliseconds as 13 zero-padded decimal digits, then 16 hex digits, 29
  // characters in all. With seed 0 and 5 ms, the product wraps at 64 bits to 1715609f7c746c69, and
  // xor with 5 gives 1715609f7c746c6c.
  EXPECT_EQ(first.substr(0, 13), "0000000000005");
  // m = 5: (5 * 0x9E3779B97F4A7C15) xor 5, seed 0.
  EXPECT_EQ(first.substr(13), fmt::format("{:016x}", (5ULL * 0x9E3779B97F4A7C15ULL) ^ 5ULL));
  // Same millisecond, and a clock that steps back: still all different.
  std::set<std::string> seen{first};
  // The clock has not moved, so an identifier built from time alone would repeat.
  seen.insert(gen.next());
  // Goes back from 5 ms to 1 ms, as a corrected system clock might.
  clock.set(time::UtcTime{0, 1000000});
  seen.insert(gen.next());
  clock.set(time::UtcTime{1741064767, 0});
  const std::string later = gen.next();
  seen.insert(later);
  EXPECT_EQ(seen.size(), 4u);
  // 1741064767 seconds is 1741064767000 ms, which fills the 13 digits without padding.
  EXPECT_EQ(later.substr(0, 13), "1741064767000");
  for (const auto& id : seen) {
    EXPECT_EQ(id.size(), 29u);
    // The search starts at index 13, so only the part after the timestamp is held to lowercase
    // hex.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 13), std::string::npos) << id;
  }
  // The process's own generator under the real clock, many in a row.
  std::set<std::string> many;
  for (int i = 0; i < 1000; ++i) many.insert(make_llm_judge_request_id());
  EXPECT_EQ(many.size(), 1000u);
}

TEST(LlmJudgeBatchOps, NewBatchAndTimestamps) {
  // 120500000 ns is 120.5 ms and prints as .120500. A time of exactly 120 ms prints as .120, and a
  // whole second has no fraction, as other tests here show.
  time::ManualClock clock(time::UtcTime{1741064767, 120500000});
  auto b = new_llm_judge_batch("paper/", clock);
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.created_at, "2025-03-04T05:06:07.120500+00:00");
  EXPECT_EQ(b.bundle_path, "paper/");
  EXPECT_TRUE(b.requests.empty());
  // Having nothing pending is reported as a null pointer, so callers must check before
  // dereferencing.
  EXPECT_EQ(next_pending_llm_judge_request(b), nullptr);
  EXPECT_TRUE(llm_judge_classification_rows(b).empty());
}

TEST(LlmJudgeBatchOps, AnsweringReachesTheFirstMatchAndReplacesEarlierAnswers) {
  time::ManualClock clock(time::UtcTime{1741064767, 0});
  LlmJudgeBatch b = new_llm_judge_batch("paper", clock);
  // The identifier B appears twice, to pin down which of the two an answer reaches.
  b.requests = {request("A", "C1"), request("B", "C2"), request("B", "C3")};
  EXPECT_EQ(next_pending_llm_judge_request(b)->request_id, "A");

  ASSERT_TRUE(record_llm_judge_answer(b, "B", "methods", 0.7F, "uses it", clock));
  // Moves the time on so that answered_at shows which of the two answers was kept.
  clock.advance(std::chrono::milliseconds(120));
  // The second answer replaces the first as a whole: its missing rationale clears the earlier
  // "uses it".
  ASSERT_TRUE(record_llm_judge_answer(b, "B", "refuted_by", 0.4F, std::nullopt, clock));
  EXPECT_EQ(count_llm_judge_requests(b), (RequestCounts{3, 2, 1}));
  ASSERT_TRUE(b.requests[1].response);
  EXPECT_EQ(b.requests[1].response->function, "refuted_by");
  EXPECT_FALSE(b.requests[1].response->rationale);
  EXPECT_EQ(b.requests[1].response->answered_at, "2025-03-04T05:06:07.120+00:00");
  // The second B stays pending even after two answers to that identifier, as both went to the
  // first one.
  EXPECT_FALSE(b.requests[2].response);

  // Identifiers are matched by exact case, so b does not find B.
  auto unknown = record_llm_judge_answer(b, "b", "methods", 0.5F, std::nullopt, clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no request with id b");
  // JSON has no way to write NaN, so it must be turned away before the request is changed.
  auto nan = record_llm_judge_answer(b, "A", "methods", std::numeric_limits<float>::quiet_NaN(), std::nullopt, clock);
  ASSERT_FALSE(nan);
  EXPECT_FALSE(b.requests[0].response);

  auto rows = llm_judge_classification_rows(b);
  // Only answered requests become rows: A and the second B are skipped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].citation_uuid, "C2");
  EXPECT_EQ(rows[0].function, "refuted_by");
  EXPECT_EQ(rows[0].tier, "llm_judge");
  EXPECT_EQ(rows[0].confidence, 0.4F);
}

// Sorted because directory_iterator gives no fixed order. It also lists names that start with a
// dot, so lock files and temporaries show up in the comparisons.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct BundleFile : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "q.json";
  // A failed ASSERT returns from this helper only; the test that called it is marked as failed but
  // carries on.
  void write(const LlmJudgeBatch& b) { ASSERT_TRUE(write_llm_judge_batch(b, path)); }
};

TEST_F(BundleFile, UnknownIdLeavesTheFileByteForByte) {
  write(LlmJudgeBatch{1, "t", "p", {request("A", "C1")}});
  // Compared as raw bytes, since a rewrite with equal content but another layout would also count
  // as a change.
  const std::string before = dir.read("q.json");
  auto r = answer_llm_judge_request(path, "Z", "methods", 0.5F, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no request with id Z");
  EXPECT_EQ(dir.read("q.json"), before);
  // A missing bundle is an I/O error and nothing is created beside it.
  auto missing = answer_llm_judge_request(dir / "none.json", "A", "methods", 0.5F, std::nullopt);
  ASSERT_FALSE(missing);
  // The system error number must survive, so that a caller can tell a missing bundle from a
  // malformed one.
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(fs::path_exists(dir / ".none.json.lock"));
}

TEST_F(BundleFile, TheFileIsTheBatchsTextWhetherItsRequestsAreHeldOrHandedOverOneByOne) {
  // A text longer than the writer's pieces, cut inside a two-byte character
  // somewhere, and an answered request beside pending ones.
  std::string long_text;
  while (long_text.size() < 200000) long_text += "caf\xC3\xA9 \"q\" ";
  // Zero requests checks the empty array, one checks an array without commas, and three puts a
  // long answered request between two pending ones. The repeated piece is ten bytes, so the long
  // text is exactly 200000 bytes.
  for (std::size_t n : {0, 1, 3}) {
    LlmJudgeBatch b{1, "2025-03-04T05:06:07+00:00", "paper \"x\"", {}};
    for (std::size_t i = 0; i < n; ++i) {
      auto r = request("R" + std::to_string(i), "C" + std::to_string(i));
      if (i == 1) {
        r.context.paragraph_text = long_text;
        r.context.section_path = {"Intro", "Setup"};
        r.response = LlmJudgeResponse{"supporting", 0.9F, "why", "2025-03-04T05:06:08+00:00"};
      }
      b.requests.push_back(r);
    }
    const std::string want = llm_judge_batch_text(b);
    write(b);
    EXPECT_EQ(dir.read("q.json"), want) << n << " held";
    // The head's own requests are not the file's.
    LlmJudgeBatch head = b;
    // Puts a decoy into the head: were it written, the file would differ from the expected text.
    head.requests = {request("ignored", "C")};
    std::size_t next = 0;
    // Returns the next request on each call and null at the end. The pointers stay valid because b
    // is not changed while the file is written.
    auto each = [&]() -> const LlmJudgeRequest* { return next < b.requests.size() ? &b.requests[next++] : nullptr; };
    ASSERT_TRUE(write_llm_judge_batch(head, each, path));
    EXPECT_EQ(dir.read("q.json"), want) << n << " handed over";
  }
}

TEST_F(BundleFile, ConcurrentAnswersAreNotLost) {
  constexpr int kPerThread = 25;
  LlmJudgeBatch b{1, "t", "p", {}};
  for (int i = 0; i < 2 * kPerThread; ++i) b.requests.push_back(request("R" + std::to_string(i), "C"));
  write(b);
  // Every answer rewrites the whole bundle. Unless the lock spans both the read and the write, one
  // thread could put back a stale copy and erase the other's answer.
  auto worker = [this](int first) {
    for (int i = first; i < first + kPerThread; ++i) {
      auto r = answer_llm_judge_request(path, "R" + std::to_string(i), "methods", 0.5F, std::nullopt);
      EXPECT_TRUE(r) << r.error().message();
    }
  };
  // The ranges do not overlap: 0 to 24 and 25 to 49. So all 50 requests must end up answered, and
  // any shortfall is a lost update.
  std::thread t1(worker, 0), t2(worker, kPerThread);
  t1.join();
  t2.join();
  auto back = read_llm_judge_batch(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(count_llm_judge_requests(*back), (RequestCounts{2 * kPerThread, 0, 2 * kPerThread}));
  // Neither the lock file nor a temporary stays beside the bundle.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.json"});
}

// An answer killed before its rename leaves the lock file and a temporary;
// the next answer removes both and still lands.
TEST_F(BundleFile, AKilledAnswerLeavesNothingAfterTheNextOne) {
  write(LlmJudgeBatch{1, "t", "p", {request("A", "C1"), request("B", "C2")}});
  // Has the shape of a temporary but belongs to another bundle, so the cleanup must go by the
  // bundle's own name and leave this one alone.
  dir.write(".other.json.0123456789abcdef.tmp", "not the bundle's");
  // The answer runs in a child process, since being killed would otherwise end the test program as
  // well.
  const auto died = tamrow::testing::run_in_child([&] {
    tamrow::testing::die_at_next_rename();
    auto r = answer_llm_judge_request(path, "A", "methods", 0.5F, std::nullopt);
    // Reached only if the child is not killed; the string then explains the failure through
    // died.output.
    return r ? std::string("survived") : r.error().message();
  });
  ASSERT_TRUE(died.killed) << died.output;
  EXPECT_EQ(names_in(dir.path()).size(), 4u);  // the bundle, its lock, its temporary, the other file

  // Answering a different request is enough to trigger the cleanup, and the lock left by the dead
  // process must not block it.
  ASSERT_TRUE(answer_llm_judge_request(path, "B", "methods", 0.5F, std::nullopt));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".other.json.0123456789abcdef.tmp", "q.json"}));
}

TEST_F(BundleFile, CommitInsertsAnsweredRequestsEveryTimeItRuns) {
  LlmJudgeBatch b{1, "t", "p", {request("A", "C1"), request("B", "C2")}};
  write(b);
  // Only B is answered, so each commit should insert one row and pass over A.
  ASSERT_TRUE(answer_llm_judge_request(path, "B", "contrasting", 0.85F, "says the opposite"));
  const std::string answered = dir.read("q.json");
  auto batch = read_llm_judge_batch(path);
  ASSERT_TRUE(batch);
  auto g = open_citation_graph(dir / "graph.sqlite");
  ASSERT_TRUE(g);
  auto n1 = commit_llm_judge_batch(*g, *batch);
  // Commits the same batch again. Nothing marks an answer as committed, so a repeat adds another
  // row instead of being ignored.
  auto n2 = commit_llm_judge_batch(*g, *batch);
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(*n1, 1u);
  EXPECT_EQ(*n2, 1u);
  EXPECT_EQ(dir.read("q.json"), answered);

  // Both rows carry the same answer, so MIN reads the shared value, while the count of distinct
  // uuids shows that each commit made a new row.
  auto st = g->db().prepare(
      "SELECT COUNT(*), COUNT(DISTINCT uuid), MIN(citation_uuid), MIN(function), MIN(tier), MIN(rationale), "
      "MIN(confidence) FROM graph_classifications");
  ASSERT_TRUE(st && st->step());
  EXPECT_EQ(st->column_int64(0), 2);
  EXPECT_EQ(st->column_int64(1), 2);
  EXPECT_EQ(st->column_text(2), "C2");
  EXPECT_EQ(st->column_text(3), "contrasting");
  EXPECT_EQ(st->column_text(4), "llm_judge");
  EXPECT_EQ(st->column_text(5), "says the opposite");
  // The stored value is the float widened to double, which differs from the double 0.85, so the
  // expected side is widened the same way.
  EXPECT_EQ(st->column_double(6), static_cast<double>(0.85F));
}

TEST_F(BundleFile, AFailedInsertIsReportedAndEarlierRowsStay) {
  // The row to be refused sits in the middle, which shows what happens both before and after the
  // failure.
  LlmJudgeBatch b{1, "t", "p", {request("A", "C1"), request("B", "BAD"), request("C", "C3")}};
  for (auto* id : {"A", "B", "C"}) ASSERT_TRUE(record_llm_judge_answer(b, id, "methods", 0.5F, std::nullopt));
  auto g = open_citation_graph(dir / "graph.sqlite");
  ASSERT_TRUE(g);
  // The trigger aborts only the insert for BAD, and its text has to come through in the reported
  // error.
  ASSERT_TRUE(g->db().exec("CREATE TRIGGER refuse BEFORE INSERT ON graph_classifications WHEN "
                           "NEW.citation_uuid = 'BAD' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto n = commit_llm_judge_batch(*g, b);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("SQLite error: refused"), std::string::npos) << n.error().message();
  auto st = g->db().prepare("SELECT group_concat(citation_uuid) FROM graph_classifications");
  ASSERT_TRUE(st && st->step());
  // C1 went in before the failure and is kept, while C3 was never reached. The commit is therefore
  // not all or nothing, and running it again would insert C1 a second time.
  EXPECT_EQ(st->column_text(0), "C1");
}

}  // namespace
}  // namespace tamrow::graph
