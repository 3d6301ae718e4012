#pragma once
// Records that commands read from the daemon, from tools and from project
// files, described once for the JSON layer so that every reader follows the
// same rules and failures read alike: unknown keys skipped, "duplicate field
// `k`", "missing field `k`", "invalid type: ..., expected struct X", the
// positional array form, and the reader's line and column.

#include "base/json.hpp"
#include "base/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::cli::records {

// ---- library-sync progress (one line of the daemon's sync stream) ----------

struct SyncScan {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string key;
};
struct SyncEmbed {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct SyncPersist {};
struct SyncDone {
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
};

// Tagged by "phase": "scan", "embed", "persist", "done". Written with the
// tag first: {"phase":"scan","done":1,"total":2,"key":"k"}.
using SyncProgress = std::variant<SyncScan, SyncEmbed, SyncPersist, SyncDone>;
const json::Tagged<SyncProgress>& json_tagged(json::Tag<SyncProgress>);

// ---- the interactive loop's request ------------------------------------------

struct ReplRequest {
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> id;
};
const json::Record<ReplRequest>& json_record(json::Tag<ReplRequest>);

// One request line: an object {"cmd", "args", "id"} or an array
// [cmd, args, id] whose last two elements may be missing.
json::JResult<ReplRequest> parse_repl_request(std::string_view line);

// ---- project and tool files ----------------------------------------------------

// workspace.json is read by paths::read_workspace_metadata and the entries
// of compat.json by commands::parse_compat_document, next to their users.

// The OCR worker's answer to "warm".
struct WarmResponse {
  std::uint64_t warmed_ms = 0;
};
const json::Record<WarmResponse>& json_record(json::Tag<WarmResponse>);

}  // namespace tamrow::cli::records
