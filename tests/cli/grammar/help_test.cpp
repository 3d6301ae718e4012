// Help pages against reviewed snapshots, and checks that walk the whole
// command table.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "grammar_test_util.hpp"

namespace tamrow::cli {
namespace {

// Reads the whole file through its stream buffer, so line breaks and trailing blanks take part in
// the comparison. A file that can't be opened fails here without stopping the test; the text then
// comes back empty.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(TAMROW_SOURCE_DIR) + "/tests/cli/grammar/golden/" + name);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One command line and the page it must print. A nonzero `status` also means that the page is
// expected on stderr.
struct HelpCase {
  std::vector<std::string> words;
  std::string file;
  int status;
};

// The leading `::` is needed: inside tamrow::cli a plain `testing` means the helper namespace, not
// GoogleTest's.
class HelpPages : public ::testing::TestWithParam<HelpCase> {};

TEST_P(HelpPages, MatchTheSnapshot) {
  const HelpCase& c = GetParam();
  ParseExit e = testing::exited(c.words);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.to_stderr, c.status != 0);
  EXPECT_EQ(e.text, golden(c.file)) << testing::joined(c.words);
}

// Two rows share reception-lookup-long.txt, so `--help` after a command and `help` before it must
// print the same text. The last row is a group without its subcommand, which prints a page but
// ends with status 2.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, HelpPages,
    ::testing::Values(HelpCase{{"-h"}, "root-short.txt", 0},
                      HelpCase{{"rag", "query", "-h"}, "rag-query-short.txt", 0},
                      HelpCase{{"reception", "lookup", "-h"}, "reception-lookup-short.txt", 0},
                      HelpCase{{"reception", "lookup", "--help"}, "reception-lookup-long.txt", 0},
                      HelpCase{{"help", "reception", "lookup"}, "reception-lookup-long.txt", 0},
                      HelpCase{{"claim", "verify", "all", "-h"}, "claim-verify-all-short.txt", 0},
                      HelpCase{{"completions", "-h"}, "completions-short.txt", 0},
                      HelpCase{{"rag", "sync", "--help"}, "rag-sync-long.txt", 0},
                      HelpCase{{"check", "--help"}, "check-long.txt", 0},
                      HelpCase{{"formalize"}, "formalize-bare.txt", 2}));

TEST(HelpPages, LongHelpDiffersOnlyWhereALongTextExists) {
  EXPECT_EQ(testing::exited({"init", "-h"}).text, testing::exited({"init", "--help"}).text);
  EXPECT_EQ(testing::exited({"--help"}).text, testing::exited({"-h"}).text);
  EXPECT_NE(testing::exited({"rag", "rebuild", "-h"}).text, testing::exited({"rag", "rebuild", "--help"}).text);
  // The hidden flag is accepted but never listed; its neighbour shows it.
  EXPECT_EQ(testing::exited({"rag", "sync", "-h"}).text.find("--deep"), std::string::npos);
  EXPECT_NE(testing::exited({"rag", "rebuild", "-h"}).text.find("--deep"), std::string::npos);
  // The alias of a shell name is accepted but not listed.
  EXPECT_EQ(testing::exited({"completions", "-h"}).text.find("pwsh"), std::string::npos);
}

// Every command of the table, with the names that lead to it.
void walk(const grammar::Command& cmd, std::vector<std::string> path,
          const std::function<void(const grammar::Command&, const std::vector<std::string>&)>& visit) {
  visit(cmd, path);
  for (const auto& sub : cmd.subcommands) {
    // Skipping the help entries keeps them out of the command count and the description checks.
    if (sub.is_help) continue;
    // Each child gets its own copy of the path, so siblings don't see each other's names: `claim
    // verify all` arrives as those three words, the root as none.
    auto next = path;
    next.push_back(sub.name);
    walk(sub, next, visit);
  }
}

TEST(Table, EveryCommandIsDescribedAndReachable) {
  const grammar::Command root = build_root_command();
  ASSERT_EQ(root.subcommands.size(), 36u);  // 35 commands and `help`
  std::size_t commands = 0;
  walk(root, {}, [&](const grammar::Command& cmd, const std::vector<std::string>& path) {
    ++commands;
    EXPECT_FALSE(cmd.about.empty()) << cmd.name;
    // Fresh sets for each command: an id may recur on another level, but not twice in one.
    std::set<std::string> ids, longs;
    for (const auto& a : cmd.args) {
      EXPECT_TRUE(ids.insert(a.id).second) << cmd.name << " repeats " << a.id;
      // Several arguments of a command may lack a long name, and those must not count as
      // duplicates.
      if (!a.long_name.empty()) {
        EXPECT_TRUE(longs.insert(a.long_name).second) << cmd.name << " --" << a.long_name;
      }
      if (a.takes_value()) {
        EXPECT_FALSE(a.value_name.empty()) << cmd.name << " " << a.id;
      }
    }
    // `help` followed by the path shows this command's page.
    auto words = path;
    words.insert(words.begin(), "help");
    ParseExit e = testing::exited(words);
    EXPECT_EQ(e.status, 0) << testing::joined(words);
    // The root is held to its short text; other commands to their long text where they have one.
    EXPECT_NE(e.text.find(path.empty() ? cmd.about : cmd.long_about.value_or(cmd.about)), std::string::npos)
        << testing::joined(words);
  });
  EXPECT_GE(commands, 90u);  // the root, 35 commands and their 54 subcommands besides cite's
}

}  // namespace
}  // namespace tamrow::cli
