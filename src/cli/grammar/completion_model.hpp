#pragma once
// Internal: the command table flattened into what a completion script needs
// at each command level.

#include <string>
#include <vector>

#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

struct CompletionOption {
  std::string long_name;   // without dashes; may be empty
  char short_name = 0;
  bool takes_value = false;
  bool path_value = false;
  std::vector<std::string> choices;
  std::string help;  // one line
};

struct CompletionNode {
  std::vector<std::string> path;  // root name first
  std::string key;                // path joined with "__"
  std::string about;
  std::vector<std::pair<std::string, std::string>> subcommands;  // name, about
  std::vector<CompletionOption> options;   // own and inherited, as help lists them
  std::vector<std::string> positional_choices;
  bool positional_path = false;
};

std::vector<CompletionNode> completion_nodes(const Command& root);

// Option spellings ("--x", "-x") of the options that take a value.
std::vector<std::string> value_option_words(const CompletionNode& node);

}  // namespace tamrow::cli::grammar
