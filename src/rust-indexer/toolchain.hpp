#pragma once
// The Rust toolchain as the indexer finds it: the rustup home, `rustup`
// itself and the nightly `cargo` that writes rustdoc JSON. Nothing is
// cached: every call looks at the environment and runs its programs anew.
// Every program runs with a time limit, so a wedged toolchain cannot stall
// an index run.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::rust_indexer {

struct ToolchainLimits {
  std::chrono::milliseconds probe{10'000};      // `id` and `getent`
  std::chrono::milliseconds rustup{60'000};     // `rustup which ...`
  std::chrono::milliseconds metadata{600'000};  // `cargo metadata`
  std::chrono::milliseconds rustdoc{3'600'000}; // one package's rustdoc run (a setting)
};

// The environment the toolchain is looked for in: the variables read, as
// they were when captured (absent when unset or not valid UTF-8), and the
// time limits.
struct ToolchainEnv {
  std::optional<std::string> rustup_home;  // RUSTUP_HOME
  std::optional<std::string> home;         // HOME
  std::optional<std::string> cargo;        // CARGO
  ToolchainLimits limits;
  // The directory cargo runs in; absent, the caller's own, against which
  // relative manifest and target paths are read. Cargo reads its
  // configuration (source replacement, vendored sources) from there upward,
  // so a caller that has no directory of the user's to offer (the daemon)
  // names the workspace's, with absolute paths.
  std::optional<std::filesystem::path> child_dir;

  static ToolchainEnv from_process();
};

// A child process to run: the program, its leading arguments and the
// variables set for it (the rest of the environment is inherited).
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// The directory holding rustup's `toolchains` (which must list at least one
// entry), from RUSTUP_HOME, then $HOME/.rustup, then the passwd home of the
// current user (`id -u`, `getent passwd <uid>`) joined with .rustup.
std::optional<std::filesystem::path> find_rustup_home(const ToolchainEnv& env);

// The trimmed standard output of `rustup <args>` when it exits 0 and prints
// something; nothing otherwise (missing, failing, timed out, not UTF-8).
std::optional<std::string> run_rustup(const ToolchainEnv& env, const std::vector<std::string>& args);

// The nightly cargo: the path rustup reports, run with RUSTUP_TOOLCHAIN=nightly,
// or `cargo +nightly`; RUSTUP_HOME set when one is found.
ChildCommand nightly_cargo_command(const ToolchainEnv& env);

}  // namespace tamrow::rust_indexer
