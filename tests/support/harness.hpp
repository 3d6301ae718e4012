#pragma once
// Black-box runs of the built programs: each Harness gives `tamrow` and
// `tamrow-daemon` a fresh temporary HOME and TAMROW_ROOT, a PATH of the
// test's choosing and nothing else from the developer's environment, and
// captures what they print and how they end.

#include "base/process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::testing {

struct HarnessRun {
  std::vector<std::string> args{};  // arguments after the program name
  std::string stdin_data{};         // fed to the program (stdin is empty otherwise)
  std::optional<std::filesystem::path> cwd{};
  std::vector<std::pair<std::string, std::string>> env{};  // added for this run only
};

class Harness {
 public:
  Harness();

  static std::filesystem::path tamrow_binary();
  static std::filesystem::path daemon_binary();

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& root() const { return root_.path(); }

  // The PATH the programs see; "/usr/local/bin:/usr/bin:/bin" by default.
  void set_path(std::string value) { path_ = std::move(value); }
  // Puts `dir` (say, a FakeBin's) in front of that PATH.
  void prepend_path(const std::filesystem::path& dir) { path_ = dir.string() + ":" + path_; }
  // An environment variable for every later run.
  void set_env(std::string name, std::string value);
  // A run that does not end within this time is killed (default 60 s), so a
  // hanging program fails its test instead of stalling the suite.
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Runs the program; a failure to start it is a test failure and gives a
  // result without an exit code.
  proc::RunResult run(const HarnessRun& r) const { return run_program(tamrow_binary(), r); }
  proc::RunResult run_daemon(const HarnessRun& r) const { return run_program(daemon_binary(), r); }
  proc::RunResult run_program(const std::filesystem::path& program, const HarnessRun& r) const;

  // The full environment a run starts with ("NAME=value").
  std::vector<std::string> environment(const HarnessRun& r) const;

 private:
  TempDir home_;
  TempDir root_;
  std::string path_ = "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::pair<std::string, std::string>> env_;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace tamrow::testing
