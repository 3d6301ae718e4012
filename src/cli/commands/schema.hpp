#pragma once
// `tamrow schema`: one JSON document that describes the program to an agent
// about to drive it: the whole command tree, the exit statuses, the error
// codes, the envelope's shape, the environment variables that steer output
// and the breaking changes between releases. It reads only compiled-in
// tables and touches no data.
//
//   auto text = commands::render_cli_schema(/*machine=*/true, output::new_envelope_meta("schema"));
//   // {"ok":true,"data":{"cli":{...},"exit_codes":[...],...},"meta":{...}}\n

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::commands {

// One change between releases that can break a script or an agent.
struct BreakingChange {
  std::string version;  // the release that made the change
  std::string field;    // what changed
  std::string kind;     // a short kind word
  std::string description;
  std::string remedy;
};

// The compatibility document compiled into the program ("compat.json").
struct CompatDocument {
  std::uint64_t schema_version = 0;
  std::vector<BreakingChange> changes;
};

// The only compatibility document version this program understands.
inline constexpr std::uint64_t kCompatSchemaVersion = 1;

// The compiled-in compatibility document as JSON text.
std::string_view compat_json_text();

// Reads a compatibility document strictly (every member present once, the
// right types, nothing after the value, schema_version 1). Any problem is a
// MalformedCompatJson failure (E9001) carrying the reader's message.
Result<CompatDocument, errors::CommandError> parse_compat_document(std::string_view text);

// The whole answer: the envelope (ok, data, meta) as indented JSON and a
// line feed for people, or as one compact line for machines. Nothing is
// produced unless the whole document could be built.
Result<std::string, errors::CommandError> render_cli_schema(bool machine, const output::EnvelopeMeta& meta,
                                                            std::string_view compat_text = compat_json_text());

// Writes the document on standard output in the active format.
errors::CmdStatus print_cli_schema();

}  // namespace tamrow::cli::commands
