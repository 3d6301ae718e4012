#pragma once
// Shared pieces of the indexer tests: the fixture workspace copied into a
// temporary directory, fake `rustup` and `cargo` programs, and b3sum as the
// oracle for digests.

#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::testing::rust {

std::filesystem::path fixture_dir();
std::string read_fixture(const std::string& name);

// The fixture workspace `ws` (and its outside path dependency) copied into
// `dir`; returns dir/ws.
std::filesystem::path copy_fixture_workspace(const std::filesystem::path& dir);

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

// Whether Debian's cargo is installed (the real peer for `cargo metadata`).
bool real_cargo_available();

// The lower-case hex BLAKE3 of `data` as b3sum computes it.
std::string b3sum_hex(std::string_view data);

}  // namespace tamrow::testing::rust
