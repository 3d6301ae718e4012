// `tamrow schema` as agents see it: the built program run in a temporary
// HOME and TAMROW_ROOT, its output captured through a pipe.
#include "base/json_value.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

using json::ordered_json;

// Every top-level command the program dispatches, in dispatch order.
const std::vector<std::string> kTopLevel = {
    "init",    "check",   "build",     "status",   "doctor",  "verify",
    "formalize", "numerics", "trace",   "coverage", "stale-summaries",
    "materialize", "compose", "claim",  "cite",     "rag",     "results",
    "login",   "logout",  "whoami",    "rust",     "migrate", "claude-plugin-path",
    "daemon",  "update",  "reception", "extract",  "explain", "feedback",
    "fleet",   "schema",  "completions", "repl",   "pdf-ml",  "gpu"};

// Reports a failed parse as a test failure, quoting at most 400 characters, and returns a null
// value. It uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns
// a value.
ordered_json parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text.substr(0, 400);
  return v ? *v : ordered_json();
}

// Visits a command before its children, so the callback sees each node before the recursion reads
// its "subcommands". A leaf is expected to carry an empty array instead of leaving the member out.
void each_command(const ordered_json& cmd, const std::function<void(const ordered_json&)>& f) {
  f(cmd);
  for (const auto& s : cmd["subcommands"]) each_command(s, f);
}

TEST(SchemaCommand, DeterministicRunsAreByteIdenticalAndDescribeEveryCommand) {
  Harness h;
  h.set_env("TAMROW_DETERMINISTIC", "1");
  auto first = h.run({{"schema"}});
  auto second = h.run({{"schema"}});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, second.out);
  // Together with the count below, this proves that the only newline is the last byte.
  ASSERT_TRUE(first.out.ends_with("\n"));
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 1);  // one compact line on a pipe

  const ordered_json env = parse(first.out);
  // ordered_json keeps the members as they stand in the text, so this checks their order as well
  // as their names.
  std::vector<std::string> members;
  for (const auto& [k, v] : env.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "data", "meta"}));
  EXPECT_EQ(env["ok"], true);
  EXPECT_EQ(env["meta"]["command"], "schema");
  // A time stamp could differ between the two runs and break the byte comparison above.
  EXPECT_FALSE(env["meta"].contains("timestamp"));

  const ordered_json& data = env["data"];
  // Order counts here too: moving a section fails the test just as removing one does.
  std::vector<std::string> sections;
  for (const auto& [k, v] : data.items()) sections.push_back(k);
  EXPECT_EQ(sections, (std::vector<std::string>{"cli", "exit_codes", "error_codes", "envelope", "envs",
                                                "breaking_changes"}));

  const ordered_json& cli = data["cli"];
  EXPECT_EQ(cli["name"], "tamrow");
  EXPECT_EQ(cli["version"], "0.3.7");
  // The check goes one way: each name in kTopLevel must be listed, while a command that only the
  // schema lists does not fail here.
  std::set<std::string> listed;
  for (const auto& s : cli["subcommands"]) listed.insert(s["name"].get<std::string>());
  for (const auto& name : kTopLevel) EXPECT_TRUE(listed.count(name)) << name << " missing from the schema";

  each_command(cli, [](const ordered_json& c) {
    EXPECT_TRUE(c["args"].is_array()) << c["name"];
    EXPECT_TRUE(c["subcommands"].is_array()) << c["name"];
    // The member may be absent, but where it is present it must be false.
    if (c.contains("is_alias")) {
      EXPECT_EQ(c["is_alias"], false) << c["name"];
    }
  });
  const auto quiet = std::find_if(cli["args"].begin(), cli["args"].end(),
                                  [](const ordered_json& a) { return a["long"] == "quiet"; });
  // Has to be fatal, since the next line dereferences the iterator.
  ASSERT_NE(quiet, cli["args"].end());
  EXPECT_EQ((*quiet)["short"], "q");
}

TEST(SchemaCommand, PublishesTheCodeTablesEnvelopeAndEnvironment) {
  Harness h;
  h.set_env("TAMROW_DETERMINISTIC", "1");
  auto r = h.run({{"--format", "json", "schema"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Copied into a value because the parsed document is a temporary that ends with this statement;
  // the references below point into this copy.
  const ordered_json data = parse(r.out)["data"];

  const ordered_json& exits = data["exit_codes"];
  EXPECT_EQ(exits[0]["code"], 0);
  EXPECT_EQ(exits[0]["name"], "Success");
  // Sign-in failures, a missing component and Ctrl-C end with a status of
  // their own, and each is listed.
  std::set<int> statuses;
  for (const auto& e : exits) statuses.insert(e["code"].get<int>());
  // Only these statuses are required, so the table may hold others.
  for (int s : {51, 60, 61, 70, 130}) EXPECT_TRUE(statuses.contains(s)) << s;

  const ordered_json& codes = data["error_codes"];
  // An exact count, so adding or removing an error code means updating it.
  ASSERT_EQ(codes.size(), 69u);
  EXPECT_EQ(codes[0]["code"], "E0000");
  EXPECT_EQ(codes[0]["numeric"], 0);
  EXPECT_EQ(codes[0]["title"], "unknown error");
  // Starts at 1 to compare each entry with the one before. Strictly rising numbers also rule out
  // duplicates, and with the first at 0 all later ones are positive.
  for (std::size_t i = 1; i < codes.size(); ++i)
    EXPECT_LT(codes[i - 1]["numeric"].get<int>(), codes[i]["numeric"].get<int>());

  EXPECT_EQ(data["envelope"]["schema_version"], "1");
  // The full set an envelope can have, in order; the schema command's own reply uses just "ok",
  // "data" and "meta".
  EXPECT_EQ(data["envelope"]["fields"],
            ordered_json::parse(R"(["ok","verdict","data","diagnostics","evidence","meta"])"));

  std::vector<std::string> envs;
  for (const auto& e : data["envs"]) envs.push_back(e["name"]);
  EXPECT_EQ(envs, (std::vector<std::string>{"TAMROW_FORMAT", "TAMROW_DETERMINISTIC", "TAMROW_LOG"}));

  const ordered_json& changes = data["breaking_changes"];
  // Fatal, so the indexing below stays within the array.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["version"], "0.2.0");
  EXPECT_EQ(changes[1]["field"], "GET /healthz");
}

// Runs the command in two formats under the deterministic setting, so that any difference comes
// from the format alone. The indented text is checked at its opening bytes.
TEST(SchemaCommand, HumanFormIsTheSameDocumentIndented) {
  Harness h;
  h.set_env("TAMROW_DETERMINISTIC", "1");
  auto human = h.run({{"--format", "human", "schema"}});
  auto machine = h.run({{"--format", "ndjson", "schema"}});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  EXPECT_TRUE(human.out.starts_with("{\n  \"ok\": true,\n  \"data\": {\n")) << human.out.substr(0, 80);
  EXPECT_NE(human.out.find("\"subcommands\": []"), std::string::npos);  // empty lists stay on one line
  // Parsing discards the whitespace, so equality here means the same values with members in the
  // same order.
  EXPECT_EQ(parse(human.out), parse(machine.out));
}

}  // namespace
}  // namespace tamrow::testing
