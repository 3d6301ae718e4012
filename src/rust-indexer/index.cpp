/*
 * Drives one indexing run from a workspace directory to a filled code store. The run takes the
 * workspace lock, settles whether it starts afresh or resumes, discovers the packages, and then
 * carries each one through rustdoc, parsing, the walk and the write before the next begins. A
 * package that fails at one of those steps is counted and passed over, while trouble with the
 * lock, the store, discovery or linking ends the run at once. Linking comes last because a name
 * used in one package may be declared in another.
 */
#include "rust-indexer/index.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "rust-indexer/packages.hpp"
#include "rust-indexer/parse.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/rustdoc_run.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"
#include "rust-indexer/writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>

namespace tamrow::rust_indexer {

namespace fsys = std::filesystem;

namespace {

std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// Whole seconds print as seconds and anything finer as milliseconds: 90000 gives "90 s", 1500
// gives "1500 ms".
std::string describe_limit(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{} ms", ms.count());
}

// The last line of a text, as Rust's `lines()` splits it.
std::optional<std::string> last_line(std::string_view s) {
  // Empty input has no last line, which lets the caller print a placeholder. Only one trailing
  // newline is dropped, so "a\nb\n" gives "b" while "a\n\n" gives an empty string.
  if (s.empty()) return std::nullopt;
  if (s.back() == '\n') s.remove_suffix(1);
  const std::size_t nl = s.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? s : s.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Width is counted in characters rather than bytes so that names outside ASCII still line up; a
// name already at or over the width comes back whole, not cut.
std::string pad_right(const std::string& s, std::size_t width) {
  const std::size_t n = text::count_chars(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// The outcome of one package's documentation run.
struct RustdocOutcome {
  bool ok = false;
  std::string fail_text;  // the text after "[FAIL] name — "
};

RustdocOutcome run_rustdoc(const WorkspacePackage& pkg, const fsys::path& target_dir, const ToolchainEnv& env) {
  auto r = proc::run(rustdoc_run_options(pkg, target_dir, env));
  if (!r) {
    // A failed start may carry no errno, and strerror(0) would read like success, so zero falls
    // back to the error's own message.
    const int err = r.error().error.sys_errno();
    const auto e = IndexerError::io(pkg.manifest_path, err != 0 ? std::strerror(err) : r.error().message(), err);
    return {false, e.text()};
  }
  // Tested before the exit status, since a run stopped at its limit would otherwise be reported by
  // whatever it last printed to stderr.
  if (r->timed_out)
    return {false, fmt::format("rustdoc did not finish within {}; raise {} to allow longer runs",
                               describe_limit(env.limits.rustdoc), kRustdocTimeoutSetting)};
  if (!r->success()) {
    const std::string err = text::from_utf8_lossy(r->err);
    // The cause is judged by wording alone: either word anywhere in stderr selects the install
    // hint, and other failures show just the last stderr line.
    if (err.find("nightly") != std::string::npos || err.find("toolchain") != std::string::npos)
      return {false, "rustdoc JSON requires nightly; install via: rustup toolchain install nightly"};
    return {false, fmt::format("rustdoc: {}", last_line(err).value_or("(no stderr)"))};
  }
  return {true, {}};
}

}  // namespace

Res<fsys::path> resolve_workspace_root(const std::optional<fsys::path>& given) {
  fsys::path start;
  if (!given) {
    std::error_code ec;
    start = fsys::current_path(ec);
    if (ec) return tl::unexpected(Error(ec.message(), ec.value()).context("cannot determine current directory"));
  } else {
    std::error_code ec;
    // The error code overload keeps a missing path from throwing; it counts as no regular file,
    // and the climb starts from the path itself.
    if (fsys::is_regular_file(*given, ec)) {
      if (*given == given->parent_path()) return tl::unexpected(Error("manifest path has no parent"));
      // A bare `Cargo.toml` leaves an empty start, so the first probe is `Cargo.toml` in the
      // current directory and the returned root is the empty path.
      start = given->parent_path();
    } else {
      start = *given;
    }
  }
  fsys::path dir = start;
  while (true) {
    if (fs::path_exists(dir / "Cargo.toml")) return dir;
    fsys::path parent = dir.parent_path();
    // The climb ends where the parent no longer changes: `/` is its own parent, and a relative
    // `a/b` goes through `a` to the empty path, which is still probed before the loop stops.
    if (parent == dir || dir.empty()) break;
    dir = std::move(parent);
  }
  return tl::unexpected(IndexerError::workspace_root_not_found(fs::display(start)).to_error());
}

Res<ToolchainEnv> toolchain_env_from_process() {
  ToolchainEnv env = ToolchainEnv::from_process();
  const std::string name(kRustdocTimeoutSetting);
  // An unset or empty variable leaves the default limit in place.
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') {
    std::uint64_t secs = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, secs);
    // from_chars accepts no sign or leading space for an unsigned value, and comparing p with end
    // rejects trailing text such as `90s`. The upper bound of ten million seconds is 10^10 ms, far
    // inside what a millisecond count holds.
    if (ec != std::errc() || p != end || secs == 0 || secs > 10'000'000)
      return tl::unexpected(Error(fmt::format("{} must be a whole number of seconds above 0, not `{}`", name, v)));
    env.limits.rustdoc = std::chrono::seconds(secs);
  }
  return env;
}

Res<IndexSummary> run_index(const fsys::path& root, const IndexOptions& options, const IndexOutput& out) {
  auto progress = [&out](std::string text) { out.progress(text); };

  const fsys::path manifest = root / "Cargo.toml";
  if (!fs::path_exists(manifest)) return tl::unexpected(Error(fmt::format("no Cargo.toml at {}", fs::display(manifest))));

  const CodeStorePaths paths = code_store_paths(options.data_root, root);
  if (auto made = fs::create_private_dirs(paths.dir); !made)
    return tl::unexpected(Error(made.error()).context(fmt::format("failed to create store directory {}", fs::display(paths.dir))));

  // One run per workspace: two runs interleaving would write under two
  // workspace ids with one sidecar.
  auto lock = fs::try_lock_exclusive(paths.lock);
  // An error means the lock could not be attempted; an empty optional means another run holds it.
  // Reading, removing and writing the store all come after both checks.
  if (!lock) return tl::unexpected(Error(lock.error()).context(fmt::format("failed to lock {}", fs::display(paths.lock))));
  if (!lock->has_value())
    return tl::unexpected(Error(fmt::format(
        "another `tamrow rust index` run is indexing this workspace (it holds {}); wait for it to finish",
        fs::display(paths.lock))));

  // Removal has to happen under the lock and before `resuming` is computed: with the store gone, a
  // forced run takes the fresh path below and gets a new workspace id.
  if (options.force) {
    if (fs::path_exists(paths.store)) progress(fmt::format("--force: removing existing store at {}\n", fs::display(paths.store)));
    if (auto removed = remove_owned_store_files(paths); !removed) return tl::unexpected(removed.error());
  }
  const bool resuming = fs::path_exists(paths.store);

  progress(fmt::format("{} workspace: {}\n", resuming ? "resuming" : "indexing", fs::display(root)));
  progress(fmt::format("store: {}\n", fs::display(paths.store)));

  auto packages = discover_workspace_packages(manifest, options.toolchain);
  if (!packages)
    return tl::unexpected(packages.error().to_error().context(
        fmt::format("failed to discover packages in {}; is this a valid Cargo workspace?", fs::display(manifest))));
  progress(fmt::format("discovered {} packages\n", packages->size()));

  ids::Ulid workspace_id;
  // A resumed run must keep the id from the sidecar, because the crates already stored are listed
  // under it and the linker searches by it.
  if (resuming) {
    auto id = read_workspace_id_sidecar(paths.sidecar);
    if (!id) return tl::unexpected(id.error().to_error());
    workspace_id = *id;
  } else {
    // The sidecar goes in before the store exists, so a store file never
    // lacks its sidecar and a first run stopped part way can be resumed.
    workspace_id = ids::Ulid::generate();
    if (auto w = write_workspace_id_sidecar(paths.sidecar, workspace_id); !w) return tl::unexpected(w.error().to_error());
  }
  // The store is opened twice: `writer` takes the package writes, while `graph` serves the crate
  // listing and the linker.
  auto graph = create_or_open_graph(paths.store);
  if (!graph)
    return tl::unexpected(Error(graph.error()).context(fmt::format("failed to create store at {}", fs::display(paths.store))));
  auto writer = PackageWriter::open(paths.store);
  if (!writer)
    return tl::unexpected(Error(writer.error()).context(fmt::format("failed to create store at {}", fs::display(paths.store))));
  // One creator id covers the whole run, packages and link edges alike; a resumed run gets a new
  // one although the workspace id stays.
  const ids::Ulid creator_id = ids::Ulid::generate();
  const std::string root_text = fs::display(root);
  const fsys::path target_dir = root / "target";

  // Keyed by name and version, so a package whose version changed since the last run is indexed
  // again.
  std::set<std::pair<std::string, std::string>> done;
  if (resuming) {
    auto crates = list_crates(**graph, workspace_id);
    if (!crates) return tl::unexpected(crates.error().to_error());
    for (const auto& c : *crates) done.emplace(c.name, c.version);
    // Guards the unsigned subtraction: with 5 packages now and 7 crates stored, the count is 0
    // instead of wrapping. It still includes packages that will be skipped for having no lib
    // target.
    const std::uint64_t remaining = packages->size() > done.size() ? packages->size() - done.size() : 0;
    progress(fmt::format("resume: {} crate{} already indexed; {} candidate{} remaining\n", done.size(),
                         plural(done.size()), remaining, plural(remaining)));
  }

  IndexSummary s;
  for (const auto& pkg : *packages) {
    if (!done.empty() && done.count({pkg.name, pkg.version}) != 0) {
      progress(fmt::format("  [done] {} (already indexed)\n", pkg.name));
      ++s.already_done;
      continue;
    }
    if (!pkg.has_lib) {
      progress(fmt::format("  [skip] {} (no lib target)\n", pkg.name));
      ++s.skipped;
      continue;
    }
    const RustdocOutcome doc_run = run_rustdoc(pkg, target_dir, options.toolchain);
    if (!doc_run.ok) {
      progress(fmt::format("  [FAIL] {} \u2014 {}\n", pkg.name, doc_run.fail_text));
      ++s.failed;
      continue;
    }
    const fsys::path json_path = rustdoc_json_path(target_dir, pkg.name);
    // A zero exit is not taken as proof of a document; a missing file counts as skipped rather
    // than failed.
    if (!fs::path_exists(json_path)) {
      progress(fmt::format("  [skip] {} (rustdoc exited 0 with no output)\n", pkg.name));
      ++s.skipped;
      continue;
    }
    // Optional so that the parsed crate can be dropped before the write, once the walk has
    // produced its own output.
    std::optional<rustdoc::Crate> crate;
    {
      auto bytes = fs::read_file(json_path);
      if (!bytes) {
        const int err = bytes.error().sys_errno();
        const auto e = IndexerError::io(fs::display(json_path), err != 0 ? std::strerror(err) : bytes.error().message(), err);
        progress(fmt::format("  [FAIL] {} \u2014 parse: {}\n", pkg.name, e.text()));
        ++s.failed;
        continue;
      }
      auto parsed = read_rustdoc_document(pkg.name, *bytes);
      if (!parsed) {
        progress(fmt::format("  [FAIL] {} \u2014 parse: {}\n", pkg.name, parsed.error().text()));
        ++s.failed;
        continue;
      }
      crate = std::move(*parsed);
    }  // the document's bytes are released before the walk
    const PackageFacts facts{pkg.name, pkg.version, pkg.manifest_path, root_text, pkg.is_workspace_member,
                             pkg.is_path_dep};
    const WalkOutput walked = walk_crate(*crate, facts, workspace_id, creator_id);
    crate.reset();
    // Warnings are only printed; a package that raises them still counts as indexed if the write
    // succeeds.
    auto written = writer->write(walked, [&](std::string_view warning) {
      progress(fmt::format("  [WARN] {} \u2014 {}\n", pkg.name, warning));
    });
    if (!written) {
      progress(fmt::format("  [FAIL] {} \u2014 write: {}\n", pkg.name, written.error().message()));
      ++s.failed;
      continue;
    }
    progress(fmt::format("  [ok]  {} nodes={:>5} edges={:>5}\n", pad_right(pkg.name, 40), written->nodes, written->edges));
    ++s.indexed;
    s.nodes += written->nodes;
    s.edges += written->edges;
  }

  // Runs even when packages failed or were all done already, so declarations are matched against
  // everything stored under this workspace id.
  auto linked = link_declarations(**graph, workspace_id, creator_id);
  if (!linked) return tl::unexpected(linked.error().to_error());
  s.link = *linked;
  progress(fmt::format("  [link] same_decl edges: linked={} ambiguous={} unresolved={}\n", s.link.linked,
                       s.link.ambiguous, s.link.unresolved));

  out.summary(fmt::format("indexed: {}  skipped: {}  failed: {}  already-done: {}  nodes: {}  edges: {}\n", s.indexed,
                          s.skipped, s.failed, s.already_done, s.nodes, s.edges));
  // The error comes only after linking and the summary, so packages already written stay in the
  // store and a later run can resume from them.
  if (s.failed > 0) return tl::unexpected(Error(fmt::format("{} package(s) failed to index", s.failed)));
  return s;
}

}  // namespace tamrow::rust_indexer
