// `tamrow reception lookup|refresh` as a user runs it, against a fake
// reception service. The program under test is the build's second link of
// `tamrow` with the test keys, so the oracle's signatures verify; the
// shipped program, with its built-in key, refuses them.
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/reception_oracle.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::testing {
namespace {

// Runs the reception subcommands end to end as separate processes against a fake HTTP server. A
// test first registers the reply for a path, then runs the program and checks its exit status and
// output. The server's request count and the cache file on disk tell an answer from the network
// apart from one read locally. Runs within a test share one harness root, so what an earlier run
// cached decides what a later one does, and their order matters.
constexpr const char* kId = "arxiv/2412.14740v2";
constexpr const char* kPath = "/reception/v1/arxiv/2412.14740v2.json";

// The path is relative to the build tree, so moving the target there means changing it here too.
std::filesystem::path test_keys_binary() {
  return std::filesystem::path(TAMROW_BINARY_DIR) / "tests/cli/blackbox/tamrow-test-keys";
}

// Signed once, on the first call, and then reused, so every test in the process serves and
// compares the same bytes.
const std::string& record() {
  static const std::string doc = signed_reception_record(SampleRecord{});
  return doc;
}

// Compared byte for byte, so spacing counts: the labels in brackets are right-aligned to the 11
// letters of "contrasting". The four function counts add up to the citation total, 3 + 2 + 1 + 1 =
// 7.
const std::string kSummary =
    "Reception 2412.14740 (7 citations)\n"
    "  as of:    2025-03-01T00:00:00Z\n"
    "  ingest:   ingest-2025-03-01\n"
    "  corpus:   snapshot-42\n"
    "  classifier: tier1=rules-v3 tier2=nli-v2\n"
    "\n"
    "Function distribution\n"
    "  supporting   3\n"
    "  mentioning   2\n"
    "  contrasting  1\n"
    "  background   1\n"
    "\n"
    "Citing extracts (showing first 3)\n"
    "  - [ supporting] arxiv/2501.00001 \"Citing sentence number 1 builds on the subject's bound.\"\n"
    "  - [ mentioning] arxiv/2501.00002 \"Citing sentence number 2 builds on the subject's bound.\"\n"
    "  - [contrasting] arxiv/2501.00003 \"Citing sentence number 3 builds on the subject's bound.\"\n";

class ReceptionCommand : public ::testing::Test {
 protected:
  // Appends the fake server's address after the caller's arguments, which lets a test put global
  // options such as `--format` first. The vector is taken by value, so only this copy grows.
  proc::RunResult run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--base-url", server.base_url()});
    return h.run_program(test_keys_binary(), {args});
  }
  // The slash of the identifier becomes two underscores in the file name, which keeps the cache
  // flat. The path fits kId only.
  std::filesystem::path cache_file() const { return h.root() / "cache/reception/arxiv__2412.14740v2.json"; }

  Harness h;
  FakeHttpServer server;
};

TEST_F(ReceptionCommand, LookupPrintsTheSummaryAndThenAnswersFromTheCache) {
  server.on("GET", kPath, {FakeResponse::json(200, record())});
  auto first = run({"reception", "lookup", kId});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, kSummary);
  EXPECT_EQ(server.request_count(), 1u);

  // The global `--format json` leaves the summary as it is; only the subcommand's own `--json`
  // switches to the record.
  auto second = run({"--format", "json", "reception", "lookup", kId});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, kSummary);
  auto json = run({"reception", "lookup", kId, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\n  \"schema_version\": \"1\",\n  \"subject\": {\n")) << json.out;
  EXPECT_TRUE(json.out.ends_with("\n}\n")) << json.out;
  // Both sides are parsed so that indentation does not matter, but ordered_json still compares the
  // order of members.
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out), nlohmann::ordered_json::parse(record()));
  // Still one after three runs, so the second and third were answered without the network.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(ReceptionCommand, RefreshDropsTheCacheAndFetchesAgain) {
  server.on("GET", kPath, {FakeResponse::json(200, record())});
  // With nothing cached, refresh says so and still fetches and prints the record.
  auto none = run({"reception", "refresh", kId});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "(no cached blob to drop)\n" + kSummary);
  auto dropped = run({"reception", "refresh", kId});
  ASSERT_EQ(dropped.exit_code, 0) << dropped.err;
  EXPECT_EQ(dropped.out, "Dropped cache: " + cache_file().string() + "\n" + kSummary);
  // One request for each refresh: the file left by the first did not satisfy the second.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(std::filesystem::exists(cache_file()));
}

TEST_F(ReceptionCommand, ATamperedCacheFailsUntilRefreshed) {
  server.on("GET", kPath, {FakeResponse::json(200, record())});
  ASSERT_EQ(run({"reception", "lookup", kId}).exit_code, 0);
  std::string body = record();
  // The search text is 14 characters long and so is its replacement, so the file stays well-formed
  // JSON and only a signed value changes. It relies on the record having no space after the colon.
  body.replace(body.find("\"supporting\":3"), 14, "\"supporting\":9");
  // The temporary stream closes at the end of this statement, so the altered bytes are on disk
  // before the next run reads them.
  std::ofstream(cache_file(), std::ios::trunc) << body;

  // The second pass shows that a failed lookup does not drop the bad file or fetch a new one by
  // itself.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"reception", "lookup", kId});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fetch reception for arxiv/2412.14740v2: signature verification failed: (cached) "),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(server.request_count(), 1u);
  auto refreshed = run({"reception", "refresh", kId});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  auto after = run({"reception", "lookup", kId});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, kSummary);
}

TEST_F(ReceptionCommand, FailuresAreReportedAndNothingIsCached) {
  // Properly signed but about another subject, so the run gets past the signature and fails on the
  // identifier.
  const std::string other = signed_reception_record(SampleRecord{.id = "9999.00001"});
  server.on("GET", kPath, {FakeResponse::json(200, other)});
  auto wrong = run({"--format", "human", "reception", "lookup", kId});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("fetch reception for arxiv/2412.14740v2: reception blob is for \"arxiv/9999.00001\" "
                           "(version 2), not \"arxiv/2412.14740v2\""),
            std::string::npos)
      << wrong.err;

  // The `%2F` stays encoded in the request path, so the DOI remains a single path segment.
  server.on("GET", "/reception/v1/doi/10.1038%2Fs41586-022-05172-4.json", {FakeResponse::text(404, "")});
  auto missing = run({"--format", "human", "reception", "refresh", "doi/10.1038%2Fs41586-022-05172-4"});
  EXPECT_EQ(missing.exit_code, 1);
  // The cache step comes before the fetch, so its notice is printed even though the fetch then
  // fails.
  EXPECT_EQ(missing.out, "(no cached blob to drop)\n");
  EXPECT_NE(missing.err.find("fetch reception for doi/10.1038%2Fs41586-022-05172-4: reception blob not found in "
                             "dataset: doi/10.1038%2Fs41586-022-05172-4"),
            std::string::npos)
      << missing.err;

  // The identifier is refused before the cache step, which is why not even the notice about a
  // missing blob appears.
  auto refused = run({"--format", "human", "reception", "refresh", "arxiv/../../etc"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("refused canonical identifier \"arxiv/../../etc\": it has a \"..\" segment"),
            std::string::npos)
      << refused.err;
  // One request for the mismatched record and one for the 404; the refused identifier sent none.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(std::filesystem::exists(h.root() / "cache/reception"));
}

TEST_F(ReceptionCommand, TheShippedProgramTrustsOnlyItsBuiltInKey) {
  server.on("GET", kPath, {FakeResponse::json(200, record())});
  // Bypasses the fixture's `run`, which would pick the test-key binary, so the server address has
  // to be passed here. The record is the one the other tests accept.
  auto r = h.run({{"reception", "lookup", kId, "--base-url", server.base_url()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("signature verification failed: the signature does not match the record under the "
                       "built-in key"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

}  // namespace
}  // namespace tamrow::testing
