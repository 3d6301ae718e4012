/*
 * Picks the language of a numerics script from its path, runs the script with that language's
 * program, and turns the exit status and an optional pinned hash into a status and an output hash.
 * A caller first gets the language from detect_runner_language and may fill the runner's
 * expected_hash from read_expected_hash; run_numerics_script takes both as given and looks up
 * neither. The pin is compared with the hash a verified run would have, so it can be checked
 * before the status is settled.
 */
#include "verifier-api/numerics.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

namespace tamrow::verifier {

namespace stdfs = std::filesystem;

// The name goes into the output hash in the place of the entry, so changing one invalidates the
// hashes pinned for that language.
std::string_view runner_name(RunnerLanguage language) {
  switch (language) {
    case RunnerLanguage::Python: return "python";
    case RunnerLanguage::Rust: return "rust";
    case RunnerLanguage::Julia: return "julia";
    case RunnerLanguage::Wolfram: return "wolfram";
  }
  return "python";
}

namespace {

// The last component of the path as written ("" after a trailing slash).
std::string_view last_component(std::string_view script) {
  const auto slash = script.rfind('/');
  return slash == std::string_view::npos ? script : script.substr(slash + 1);
}

}  // namespace

// The directory test comes first, so a directory called x.py is still Rust. Extensions are matched
// by case: a.PY has no runner.
std::optional<RunnerLanguage> detect_runner_language(const stdfs::path& root, std::string_view script) {
  if (fs::is_dir(root / stdfs::path(std::string(script)))) return RunnerLanguage::Rust;
  const std::string_view name = last_component(script);
  if (name == "Cargo.toml") return RunnerLanguage::Rust;
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".py" alone has no language.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  if (ext == "py") return RunnerLanguage::Python;
  if (ext == "jl") return RunnerLanguage::Julia;
  if (ext == "wl" || ext == "wls") return RunnerLanguage::Wolfram;
  return std::nullopt;
}

std::string describe_registered_runners() {
  return "python (.py), rust (a directory or Cargo.toml path), julia (.jl), wolfram (.wl or .wls)";
}

NumericsRunner default_numerics_runner() { return NumericsRunner{}; }

std::string numerics_hashed_text(std::string_view stdout_text) { return std::string(text::trim(stdout_text)); }

VResult<NumericsRun> run_numerics_script(const NumericsRunner& runner, const stdfs::path& root,
                                         std::string_view script, RunnerLanguage language,
                                         const VerifierSettings& settings) {
  const stdfs::path path = root / stdfs::path(std::string(script));
  if (!fs::stat_of(path)) return tl::unexpected(verifier_error(VerifierErrorKind::ArtefactNotFound, fs::display(path)));

  std::vector<std::string> argv;
  switch (language) {
    case RunnerLanguage::Python: argv = {runner.python_program, "run", "--script", path.string()}; break;
    // Only a directory needs Cargo.toml added; any other path is taken to be the manifest itself.
    // The closing "--" ends cargo's own options.
    case RunnerLanguage::Rust: {
      const stdfs::path manifest = fs::is_dir(path) ? path / "Cargo.toml" : path;
      argv = {runner.rust_program, "run", "--quiet", "--manifest-path", manifest.string(), "--"};
      break;
    }
    case RunnerLanguage::Julia: argv = {runner.julia_program, "--project=" + fs::display(root), path.string()}; break;
    case RunnerLanguage::Wolfram: argv = {runner.wolfram_program, "-file", path.string()}; break;
  }

  auto ran = run_tool_raw(argv, settings);
  // Only a missing program leads to the second try; any other failure to start stands. If the
  // interpreter cannot start either, its error replaces the first one.
  if (!ran && language == RunnerLanguage::Python && ran.error().kind == proc::RunFailure::NotFound)
    ran = run_tool_raw({resolve_python(), path.string()}, settings);
  if (!ran) return tl::unexpected(verifier_error(VerifierErrorKind::Io, ran.error().message()));

  const std::string name(runner_name(language));
  const std::string hashed = numerics_hashed_text(ran->out);
  // The status is part of what is hashed, so the pin is compared with the hash this output would
  // have as Verified. A script that prints the right text but exits with 1 matches the pin and
  // still fails.
  const std::string reference = compute_output_hash("numerics", script, name, VerificationStatus::Verified, hashed);
  const bool pinned_ok = !runner.expected_hash || *runner.expected_hash == reference;

  NumericsRun run;
  run.status = ran->exited_zero && pinned_ok ? VerificationStatus::Verified : VerificationStatus::Failed;
  // Hashed again with the final status: equal to the reference when the run is verified, different
  // when it failed.
  run.output_hash = compute_output_hash("numerics", script, name, run.status, hashed);
  run.stdout_text = std::move(ran->out);
  run.stderr_text = std::move(ran->err);
  run.runtime_ms = ran->runtime_ms;
  run.stop_note = std::move(ran->stop_note);
  return run;
}

// Works in two passes, first on the path as text and then on the file system, because a path
// without ".." can still leave the root through a link.
bool script_inside_root(const stdfs::path& root, std::string_view script) {
  const stdfs::path rel{std::string(script)};
  if (rel.is_absolute()) return false;
  // The depth may never fall below zero on the way: "a/../b" goes 1, 0, 1 and passes, while
  // "a/../../root/b" goes 1, 0, -1 and is refused, even if it would come back in.
  int depth = 0;
  for (const auto& part : rel) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  // Links on the way are resolved; whatever exists must stay below the root.
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so a missing script can be
  // judged too. An error counts as outside.
  const stdfs::path real_root = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  const stdfs::path real = stdfs::weakly_canonical(root / rel, ec);
  if (ec) return false;
  // Compared by component, not as strings, or /srv/rootx would pass as being below /srv/root.
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

std::optional<std::string> read_expected_hash(const stdfs::path& root, std::string_view script, std::size_t max_bytes) {
  const std::string name = std::string(script) + ".assert";
  if (!script_inside_root(root, name)) return std::nullopt;
  const stdfs::path path = root / stdfs::path(name);
  auto st = fs::stat_of(path);
  // The size is tested before reading, so a large file is not loaded, and again on the content, as
  // the file may have grown in between.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > max_bytes) return std::nullopt;
  auto content = fs::read_file(path);
  if (!content || content->size() > max_bytes || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::string(text::trim(*content));
}

}  // namespace tamrow::verifier
