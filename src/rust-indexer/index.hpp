#pragma once
// One `rust index` run over a Cargo workspace: package discovery, one
// rustdoc run per package, the walk, the writes (one transaction per
// package), the declaration linker and the summary.
//
// Progress lines go to `progress`, the summary line to `summary`; nothing
// else is written to the terminal.

#include "base/result.hpp"
#include "rust-indexer/link.hpp"
#include "rust-indexer/toolchain.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace tamrow::rust_indexer {

// The directory whose Cargo.toml the `rust` commands work on: the nearest
// directory at or above the start (the given path, its directory when it
// names a file, or the current directory) holding a Cargo.toml. The path is
// kept as written: a relative start climbs only as far as the empty path.
Res<std::filesystem::path> resolve_workspace_root(const std::optional<std::filesystem::path>& given);

// The setting that bounds one package's rustdoc run, in whole seconds.
inline constexpr std::string_view kRustdocTimeoutSetting = "TAMROW_RUSTDOC_TIMEOUT_SECS";
// The toolchain environment of this process, with the rustdoc limit from
// its setting; a setting that is not a whole number of seconds above 0 fails.
Res<ToolchainEnv> toolchain_env_from_process();

struct IndexOptions {
  bool force = false;
  std::filesystem::path data_root;  // resolved by the caller
  ToolchainEnv toolchain;
};

struct IndexOutput {
  std::function<void(std::string_view)> progress;
  std::function<void(std::string_view)> summary;
};

struct IndexSummary {
  std::uint64_t indexed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t already_done = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  LinkStats link;
};

// Indexes the workspace at `root`. A run that indexed every package it
// could returns the counts; at least one failed package ends it with
// "N package(s) failed to index" after the summary line. Only one run per
// workspace at a time: a second one is refused while the first holds the
// store's lock.
Res<IndexSummary> run_index(const std::filesystem::path& root, const IndexOptions& options, const IndexOutput& out);

}  // namespace tamrow::rust_indexer
