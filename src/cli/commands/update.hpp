#pragma once
// `tamrow update info|check|apply`: what this installation is and where it
// looks for releases, whether a newer release exists, and installing it
// (every installed copy of the programs, the worker trees beside this
// program and its manifest.json) through the same installer the daemon's
// own updates use.

#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <cstdint>
#include <string>

namespace tamrow::cli::commands {

// A component of the installed manifest whose file is missing or changed.
struct PreflightFailure {
  std::string component;
  std::string path;
  std::string reason;  // "missing" or "hash_mismatch"
  std::string remedy;
};

// The exit status of a successful run, or the failure. A failed preflight
// is not an error: its report is written here and the status is 61.
Result<std::uint8_t, errors::CommandError> run_update_command(const Update& args);

// In json and ndjson one envelope line on standard output ("ok" false, the
// failure as data, meta for `update.apply`); in human two lines on
// standard error.
void print_preflight_failure(const PreflightFailure& failure);

// The update key's fingerprint: the first 8 bytes of the SHA-512 digest of
// the 32 key bytes as lower-case hex pairs joined by ":".
std::string update_key_fingerprint();

}  // namespace tamrow::cli::commands
