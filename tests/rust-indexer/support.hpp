#pragma once
// Shared pieces of the indexer tests: the fixture workspace copied into a
// temporary directory, fake `rustup` and `cargo` programs, and b3sum as the
// oracle for digests.

#include "rust-indexer/store.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::testing::rust {

std::filesystem::path fixture_dir();
std::string read_fixture(const std::string& name);

// The fixture workspace `ws` (and its outside path dependency) copied into
// `dir`; returns dir/ws.
std::filesystem::path copy_fixture_workspace(const std::filesystem::path& dir);

// The fixture workspace `deps/ws` and its outside path dependency
// `deps/local` copied into `dir`; returns dir/ws. Members app (a library
// depending on the member helper, on local-dep by path, on the vendored
// registry package regdep and, for development, on devdep), helper (a
// library) and tool (a binary alone); `.cargo/config.toml` replaces the
// registry by the vendored sources, so cargo resolves it offline.
std::filesystem::path copy_deps_workspace(const std::filesystem::path& dir);

// A fake toolchain in a private directory: `rustup` answers `which` with the
// fake cargo's path; `cargo metadata` runs Debian's cargo offline; `cargo
// rustdoc` checks its arguments and environment, then acts on the control
// directory: <pkg>.hang hangs, <pkg>.fail fails with that file's text on
// standard error, <pkg>.json is copied to $CARGO_TARGET_DIR/doc/<crate>.json,
// and without any of them it exits 0 writing nothing. Each rustdoc call
// appends the package name to calls.log.
class FakeToolchain {
 public:
  FakeToolchain();
  const std::filesystem::path& bin() const { return bin_.dir(); }
  const std::filesystem::path& control() const { return control_.path(); }
  std::filesystem::path cargo() const { return bin() / "cargo"; }

  void document(const std::string& package, const std::string& fixture_name) const;
  void fail(const std::string& package, const std::string& stderr_text) const;
  void hang(const std::string& package) const;
  void clear(const std::string& package) const;
  std::string calls() const;

 private:
  FakeBin bin_;
  TempDir control_;
};

// A code store written by hand, node by node: `store.sqlite` at `path`
// (created when missing) under a fresh workspace id. With `sidecar`, the id
// is also written there, so the store opens as an indexed workspace's.
struct HandStore {
  explicit HandStore(const std::filesystem::path& path, const std::filesystem::path& sidecar = {});

  // A node of `kind` with `attrs`; its id is derived from a running counter.
  hypergraph::NodeId add(std::string_view kind, nlohmann::json attrs);
  // A named item with a span.
  hypergraph::NodeId item(std::string_view kind, const std::string& name, const std::string& file = "src/lib.rs",
                          std::uint64_t line = 1);
  void edge(std::string_view kind, hypergraph::NodeId source, std::vector<hypergraph::NodeId> targets,
            nlohmann::json attrs = nlohmann::json::object());

  rust_indexer::CodeStore store;
  ids::Ulid creator = ids::Ulid::generate();
  int counter = 0;
};

// Whether Debian's cargo is installed (the real peer for `cargo metadata`).
bool real_cargo_available();

// The lower-case hex BLAKE3 of `data` as b3sum computes it.
std::string b3sum_hex(std::string_view data);

}  // namespace tamrow::testing::rust
