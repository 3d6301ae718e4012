/*
 * Builds the environment and options for one run of a program, hands them to proc::run and turns a
 * failed start or a time-out into a test failure. What set_env, set_path and set_timeout store
 * applies to later runs, while a HarnessRun's own settings last for one run.
 */
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::testing {

Harness::Harness() {
  // Temporary files of the programs stay where the test's own go.
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') env_.emplace_back("TMPDIR", t);
}

std::filesystem::path Harness::tamrow_binary() {
  return std::filesystem::path(TAMROW_BINARY_DIR) / "bin/tamrow";
}

std::filesystem::path Harness::daemon_binary() {
  return std::filesystem::path(TAMROW_BINARY_DIR) / "bin/tamrow-daemon";
}

// Replaces the value of a name already set, so env_ holds each name once and the last call wins.
void Harness::set_env(std::string name, std::string value) {
  for (auto& kv : env_) {
    if (kv.first == name) {
      kv.second = std::move(value);
      return;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
}

// Layers three sources, later ones winning: the defaults here, then env_, then the run's own
// variables. With set_env("PATH", "/a") and a run that sets PATH to "/b", the program sees only
// "PATH=/b".
std::vector<std::string> Harness::environment(const HarnessRun& r) const {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", home().string()}, {"TAMROW_ROOT", root().string()}, {"PATH", path_},
      // A daemon under test updates itself only when a test asks it to, and
      // never asks the real release endpoint (nothing listens on port 9).
      {"TAMROW_AUTO_UPDATE", "off"}, {"TAMROW_UPDATE_URL", "http://127.0.0.1:9/releases"}};
  auto put = [&](const std::pair<std::string, std::string>& kv) {
    for (auto& v : vars) {
      if (v.first == kv.first) {
        v.second = kv.second;
        return;
      }
    }
    vars.push_back(kv);
  };
  for (const auto& kv : env_) put(kv);
  for (const auto& kv : r.env) put(kv);
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

proc::RunResult Harness::run_program(const std::filesystem::path& program,
                                     const HarnessRun& r) const {
  proc::RunOptions o;
  o.argv.push_back(program.string());
  o.argv.insert(o.argv.end(), r.args.begin(), r.args.end());
  // Replaces the inherited environment, so a variable the program needs must come from
  // environment().
  o.env_replace = environment(r);
  o.cwd = r.cwd;
  o.stdin_mode = r.stdin_data.empty() ? proc::Input::Null : proc::Input::Bytes;
  o.stdin_data = r.stdin_data;
  o.timeout = timeout_;
  auto res = proc::run(o);
  if (!res) {
    ADD_FAILURE() << "could not run " << program << ": " << res.error().message();
    // ADD_FAILURE does not end the test, so the caller still gets a default result to look at.
    return {};
  }
  if (res->timed_out) ADD_FAILURE() << program << " did not finish within " << timeout_.count() << " ms";
  return std::move(*res);
}

}  // namespace tamrow::testing
