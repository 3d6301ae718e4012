#pragma once
// Shell completion scripts generated from the command table.

#include <string>

#include "cli/grammar/cli.hpp"
#include "cli/grammar/spec.hpp"

namespace tamrow::cli::grammar {

// The script that completes `root.name` in the chosen shell: every command,
// option (hidden ones excepted) and fixed value set of the table.
std::string completion_script(const Command& root, CompletionShell shell);

}  // namespace tamrow::cli::grammar
