// The `cli` member of `tamrow schema`: stable bytes and the whole table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "base/json.hpp"
#include "cli/grammar/grammar.hpp"
#include "cli/grammar/schema.hpp"

namespace tamrow::cli {
namespace {

using nlohmann::json;

// Each call gets its own freshly built command tree, so equal text also needs build_root_command
// to give the same order and values every time, not just the printing.
TEST(CliSchema, IsByteIdenticalAcrossRuns) {
  const std::string a = grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Compact);
  const std::string b = grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Compact);
  EXPECT_EQ(a, b);
  EXPECT_EQ(grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Pretty),
            grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Pretty));
}

TEST(CliSchema, DescribesTheRootAndItsGlobalOptions) {
  // Parsing into nlohmann::json sorts object members by key, so the checks on doc cannot see the
  // order they were written in. The raw text is searched further down for that reason.
  const json doc = json::parse(grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Compact));
  EXPECT_EQ(doc["name"], "tamrow");
  EXPECT_EQ(doc["version"], "0.3.7");
  EXPECT_EQ(doc["about"], "Tamrow: knowledge-CI for rigor-bearing technical writing");
  const json& args = doc["args"];
  // Stops the test before args[0] to args[3] are read: indexing a const json array past its end is
  // undefined behaviour, not a failed check.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[0], json::parse(R"({"name":"socket","short":null,"long":"socket","takes_value":true,
      "multiple":false,"required":false,"default":"daemon.sock","help":"Path to the daemon's Unix socket.  Absolute paths are used as-is; relative paths are resolved under the Tamrow data directory",
      "value_name":"SOCKET"})"));
  // Entry 2 is a plain switch, so it takes no value and its value_name is null, where the socket
  // option has SOCKET.
  EXPECT_EQ(args[2]["short"], "q");
  EXPECT_EQ(args[2]["takes_value"], false);
  EXPECT_EQ(args[2]["value_name"], nullptr);
  EXPECT_EQ(args[3]["name"], "verbose");
  // Member order is part of the format.
  const std::string text = grammar::cli_schema_json(build_root_command(), tamrow::json::Style::Compact);
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind(R"({"name":"tamrow","version":"0.3.7","about":)", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find(R"({"name":"socket","short":null,"long":"socket","takes_value":true,"multiple":false,"required":false,"default":"daemon.sock","help":)"),
            std::string::npos);
}

TEST(CliSchema, CoversEveryCommandAndArgumentOfTheTable) {
  const grammar::Command root = build_root_command();
  const json doc = json::parse(grammar::cli_schema_json(root, tamrow::json::Style::Pretty));
  // Counts the commands visited, root included, so that a walk over a nearly empty tree cannot
  // pass unnoticed.
  std::size_t compared = 0;
  std::function<void(const grammar::Command&, const json&)> check = [&](const grammar::Command& cmd, const json& node) {
    ++compared;
    // Sizes must agree before the loop indexes both sides. A failed ASSERT leaves only this call
    // of the lambda, and the callers above it carry on with their other subcommands.
    ASSERT_EQ(node["args"].size(), cmd.args.size()) << cmd.name;
    for (std::size_t i = 0; i < cmd.args.size(); ++i) {
      const grammar::Arg& a = cmd.args[i];
      const json& j = node["args"][i];
      EXPECT_EQ(j["name"], a.id);
      EXPECT_EQ(j["required"], a.required) << a.id;
      EXPECT_EQ(j["multiple"], a.action == grammar::ArgAction::Append) << a.id;
      EXPECT_EQ(j["default"].is_null(), !a.default_value.has_value()) << a.id;
      EXPECT_EQ(j["long"].is_null(), a.long_name.empty()) << a.id;
    }
    ASSERT_EQ(node["subcommands"].size(), cmd.subcommands.size()) << cmd.name;
    for (std::size_t i = 0; i < cmd.subcommands.size(); ++i) {
      const json& s = node["subcommands"][i];
      // A child's name and about text are compared here, by its parent, so the root's own are left
      // to the previous test.
      EXPECT_EQ(s["name"], cmd.subcommands[i].name);
      EXPECT_EQ(s["about"], cmd.subcommands[i].about);
      EXPECT_EQ(s["is_alias"], false);
      check(cmd.subcommands[i], s);
    }
  };
  check(root, doc);
  EXPECT_GE(compared, 90u);

  // Spot checks of kinds that the table alone does not show.
  const json& rag = doc["subcommands"][15];
  // Position 15 is fixed by the order of the table. If a command is inserted before it, this
  // assertion ends the test before the lines below read another command's arguments.
  ASSERT_EQ(rag["name"], "rag");
  EXPECT_EQ(rag["args"][0]["name"], "rag_dir");
  const json& query = rag["subcommands"][0];
  EXPECT_EQ(query["args"][0]["long"], nullptr);      // positional
  EXPECT_EQ(query["args"][0]["value_name"], "QUERY");
  // Defaults are written as strings, even for a number.
  EXPECT_EQ(query["args"][1]["default"], "5");
  EXPECT_EQ(query["subcommands"], json::array());
}

}  // namespace
}  // namespace tamrow::cli
