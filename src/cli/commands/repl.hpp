#pragma once
// `tamrow repl`: keeps one process open for an agent that runs many
// commands. Each input line is one JSON request ({"cmd", "args", "id"} or
// [cmd, args, id]); the command runs as a child of this same program in JSON
// mode and the loop answers with exactly one JSON line: the child's own
// envelope (with the request's id added to its meta), or an error envelope
// when the request is bad, the child cannot start or prints no JSON.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "output/envelope.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

using ReplMetaFactory = std::function<output::EnvelopeMeta(std::string_view command)>;

// Writes one error answer: ok false, one diagnostic (the code, `message`,
// severity error, source "repl"), the meta of "repl" with `request_id` when
// an id is given; members of every object in key order; then "\n" and a
// flush.
tamrow::Status write_repl_event(std::FILE* out, const std::optional<std::string>& request_id, std::uint32_t code,
                        std::string_view message, const ReplMetaFactory& make_meta = output::new_envelope_meta);

struct ReplOptions {
  // The program each request runs as: "<program> --format json <cmd> <args>...".
  std::filesystem::path program;
  ReplMetaFactory make_meta = output::new_envelope_meta;
};

// Reads requests from `in` until end of input, a read error or an exit
// request, answering each on `out`. Fails only when an answer cannot be
// written.
tamrow::Status run_repl_loop(std::FILE* in, std::FILE* out, const ReplOptions& opts);

// The command on standard input and output, children running this program.
errors::CmdStatus run_repl();

}  // namespace tamrow::cli::commands
