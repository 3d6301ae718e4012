#pragma once
// The generic parser: checks a command line against a command table and
// yields the values of every level (`Matches`), or the text to print and
// the status to end with (help, version, usage error). It knows nothing of
// the records; each family's fill function reads its `Matches`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

// Help, version or a usage error: what to print, where, and the status.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

// What one argument collected on the command line.
struct Slot {
  std::vector<std::string> values;  // Set: one; Append: all, in order
  unsigned count = 0;               // Count actions
  std::vector<int> levels;          // command levels it was given on
  bool given = false;               // false: filled from a default
};

// The values of one command level. Getters take the argument's identifier;
// asking for an identifier the command does not declare is a broken table
// and stops the program, so every fill function is checked by its tests.
class Matches {
 public:
  explicit Matches(const Command& cmd) : cmd_(&cmd) {}

  const Command& command() const { return *cmd_; }

  bool given(std::string_view id) const;
  bool flag(std::string_view id) const;
  std::uint8_t count(std::string_view id) const;
  std::string text(std::string_view id) const;
  std::optional<std::string> opt_text(std::string_view id) const;
  std::filesystem::path path(std::string_view id) const;
  std::optional<std::filesystem::path> opt_path(std::string_view id) const;
  std::uint64_t u64(std::string_view id) const;
  std::optional<std::uint64_t> opt_u64(std::string_view id) const;
  std::optional<std::uint32_t> opt_u32(std::string_view id) const;
  std::optional<float> opt_f32(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
  std::vector<std::filesystem::path> paths(std::string_view id) const;
  // The chosen value of a Choice argument, aliases already mapped.
  std::string choice(std::string_view id) const;

  // The chosen subcommand, or nullptr.
  const Matches* subcommand() const { return sub_.get(); }
  const std::string& subcommand_name() const { return sub_name_; }
  // Words kept unparsed by a `raw_tail` command.
  const std::vector<std::string>& raw_tail() const { return raw_; }

  // Used while parsing.
  Slot& slot(const std::string& id) { return slots_[id]; }
  const Slot* find_slot(std::string_view id) const;
  Matches& start_sub(const Command& sub);
  std::vector<std::string>& raw() { return raw_; }

 private:
  const Arg& declared(std::string_view id) const;
  const std::string* single(std::string_view id) const;

  const Command* cmd_;
  std::map<std::string, Slot, std::less<>> slots_;
  std::string sub_name_;
  std::unique_ptr<Matches> sub_;
  std::vector<std::string> raw_;
};

using MatchResult = std::variant<Matches, ParseExit>;

// Of `known`, the name nearest to a misspelt `typed` (by edit distance,
// swapped neighbours counting as one edit), when one is near enough to be
// what was meant; the first of equals wins.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& known);

// `argv[0]` is the program's path; its file name heads the usage lines.
// `root` must have been through add_generated().
MatchResult parse_matches(const Command& root, const std::vector<std::string>& argv);

}  // namespace tamrow::cli::grammar
