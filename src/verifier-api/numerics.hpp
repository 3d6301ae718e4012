#pragma once
// The languages of numerics check scripts: which script each one claims,
// the program and command line that run it, and how one run becomes a
// status and an output hash.
#include "verifier-api/verifier.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::verifier {

enum class RunnerLanguage { Python, Rust, Julia, Wolfram };
// "python", "rust", "julia", "wolfram".
std::string_view runner_name(RunnerLanguage language);

// The language of the script as written, relative to `root`: rust for an
// existing directory or a last component "Cargo.toml", else by the exact
// extension (py, jl, wl or wls); none otherwise.
std::optional<RunnerLanguage> detect_runner_language(const std::filesystem::path& root, std::string_view script);

// "python (.py), rust (a directory or Cargo.toml path), julia (.jl), wolfram (.wl or .wls)"
std::string describe_registered_runners();

struct NumericsRunner {
  std::string python_program = "uv";
  std::string rust_program = "cargo";
  std::string julia_program = "julia";
  std::string wolfram_program = "wolframscript";
  std::optional<std::string> expected_hash;  // from the script's .assert file
};
NumericsRunner default_numerics_runner();

// The text a check's output hash is taken over: its standard output trimmed
// of white space at both ends, so output that differs only there hashes
// alike and a pinned hash survives a trailing newline.
std::string numerics_hashed_text(std::string_view stdout_text);

struct NumericsRun {
  VerificationStatus status = VerificationStatus::Failed;
  std::string output_hash;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t runtime_ms = 0;
  std::string stop_note;  // set when the time limit or the output cap stopped it
};

// Runs the script once under the check limit. A missing script is
// ArtefactNotFound; a program that cannot start is Io, except a missing
// python_program, for which the interpreter of resolve_python runs the
// script instead.
VResult<NumericsRun> run_numerics_script(const NumericsRunner& runner, const std::filesystem::path& root,
                                         std::string_view script, RunnerLanguage language,
                                         const VerifierSettings& settings);

// Whether the script as written stays inside `root`: not absolute, no ".."
// that climbs out, and, where it exists, no link on the way that leads out.
bool script_inside_root(const std::filesystem::path& root, std::string_view script);

// The trimmed content of `<script>.assert` when it is a regular file inside
// the root, at most `max_bytes` long and UTF-8; none otherwise.
std::optional<std::string> read_expected_hash(const std::filesystem::path& root, std::string_view script,
                                              std::size_t max_bytes = 4096);

}  // namespace tamrow::verifier
