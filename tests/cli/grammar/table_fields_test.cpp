// Every argument of every command family outside `cite` (which walks its own
// table) is declared by the field it fills: given a value on an otherwise
// minimal line, it changes that field and nothing else of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "cli/grammar/families.hpp"
#include "grammar_test_util.hpp"

namespace tamrow::cli {
namespace {

using Strings = std::vector<std::string>;
using testing::other_values;
using testing::words_for;

std::vector<grammar::Probe<CliCommand>> all_fields() {
  std::vector<grammar::Probe<CliCommand>> out;
  for (auto* family : {grammar::workspace_fields, grammar::formalize_fields, grammar::claim_fields,
                       grammar::rag_fields, grammar::results_fields, grammar::account_fields, grammar::rust_fields,
                       grammar::daemon_fields, grammar::extract_fields, grammar::online_fields,
                       grammar::agent_fields})
    for (auto& f : family()) out.push_back(std::move(f));
  return out;
}


// A line down `path` from the root and on through first subcommands to a
// leaf, giving every required argument on the way its first other value,
// except `probed`, which gets `probe` in its place.
Strings line_for(const grammar::Command& root, const Strings& path, const grammar::Arg* probed,
                 const Strings& probe) {
  Strings line = {"tamrow"};
  const grammar::Command* level = &root;
  auto give_args = [&](const grammar::Command& cmd) {
    for (const auto& a : cmd.args) {
      const Strings w = &a == probed ? probe : a.required ? words_for(a, other_values(a).front()) : Strings{};
      line.insert(line.end(), w.begin(), w.end());
    }
  };
  for (const auto& name : path) {
    level = level->find_sub(name);
    line.push_back(name);
    give_args(*level);
  }
  while (!level->subcommands.empty() && !level->subcommands.front().is_help) {
    level = &level->subcommands.front();
    line.push_back(level->name);
    give_args(*level);
  }
  return line;
}

std::optional<CliCommand> read_line(const Strings& line) {
  CliParse r = parse_args(line);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << testing::joined(line) << " did not parse:\n" << exit->text;
    return std::nullopt;
  }
  return std::get<Cli>(std::move(r)).command;
}

TEST(CommandTable, EveryArgumentLandsInItsOwnField) {
  const grammar::Command root = build_root_command();
  const auto fields = all_fields();

  std::set<std::pair<Strings, std::string>> declared, bound;
  std::function<void(const grammar::Command&, const Strings&)> collect = [&](const grammar::Command& cmd,
                                                                             const Strings& path) {
    if (!path.empty())
      for (const auto& a : cmd.args)
        if (a.action != grammar::ArgAction::Help) declared.insert({path, a.id});
    for (const auto& s : cmd.subcommands) {
      if (s.is_help || (path.empty() && s.name == "cite")) continue;
      Strings next = path;
      next.push_back(s.name);
      collect(s, next);
    }
  };
  collect(root, {});
  for (const auto& f : fields) bound.insert({f.path, f.id});
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(declared, bound);

  for (const auto& f : fields) {
    const grammar::Command* level = &root;
    for (const auto& name : f.path) level = level ? level->find_sub(name) : nullptr;
    ASSERT_NE(level, nullptr) << testing::joined(f.path);
    const grammar::Arg* found = level->find_arg(f.id);
    ASSERT_NE(found, nullptr) << testing::joined(f.path) << " " << f.id;
    const grammar::Arg& a = *found;
    const std::string where = testing::joined(f.path) + " " + f.id;

    const Strings values = other_values(a);
    ASSERT_FALSE(values.empty()) << where;
    // A required argument is never absent: it goes from one value to another.
    const Strings base_words = a.required ? words_for(a, values.front()) : Strings{};
    const auto without = read_line(line_for(root, f.path, &a, base_words));
    ASSERT_TRUE(without.has_value()) << where;
    std::vector<CliCommand> seen;
    for (std::size_t i = a.required ? 1 : 0; i < values.size(); ++i) {
      const auto with = read_line(line_for(root, f.path, &a, words_for(a, values[i])));
      ASSERT_TRUE(with.has_value()) << where << " = " << values[i];
      if (!a.takes_value() && a.default_value == "true") {
        // A flag that is on without it: giving it changes nothing at all.
        EXPECT_EQ(*with, *without) << where;
        break;
      }
      EXPECT_EQ(f.changes_only_it(*without, *with), std::optional<bool>(true)) << where << " = " << values[i];
      // Distinct words of a choice stand for distinct values.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), *with), 0) << where << " = " << values[i];
      seen.push_back(*with);
      if (!a.takes_value()) break;
    }
  }
}

}  // namespace
}  // namespace tamrow::cli
