#pragma once
// The Lean fact extractor: a Lean 4 program written to a private temporary
// directory and run inside a Lean project through `lake env lean --run`,
// printing one FormalFacts JSON line per requested declaration.
#include "base/result.hpp"
#include "compose/formal/facts.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::compose::formal {

enum class VerifierErrorKind { ToolchainNotFound, Encoding, TimedOut };

struct VerifierError {
  VerifierErrorKind kind;
  std::string text;
  // "toolchain not found: {}", "encoding error: {}", "timed out: {}".
  std::string message() const;
};

// The program's copy of the extractor script.
std::string_view lean_extractor_source();

// A fresh copy of the script in its own 0700 directory ("tamrow-lean" and a
// unique suffix under $TMPDIR, else /tmp), removed with this object.
class ExtractorScript {
 public:
  ExtractorScript() = default;
  explicit ExtractorScript(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ExtractorScript(ExtractorScript&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  ExtractorScript& operator=(ExtractorScript&& o) noexcept;
  ExtractorScript(const ExtractorScript&) = delete;
  ExtractorScript& operator=(const ExtractorScript&) = delete;
  ~ExtractorScript();

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / "extractor.lean"; }

 private:
  std::filesystem::path dir_;
};

// Never a fixed name: a directory another user could have made first would
// let them choose the Lean program we run, so a failure is reported instead.
Res<ExtractorScript> write_lean_extractor();

struct LakeRunOptions {
  // Kills `lake` after this long; none waits for it to end.
  std::optional<std::chrono::milliseconds> time_limit{};
};

// Runs `lake env lean --run <script> <module> <decls...>` in `project_root`
// and reads each output line that starts with "{" as one FormalFacts.
Result<std::vector<FormalFacts>, VerifierError> run_lake_env_lean(
    const std::filesystem::path& project_root, const std::filesystem::path& script,
    std::string_view module, const std::vector<std::string>& decls, const LakeRunOptions& opts = {});

// The reading half of the runner, on a captured standard output.
Result<std::vector<FormalFacts>, VerifierError> parse_extractor_output(std::string_view out);

}  // namespace tamrow::compose::formal
