#pragma once
// Help pages and usage lines rendered from the command table.

#include <string>
#include <vector>

#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

// The commands from the root down to the one being shown; `names[0]` is the
// program name as the usage lines show it.
struct CommandChain {
  std::vector<const Command*> commands;
  std::vector<std::string> names;

  const Command& leaf() const { return *commands.back(); }
  std::string display() const;  // "tamrow rag query"
};

// The arguments shown for the leaf: its own, then the global ones of its
// ancestors that it does not shadow, nearest ancestor first, then -h/-V.
std::vector<const Arg*> visible_args(const CommandChain& chain);

std::string usage_line(const CommandChain& chain);

// `long_form`: the page `--help` shows (long about and long help texts);
// it equals the `-h` page when the command has neither.
std::string render_help(const CommandChain& chain, bool long_form);

// How an argument is named in messages: "--top-k <N>", "--quiet", "<NAME>".
std::string arg_display(const Arg& arg);

}  // namespace tamrow::cli::grammar
