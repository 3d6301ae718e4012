#pragma once
// Documenting packages with the nightly toolchain's rustdoc: the command of
// one package's run, its outcome, and runs over many packages side by side.
// Each run builds the package's dependencies and runs their build scripts
// and procedural macros, so a run is bounded: the time limit of the
// toolchain environment, the output cap, and a cancel flag, each of which
// kills the run's whole process group.

#include "base/process.hpp"
#include "rust-indexer/error.hpp"
#include "rust-indexer/packages.hpp"
#include "rust-indexer/toolchain.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

// `cargo +nightly rustdoc --manifest-path <pkg> -p <name> --lib -- -Z
// unstable-options --output-format json --document-private-items` with
// CARGO_TARGET_DIR set, run in the target directory's parent (the
// workspace, whose .cargo/config applies), in its own process group,
// bounded as above.
proc::RunOptions rustdoc_run_options(const WorkspacePackage& pkg, const std::filesystem::path& target_dir,
                                     const ToolchainEnv& env, const std::atomic<bool>* cancel = nullptr);

// Where rustdoc writes a package's document: <target>/doc/<crate ident>.json.
std::filesystem::path rustdoc_json_path(const std::filesystem::path& target_dir, std::string_view package);

// One package's run: the document's path, or nothing when rustdoc exited 0
// without writing it. Io with the package's manifest path when rustdoc
// cannot be started; Rustdoc with the exit code (-1 when a signal, the time
// limit, the output cap or the cancel flag ended it) and its standard error
// (or what ended it) otherwise.
IxResult<std::optional<std::filesystem::path>> build_rustdoc_json(const WorkspacePackage& pkg,
                                                                  const std::filesystem::path& target_dir,
                                                                  const ToolchainEnv& env,
                                                                  const std::atomic<bool>* cancel = nullptr);

struct RustdocArtifact {
  WorkspacePackage package;
  std::filesystem::path json_path;
};

// The documents of the packages, in package order, made by up to `threads`
// runs at once. Packages without a library target, and runs that write no
// document, are skipped. The first error recorded wins: no new run starts
// after it, runs under way finish, and their results are dropped.
IxResult<std::vector<RustdocArtifact>> build_rustdoc_artifacts(const std::vector<WorkspacePackage>& packages,
                                                               const std::filesystem::path& target_dir,
                                                               const ToolchainEnv& env, std::size_t threads,
                                                               const std::atomic<bool>* cancel = nullptr);

}  // namespace tamrow::rust_indexer
