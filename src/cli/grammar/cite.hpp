#pragma once
// Records of the `cite` family and the hooks that put its table into the
// command tree. The family's subcommand table lives in its own files; until
// it is registered, `cite` keeps the words after its options unparsed.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamrow::cli {

namespace args::cite {
// Stands in for the 37 subcommands until their table is registered: the
// words from the subcommand name on, as given.
struct Unparsed {
  std::vector<std::string> words;
  bool operator==(const Unparsed&) const = default;
};
}  // namespace args::cite

using CiteCommand = std::variant<args::cite::Unparsed>;

struct CiteArgs {
  std::optional<std::filesystem::path> library;
  CiteCommand command;
  bool operator==(const CiteArgs&) const = default;
};

}  // namespace tamrow::cli

namespace tamrow::cli::grammar {
struct Command;
class Matches;

// The `cite` command with its `--library` option and its subcommands.
Command cite_command();
// Reads the `cite` level of a successful parse.
CiteArgs fill_cite(const Matches& m);
}  // namespace tamrow::cli::grammar
