#pragma once
// Entry points of the command-line grammar of `tamrow`.
//
//   auto parsed = tamrow::cli::parse_cli(argc, argv);
//   if (auto* exit = std::get_if<tamrow::cli::ParseExit>(&parsed)) {
//     std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
//     return exit->status;           // 0: help/version, 2: usage error
//   }
//   tamrow::cli::Cli cli = std::get<tamrow::cli::Cli>(std::move(parsed));
//   std::visit(..., cli.command);

#include "base/version.hpp"
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/cli.hpp"
#include "cli/grammar/parser.hpp"
#include "cli/grammar/spec.hpp"

namespace tamrow::cli {

using grammar::ParseExit;

// Either the parsed command line or what to print before ending with
// `status`: help and version go to stdout with 0, usage errors and the help
// shown for a bare command that needs a subcommand go to stderr with 2.
using CliParse = std::variant<Cli, ParseExit>;

inline constexpr const char* kVersion = ::tamrow::kProgramVersion;

// The complete command tree with the generated help/version arguments and
// `help` subcommands. Built afresh on each call; no side effects.
grammar::Command build_root_command();

// `argv[0]` is the program path; its file name heads the usage lines.
CliParse parse_args(const std::vector<std::string>& argv);
CliParse parse_cli(int argc, char** argv);

// Parses, or prints the outcome and ends the process with its status.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace tamrow::cli
