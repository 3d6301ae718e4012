/*
 * Finds a usable rustup home and builds the command that runs nightly cargo, by reading captured
 * variables and running small helper programs. Every helper goes through one probe function that
 * turns any failure into an absent value, so callers fall back instead of reporting errors. The
 * home found is handed to rustup and again to the resulting cargo command, so both work on the
 * same toolchains.
 */
#include "rust-indexer/toolchain.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

#include "base/files.hpp"

#include <cstdlib>
#include <cstring>

namespace tamrow::rust_indexer {

namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The trimmed standard output of a program that exits 0 within its limit
// and prints UTF-8; nothing otherwise.
std::optional<std::string> probe_output(std::vector<std::string> argv, std::chrono::milliseconds limit,
                                        std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::RunOptions o;
  o.argv = std::move(argv);
  o.env_set = std::move(env);
  o.timeout = limit;
  auto r = proc::run(o);
  // Empty output still counts as a result here; run_rustup rejects it itself.
  if (!r || !r->success() || !text::is_valid_utf8(r->out)) return std::nullopt;
  return std::string(text::trim(r->out));
}

// A `toolchains` directory that opens and lists at least one entry; an
// entry that cannot be read still counts.
bool has_toolchains(const std::filesystem::path& candidate) {
  auto names = fs::list_dir(candidate / "toolchains");
  return names && !names->empty();
}

std::optional<std::filesystem::path> passwd_rustup(const ToolchainEnv& env) {
  auto uid = probe_output({"id", "-u"}, env.limits.probe);
  if (!uid) return std::nullopt;
  auto line = probe_output({"getent", "passwd", *uid}, env.limits.probe);
  if (!line) return std::nullopt;
  std::size_t start = 0;
  // The home directory is the sixth colon-separated field, so five colons are skipped: in
  // `u:x:1000:1000::/home/u:/bin/sh` start ends up at `/home/u`. An empty field still counts, and
  // a line with fewer colons gives nothing.
  for (int field = 0; field < 5; ++field) {
    const std::size_t colon = line->find(':', start);
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
  const std::size_t end = line->find(':', start);
  return std::filesystem::path(line->substr(start, end == std::string::npos ? std::string::npos : end - start)) /
         ".rustup";
}

}  // namespace

ToolchainEnv ToolchainEnv::from_process() {
  ToolchainEnv env;
  env.rustup_home = utf8_env("RUSTUP_HOME");
  env.home = utf8_env("HOME");
  env.cargo = utf8_env("CARGO");
  return env;
}

std::optional<std::filesystem::path> find_rustup_home(const ToolchainEnv& env) {
  std::vector<std::filesystem::path> candidates;
  if (env.rustup_home) candidates.emplace_back(*env.rustup_home);
  if (env.home) candidates.push_back(std::filesystem::path(*env.home) / ".rustup");
  // The user database is asked every time, also when the variables gave a
  // candidate: a thin environment may name a home without toolchains.
  if (auto p = passwd_rustup(env)) candidates.push_back(std::move(*p));
  // Candidates are tried in the order they were added, so a RUSTUP_HOME without toolchains is
  // passed over in favour of the next one.
  for (const auto& c : candidates)
    if (has_toolchains(c)) return c;
  return std::nullopt;
}

std::optional<std::string> run_rustup(const ToolchainEnv& env, const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> vars;
  // With no home found nothing is set, and the child keeps whatever RUSTUP_HOME it inherits.
  if (auto home = find_rustup_home(env)) vars.emplace_back("RUSTUP_HOME", text::from_utf8_lossy(home->native()));
  std::vector<std::string> argv{"rustup"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = probe_output(std::move(argv), env.limits.rustup, std::move(vars));
  if (!out || out->empty()) return std::nullopt;
  return out;
}

ChildCommand nightly_cargo_command(const ToolchainEnv& env) {
  ChildCommand c;
  if (auto path = run_rustup(env, {"which", "--toolchain", "nightly", "cargo"})) {
    c.program = *path;
    // The path is run directly, without a `+nightly` argument, so the variable is what makes
    // rustup's proxies started by cargo choose nightly too.
    c.env.emplace_back("RUSTUP_TOOLCHAIN", "nightly");
  } else {
    c.program = "cargo";
    // `+nightly` is understood by rustup's cargo proxy and must stay the first argument, ahead of
    // whatever the caller appends.
    c.args.push_back("+nightly");
  }
  if (auto home = find_rustup_home(env)) c.env.emplace_back("RUSTUP_HOME", text::from_utf8_lossy(home->native()));
  return c;
}

}  // namespace tamrow::rust_indexer
