#pragma once
// Running the external programs of the deep tier (build-context tools and
// SCIP indexers) and turning the occurrences of a SCIP index into code
// records. A program is found on the absolute directories of PATH only,
// runs in its own process group under a wall-clock limit (the whole group
// is killed when the limit passes or the caller gives up), and its output
// is captured up to a cap and written to the log, never to the daemon's
// own standard streams.

#include "base/files.hpp"
#include "base/result.hpp"
#include "code-index/graph.hpp"
#include "scip/occurrences.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_index {

// One external program invocation: a bare name looked up on PATH, or a
// path with a directory part used as it is; arguments passed one each,
// never through a shell.
struct IndexerTool {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const IndexerTool&) const = default;
};

// "program arg1 arg2": how a tool is named in messages and the log.
std::string tool_text(const IndexerTool& tool);

// A name with a slash: itself (made absolute) when it is an executable
// regular file. Otherwise the first executable regular file of that name
// in the absolute directories of PATH; empty and relative pieces, which
// would depend on the daemon's working directory, are passed over.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

struct ToolLimits {
  std::chrono::milliseconds time_limit = std::chrono::minutes(30);
  // Each captured stream; a tool that prints more is killed.
  std::size_t max_output = std::size_t{16} << 20;
  // Raised by the caller when nobody waits for the answer any more.
  const std::atomic<bool>* cancel = nullptr;
};

// Runs `tool` to completion in `cwd`. Errors:
// "required tool `{}` is not installed or not on PATH";
// "spawning `{program} {args}`" with the cause;
// "`{program} {args}` failed with {how}", how being "exit status: 2",
// "signal: 9 (SIGKILL)", "time limit of {} ms passed", "cancelled" or
// "output over {} bytes".
Status spawn_indexer_tool(const IndexerTool& tool, const fs::Path& cwd, const ToolLimits& limits);

// Definitions become semantic symbols (lang: the symbol string's second
// word, or "scip"), every other occurrence a resolved reference, in order.
CodeGraph scip_index_to_nodes(const std::vector<scip::ScipOccurrence>& occurrences);

}  // namespace tamrow::code_index
