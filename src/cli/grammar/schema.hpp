#pragma once
// The command tree as the `cli` member of `tamrow schema`: every command and
// argument of the table, in definition order, for agents to discover.

#include <string>

#include "cli/grammar/spec.hpp"

namespace tamrow::json {
class Writer;
enum class Style;
}  // namespace tamrow::json

namespace tamrow::cli::grammar {

// Writes the root as a CliSchema object: `name`, `version`, `about`, `args`
// and `subcommands`, where each subcommand is written as a SubcommandSchema
// (`name`, `about`, `args`, `subcommands`, `is_alias`) and each argument as
// an ArgSchema (`name`, `short`, `long`, `takes_value`, `multiple`,
// `required`, `default`, `help`, `value_name`).
void write_cli_schema(json::Writer& w, const Command& root);

// The same object as a whole document.
std::string cli_schema_json(const Command& root, json::Style style);

}  // namespace tamrow::cli::grammar
