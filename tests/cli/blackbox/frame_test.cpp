// The start-up, envelope and failure report of the built `tamrow`, run in a
// temporary HOME and TAMROW_ROOT with its output captured (a pipe, not a
// terminal).
#include "base/json_value.hpp"
#include "base/time.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tamrow::testing {
namespace {

// Runs the built program with its output captured and checks which format it picks, what it writes
// to each stream, how it exits and what it logs. The tests set the format through the option or
// TAMROW_FORMAT and compare whole outputs where deterministic mode makes them repeatable. JSON
// answers go through parse_line, which expects exactly one newline and gives a null value after
// recording a failure when the text does not parse. Failure reports are expected on standard
// error, with standard output empty.
json::ordered_json parse_line(const std::string& out) {
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto v = json::parse(out);
  EXPECT_TRUE(v.has_value()) << out;
  return v ? *v : json::ordered_json();
}

TEST(Frame, FormatSelection) {
  Harness h;
  // Deterministic mode leaves the time stamp out of the meta, so the bytes of separate runs can be
  // compared.
  h.set_env("TAMROW_DETERMINISTIC", "1");
  const std::string human_first = "E3002  stored citation drifted from upstream\n\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool json_answer;
  };
  // The option beats the variable, and the variable beats the default for a pipe. With --format
  // human even the invalid value xml does no harm, because it is not looked at.
  const Case cases[] = {
      {{"explain", "E3002"}, {}, true},                                   // a pipe: json
      {{"explain", "E3002"}, {{"TAMROW_FORMAT", ""}}, false},             // empty variable: human
      {{"explain", "E3002"}, {{"TAMROW_FORMAT", "Text"}}, false},
      {{"--format", "NDJSON", "explain", "E3002"}, {}, true},
      {{"--format", "AUTO", "explain", "E3002"}, {}, false},              // auto is human, not a tty test
      {{"--format", "human", "explain", "E3002"}, {{"TAMROW_FORMAT", "xml"}}, false},  // env never read
  };
  std::string json_bytes;
  for (const auto& c : cases) {
    auto r = h.run({c.args, "", std::nullopt, c.env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.json_answer) {
      // The first JSON answer becomes the reference for the later ones, so the NDJSON case is
      // compared with the plain run on a pipe.
      if (json_bytes.empty()) json_bytes = r.out;
      EXPECT_EQ(r.out, json_bytes);  // json and ndjson write the same bytes
      EXPECT_EQ(parse_line(r.out)["data"]["code"], "E3002");
    } else {
      EXPECT_TRUE(r.out.starts_with(human_first)) << r.out;
    }
  }
}

TEST(Frame, UnknownFormatEndsWithTwoBeforeAnyOutput) {
  Harness h;
  const std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>> cases[] = {
      {{"--format", "", "explain", "E1"}, {}},
      {{"explain", "E1"}, {{"TAMROW_FORMAT", "YAML"}}},
  };
  // The message shows the value in lower case, so YAML is reported as yaml. An empty option value
  // is an error and leaves two spaces after the colon, whereas an empty variable selects human.
  const std::string messages[] = {"Error: unknown output format:  (want: human, json, ndjson)\n",
                                  "Error: unknown output format: yaml (want: human, json, ndjson)\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = h.run({cases[i].first, "", std::nullopt, cases[i].second});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, messages[i]);
  }
}

TEST(Frame, GrammarEndings) {
  Harness h;
  auto bare = h.run({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(bare.out, "");
  // An option without a subcommand is still a usage error, with the same code 2 as no arguments at
  // all.
  auto only_v = h.run({{"-v"}});
  EXPECT_EQ(only_v.exit_code, 2);
  auto version = h.run({{"--version"}});
  EXPECT_EQ(version.exit_code, 0);
  // The version is also written out in the expected JSON of FailureReportsInEachFormat, so both
  // must change together.
  EXPECT_EQ(version.out, "tamrow 0.3.7\n");
}

TEST(Frame, ExplainListHasEveryCodeInJson) {
  Harness h;
  auto r = h.run({{"--format", "json", "explain", "--list"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto v = parse_line(r.out);
  EXPECT_EQ(v["ok"], true);
  // The count is fixed, so adding or removing an error code means changing it here.
  EXPECT_EQ(v["data"]["codes"].size(), 69u);
  EXPECT_EQ(v["meta"]["command"], "explain.list");
  // Without deterministic mode the meta carries a whole-second UTC stamp.
  const std::string ts = v["meta"]["timestamp"].get<std::string>();
  EXPECT_TRUE(time::parse_rfc3339(ts).has_value()) << ts;
  // A stamp of the form YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters. A fraction of a
  // second or a numeric offset would make it longer.
  EXPECT_EQ(ts.size(), 20u);
}

TEST(Frame, FailureReportsInEachFormat) {
  Harness h;
  h.set_env("TAMROW_DETERMINISTIC", "1");
  // X3002 fails on its first letter, while E9999 below is well formed but unknown. Both end with
  // 1, not with the 2 used for usage errors.
  auto human = h.run({{"--format", "human", "explain", "X3002"}});
  EXPECT_EQ(human.exit_code, 1);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "Error: unknown error code `X3002`: error code must start with 'E', got: X3002\n");

  // The adjacent literals join into one line. The final newline sits in an ordinary literal
  // because a raw string would keep the backslash and the n as two characters.
  const std::string line =
      R"({"ok":false,"diagnostics":[{"severity":"error","code":"E0000","source":"explain",)"
      R"("message":"unknown error code `E9999`: unknown error code: E9999"}],)"
      R"("meta":{"command":"explain","schema_version":"1","tamrow_version":"0.3.7"}})"
      "\n";
  for (const char* f : {"json", "ndjson"}) {
    auto r = h.run({{"--format", f, "explain", "E9999"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line);
  }
}

TEST(Frame, LogFileUnderTheDataRootNamedByUtcDate) {
  Harness h;
  auto r = h.run({{"-v", "--format", "human", "explain", "E1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // -v: info and above on standard error, debug in the file.
  EXPECT_EQ(r.err.find("running command"), std::string::npos) << r.err;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(h.root() / "logs")) files.push_back(e.path());
  // One run must leave exactly one file, so files[0] below is the log of this run.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  ASSERT_TRUE(name.starts_with("cli.log.")) << name;
  // Dated today or, right at midnight, yesterday.
  const auto now = time::utc_now();
  EXPECT_TRUE(name == "cli.log." + time::utc_date(now) ||
              name == "cli.log." + time::utc_date(now.plus(std::chrono::hours(-1))))
      << name;
  std::ifstream in(files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DEBUG tamrow::cli: running command command=explain"), std::string::npos) << text;
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // never coloured

  // The variable replaces the table for both outputs.
  auto traced = h.run({{"--format", "human", "explain", "E1"}, "", std::nullopt, {{"TAMROW_LOG", "tamrow=debug"}}});
  // There is no -v here, so the debug message reaches standard error through the variable alone.
  EXPECT_NE(traced.err.find("running command"), std::string::npos) << traced.err;
  EXPECT_EQ(traced.err.find("\x1b["), std::string::npos);  // no colour off a terminal
  auto plain = h.run({{"--format", "human", "explain", "E1"}, "", std::nullopt,
                      {{"TAMROW_LOG", "tamrow=debug"}, {"NO_COLOR", "1"}}});
  EXPECT_NE(plain.err.find("running command"), std::string::npos);
  EXPECT_EQ(plain.err.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace tamrow::testing
