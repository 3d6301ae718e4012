/*
 * Runs cargo's rustdoc for workspace packages and collects the paths of the JSON documents it
 * writes. A package's run goes from its options through the child process to a check that the
 * expected file exists, so the options and the path lookup must be given the same target
 * directory. For many packages, worker threads draw from a shared counter, each filling its own
 * package's slot, and the slots are read only after all workers are joined.
 */
#include "rust-indexer/rustdoc_run.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "rust-indexer/walk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace tamrow::rust_indexer {

namespace fsys = std::filesystem;

proc::RunOptions rustdoc_run_options(const WorkspacePackage& pkg, const fsys::path& target_dir,
                                     const ToolchainEnv& env, const std::atomic<bool>* cancel) {
  const ChildCommand cargo = nightly_cargo_command(env);
  proc::RunOptions o;
  o.argv.push_back(cargo.program);
  // These go before the subcommand because cargo accepts a `+toolchain` selector only as its first
  // argument.
  o.argv.insert(o.argv.end(), cargo.args.begin(), cargo.args.end());
  for (const char* a : {"rustdoc", "--manifest-path"}) o.argv.emplace_back(a);
  o.argv.push_back(pkg.manifest_path);
  o.argv.emplace_back("-p");
  o.argv.push_back(pkg.name);
  // What follows the bare `--` goes to rustdoc itself, whose JSON output needs `-Z
  // unstable-options`.
  for (const char* a : {"--lib", "--", "-Z", "unstable-options", "--output-format", "json", "--document-private-items"})
    o.argv.emplace_back(a);
  o.env_set = cargo.env;
  o.env_set.emplace_back("CARGO_TARGET_DIR", fs::display(target_dir));
  if (env.child_dir) o.cwd = *env.child_dir;
  o.timeout = env.limits.rustdoc;
  o.own_process_group = true;
  o.max_output = kToolchainOutputCap;
  o.cancel = cancel;
  return o;
}

fsys::path rustdoc_json_path(const fsys::path& target_dir, std::string_view package) {
  return target_dir / "doc" / (crate_ident(package) + ".json");
}

IxResult<std::optional<fsys::path>> build_rustdoc_json(const WorkspacePackage& pkg, const fsys::path& target_dir,
                                                       const ToolchainEnv& env, const std::atomic<bool>* cancel) {
  auto r = proc::run(rustdoc_run_options(pkg, target_dir, env, cancel));
  if (!r) {
    const int err = r.error().error.sys_errno();
    return ix_fail(IndexerError::io(pkg.manifest_path, err != 0 ? std::strerror(err) : r.error().message(), err));
  }
  // The three forced endings are tested before success(), so the error names what ended the run
  // instead of quoting its standard error.
  if (r->timed_out)
    return ix_fail(IndexerError::rustdoc(
        pkg.name, -1,
        fmt::format("did not finish within {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(env.limits.rustdoc).count())));
  if (r->cancelled) return ix_fail(IndexerError::rustdoc(pkg.name, -1, "cancelled"));
  if (r->output_capped)
    return ix_fail(IndexerError::rustdoc(pkg.name, -1, fmt::format("printed more than {} bytes", kToolchainOutputCap)));
  if (!r->success())
    return ix_fail(IndexerError::rustdoc(pkg.name, r->exit_code.value_or(-1), text::from_utf8_lossy(r->err)));
  fsys::path json = rustdoc_json_path(target_dir, pkg.name);
  if (!fs::path_exists(json)) return std::optional<fsys::path>();
  return std::optional<fsys::path>(std::move(json));
}

IxResult<std::vector<RustdocArtifact>> build_rustdoc_artifacts(const std::vector<WorkspacePackage>& packages,
                                                               const fsys::path& target_dir, const ToolchainEnv& env,
                                                               std::size_t threads, const std::atomic<bool>* cancel) {
  // One slot per package, never resized while workers run: each index goes to one worker, so slots
  // need no lock, and package order survives whichever run ends first.
  std::vector<std::optional<fsys::path>> documents(packages.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex error_mutex;
  std::optional<IndexerError> first_error;

  auto work = [&] {
    while (!stop.load() && !(cancel != nullptr && cancel->load())) {
      const std::size_t i = next.fetch_add(1);
      if (i >= packages.size()) return;
      const WorkspacePackage& pkg = packages[i];
      if (!pkg.has_lib) continue;
      auto doc = build_rustdoc_json(pkg, target_dir, env, cancel);
      if (!doc) {
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::move(doc.error());
        stop.store(true);
        return;
      }
      documents[i] = std::move(*doc);
    }
  };
  // With 3 packages, 8 threads become 3 and 0 become 1. The inner max keeps the upper bound at 1
  // for an empty list, since clamp requires low <= high.
  const std::size_t n = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(packages.size(), 1));
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread is a worker too: n = 3 starts two threads.
  for (std::size_t t = 1; t < n; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  // A run ended by the cancel flag has already recorded an error naming its package; the check
  // below catches a cancel noticed between runs.
  if (first_error) return ix_fail(std::move(*first_error));
  if (cancel != nullptr && cancel->load()) return ix_fail(IndexerError::rustdoc("", -1, "cancelled"));
  std::vector<RustdocArtifact> out;
  for (std::size_t i = 0; i < packages.size(); ++i)
    if (documents[i]) out.push_back(RustdocArtifact{packages[i], std::move(*documents[i])});
  return out;
}

}  // namespace tamrow::rust_indexer
