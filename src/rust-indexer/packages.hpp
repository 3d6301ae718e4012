#pragma once
// The member packages of a Cargo workspace, from one `cargo metadata` run on
// the same rustup installation that later documents them.

#include "rust-indexer/error.hpp"
#include "rust-indexer/toolchain.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {

struct WorkspacePackage {
  std::string name;
  std::string version;        // as cargo writes it: 1.0.0-alpha.1+abc
  std::string manifest_path;  // absolute path of the package's Cargo.toml
  bool is_workspace_member = true;
  bool is_path_dep = false;
  bool has_lib = false;       // a lib, rlib, dylib, cdylib, staticlib or proc-macro target

  bool operator==(const WorkspacePackage&) const = default;
};

// Which packages besides the workspace members are chosen.
struct PackageSelection {
  // Local packages outside the members whose manifest exists, marked
  // is_path_dep.
  bool include_path_deps = false;
  // Packages named in any member's dependency list (normal, development or
  // build), any version: registry and git packages, and local ones whose
  // manifest is gone. Both flags false on them.
  bool include_direct_deps = false;
};

// The cap on what `cargo metadata` and a rustdoc run may print on either
// stream; past it the run is killed and reported as failed.
inline constexpr std::size_t kToolchainOutputCap = std::size_t{256} << 20;

// The chosen packages in the order `packages` lists them. The run leads a
// process group of its own, killed whole at the time limit, past the
// output cap, or once `cancel` reads true. Every failure (cargo missing,
// failing, timing out, cancelled, unreadable output, a member without its
// package) is Metadata.
IxResult<std::vector<WorkspacePackage>> discover_workspace_packages(const std::filesystem::path& manifest,
                                                                     const ToolchainEnv& env,
                                                                     const PackageSelection& selection = {},
                                                                     const std::atomic<bool>* cancel = nullptr);

// The package rows of a metadata run's standard output: the first line that
// begins with "{" is the document. A local package's manifest is looked
// for on disk to tell a path dependency from one whose sources are gone.
IxResult<std::vector<WorkspacePackage>> read_workspace_packages(std::string_view metadata_stdout,
                                                                const PackageSelection& selection = {});

}  // namespace tamrow::rust_indexer
