#pragma once
// The interface every formal verifier backend answers to: a request names
// one artefact under a root, the backend runs its tool once and answers with
// a record whose output hash identifies the outcome whatever the timing.
#include "base/process.hpp"
#include "base/result.hpp"
#include "compose/formal/facts.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::verifier {

enum class VerificationStatus { Verified, Failed, NotFound, ToolchainError };
// "verified", "failed", "not_found", "toolchain_error".
std::string_view status_name(VerificationStatus status);

struct VerificationRequest {
  std::string verifier;
  std::string artefact;  // relative to the root; an absolute path stands for itself
  std::vector<std::string> args;  // passed to the tool after the artefact
  std::optional<std::string> entry;
  std::optional<std::vector<std::string>> allowed_axioms;  // none: the default list
};

struct VerificationRecord {
  std::string verifier;
  std::string artefact;
  std::string stdout_text;
  std::string stderr_text;
  std::string version;  // "unknown" when the probe failed
  std::string output_hash;
  std::optional<std::string> entry;
  std::optional<compose::formal::FormalFacts> facts;
  std::uint64_t runtime_ms = 0;
  VerificationStatus status = VerificationStatus::Failed;
};

enum class VerifierErrorKind { ToolchainNotFound, ArtefactNotFound, Io, Encoding, NoRunner };

struct VerifierError {
  VerifierErrorKind kind = VerifierErrorKind::Io;
  // The message's payload: the text, the path as display text, the system's
  // error text; for NoRunner the script.
  std::string text;
  std::string extension;   // NoRunner only
  std::string registered;  // NoRunner only
  std::string message() const;
};

template <class T>
using VResult = Result<T, VerifierError>;

VerifierError verifier_error(VerifierErrorKind kind, std::string text);

// Limits on every tool run. Checks and version probes that run out are
// killed; a check's record fails with a note, a probe's version is "unknown".
struct VerifierSettings {
  std::chrono::milliseconds check_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds probe_limit{std::chrono::seconds(30)};
  // Per captured stream; beyond it the tool is stopped and the check fails.
  std::size_t max_output = std::size_t{16} << 20;
};

// The defaults above, with TAMROW_VERIFY_TIMEOUT_SECS and
// TAMROW_VERIFY_PROBE_TIMEOUT_SECS (positive seconds, fractions allowed)
// taking the place of the two limits; an unreadable value keeps the default.
VerifierSettings verifier_settings_from_env();

// "2", "0.5": a limit as the seconds in a "timed out after N s" note.
std::string seconds_text(std::chrono::milliseconds limit);

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual std::string_view name() const = 0;
  virtual VResult<std::string> version() const = 0;
  virtual VResult<VerificationRecord> verify(const std::filesystem::path& root,
                                             const VerificationRequest& request) const = 0;
};

// SHA-256 (lowercase hex) of the compact JSON object
// {"artefact","entry","status","stdout","verifier"}: the run's timing,
// standard error and toolchain version never enter it.
std::string compute_output_hash(std::string_view verifier, std::string_view artefact,
                                const std::optional<std::string>& entry, VerificationStatus status,
                                std::string_view hashed_text);

// TAMROW_PYTHON when it is set to valid UTF-8 (an empty value included),
// otherwise "python3".
std::string resolve_python();

// A text between double quotes, with a backslash before a quote or a
// backslash, \0 \t \r \n for those characters and \u{hex} for any other
// character that does not print.
std::string quoted_debug(std::string_view text);

// ---- shared steps of the backends -------------------------------------------

// The artefact under the root, once its text is known to be UTF-8 (the
// output hash needs it as text) and its metadata can be read.
VResult<std::filesystem::path> locate_artefact(const std::filesystem::path& root, const VerificationRequest& request);

// One run of a tool under the check limit and the output cap.
struct ToolRun {
  std::string out;  // decoded, invalid sequences replaced by U+FFFD
  std::string err;  // the same, with the note of a stopped run appended
  bool exited_zero = false;
  bool stopped = false;  // the time limit or the output cap ended it
  std::string stop_note;  // "timed out after N s" and the like, when stopped
  std::uint64_t runtime_ms = 0;
};
VResult<ToolRun> run_tool(std::vector<std::string> argv, const VerifierSettings& settings);
// The same with the runner's own start failure, for callers that tell a
// missing program from one that would not start.
Result<ToolRun, proc::RunError> run_tool_raw(std::vector<std::string> argv, const VerifierSettings& settings);

// Runs a version probe: its trimmed standard output, ToolchainNotFound with
// "{program}: {error}" when it cannot start or runs out of time, and with
// `failed_text` when it ends unsuccessfully.
VResult<std::string> probe_version(std::vector<std::string> argv, std::string_view failed_text,
                                   const VerifierSettings& settings);

// A record with the hash and version filled in from the rest.
VerificationRecord finish_record(const Verifier& backend, const VerificationRequest& request,
                                 VerificationStatus status, std::string_view hashed_text, std::string out,
                                 std::string err, std::uint64_t runtime_ms);

// ---- axiom policy: the one copy lives with the Lean facts --------------------

using compose::formal::axioms_allowed;
using compose::formal::default_allowed_axioms;
using compose::formal::spec_anchored;

}  // namespace tamrow::verifier
