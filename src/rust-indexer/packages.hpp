#pragma once
// The member packages of a Cargo workspace, from one `cargo metadata` run on
// the same rustup installation that later documents them.

#include "rust-indexer/error.hpp"
#include "rust-indexer/toolchain.hpp"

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

// The workspace members in the order `packages` lists them. Every failure
// (cargo missing, failing, timing out, unreadable output) is Metadata.
IxResult<std::vector<WorkspacePackage>> discover_workspace_packages(const std::filesystem::path& manifest,
                                                                     const ToolchainEnv& env);

// The package rows of a metadata run's standard output: the first line that
// begins with "{" is the document.
IxResult<std::vector<WorkspacePackage>> read_workspace_packages(std::string_view metadata_stdout);

}  // namespace tamrow::rust_indexer
