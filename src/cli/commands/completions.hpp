#pragma once
// `tamrow completions <SHELL>`: the completion script for the whole command
// tree, generated from the same definition that parses the command line, so
// every command and option the program accepts is completed. Plain text in
// every output format; no envelope.

#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <string>

namespace tamrow::cli::commands {

// The script that completes the root command's name in `shell`.
std::string render_completions(CompletionShell shell);

// Writes the script on standard output. The only failure is a standard
// output that cannot be written (a reader that closed the pipe).
errors::CmdStatus run_completions(const Completions& args);

}  // namespace tamrow::cli::commands
