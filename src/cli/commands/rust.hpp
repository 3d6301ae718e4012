#pragma once
// `tamrow rust`: the code graph of a Cargo workspace. `index` builds or
// resumes the workspace's code store; the query subcommands read it. The
// command writes its own plain-text output (progress on standard error,
// the summary on standard output) in every output format, never an
// envelope; a failure goes to the frame like any other.

#include "cli/errors/fatal.hpp"

#include <cstdio>

namespace tamrow::cli {
struct Rust;
}

namespace tamrow::cli::commands {

// Resolves the workspace root for every subcommand, then runs it; lines of
// progress go to `progress`, results to `results`.
errors::CmdStatus run_rust_command(const Rust& args, std::FILE* progress = stderr, std::FILE* results = stdout);

}  // namespace tamrow::cli::commands
