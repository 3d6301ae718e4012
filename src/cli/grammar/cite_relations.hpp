#pragma once
// Relations between arguments of one `cite` subcommand that the generic
// parser does not check: one argument that needs another, and arguments
// that exclude each other. A line that breaks one ends like any usage
// error, before a command runs: status 2, message and usage on stderr.

#include <optional>
#include <string>
#include <vector>

#include "cli/grammar/parser.hpp"

namespace tamrow::cli::grammar {

// One relation as the table declares it on `arg` (Arg::relations).
struct ArgRelation {
  using Kind = Relation;
  std::vector<std::string> path;  // command names below `cite`
  std::string arg;                // argument identifiers at that level
  Kind kind = Kind::Requires;
  std::string other;
};

// Every relation of the family, gathered from the table; tests check that
// each names arguments its command declares.
const std::vector<ArgRelation>& cite_arg_relations();

// The usage error for the first relation that a parsed line breaks, or none.
// `root` is the result of parse_matches over build_root_command(); `argv0`
// gives the program name of the usage line. Lines outside `cite` pass.
std::optional<ParseExit> cite_relation_error(const Matches& root, const std::string& argv0);

// The same for a whole command line, parsed afresh; a line the parser
// itself refuses passes here (the parser reports it).
std::optional<ParseExit> cite_relation_error(const std::vector<std::string>& argv);

}  // namespace tamrow::cli::grammar
