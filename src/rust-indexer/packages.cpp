/*
 * Asks cargo for the workspace's metadata and reduces the answer to the packages to be indexed.
 * The run is built with a time limit, an output cap and an optional cancel flag, and its standard
 * output goes to the reader only after a successful exit. The reader finds the JSON line, decodes
 * it into the small structs below and makes two passes: one over the members to collect their
 * dependency names, one over all packages to choose the rows.
 */
#include "rust-indexer/packages.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

namespace tamrow::rust_indexer {

namespace {

struct MetaTarget {
  // One target can carry several kinds, such as both cdylib and rlib.
  std::vector<std::string> kind;
};
struct MetaDependency {
  std::string name;
};
struct MetaPackage {
  std::string id, name, version, manifest_path;
  std::optional<std::string> source;  // none for a local package
  std::vector<MetaDependency> dependencies;
  std::vector<MetaTarget> targets;
};
// Members are given by package id, not by name, so they are matched against MetaPackage::id.
struct MetaDocument {
  std::vector<MetaPackage> packages;
  std::vector<std::string> workspace_members;
};

const json::Record<MetaTarget>& json_record(json::Tag<MetaTarget>) {
  static const auto r = json::Record<MetaTarget>("Target").field("kind", &MetaTarget::kind);
  return r;
}
const json::Record<MetaDependency>& json_record(json::Tag<MetaDependency>) {
  static const auto r = json::Record<MetaDependency>("Dependency").field("name", &MetaDependency::name);
  return r;
}
const json::Record<MetaPackage>& json_record(json::Tag<MetaPackage>) {
  // Only `source` and `dependencies` may be missing; `source` must be allowed to, since its
  // absence is what marks a local package.
  static const auto r = json::Record<MetaPackage>("Package")
                            .field("id", &MetaPackage::id)
                            .field("name", &MetaPackage::name)
                            .field("version", &MetaPackage::version)
                            .field("manifest_path", &MetaPackage::manifest_path)
                            .field("source", &MetaPackage::source, json::MayBeAbsent)
                            .field("dependencies", &MetaPackage::dependencies, json::MayBeAbsent)
                            .field("targets", &MetaPackage::targets);
  return r;
}
const json::Record<MetaDocument>& json_record(json::Tag<MetaDocument>) {
  static const auto r = json::Record<MetaDocument>("Metadata")
                            .field("packages", &MetaDocument::packages)
                            .field("workspace_members", &MetaDocument::workspace_members);
  return r;
}

bool is_lib_kind(std::string_view k) {
  return k == "lib" || k == "rlib" || k == "dylib" || k == "cdylib" || k == "staticlib" || k == "proc-macro";
}

}  // namespace

IxResult<std::vector<WorkspacePackage>> read_workspace_packages(std::string_view out, const PackageSelection& selection) {
  std::optional<std::string_view> line;
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    // On a last line without a newline nl is npos, and substr then takes the whole rest.
    std::string_view l = out.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l.front() == '{') {
      line = l;
      break;
    }
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  if (!line) return ix_fail(IndexerError::metadata("no JSON document on standard output"));
  auto doc = json::from_text<MetaDocument>(*line);
  if (!doc) return ix_fail(IndexerError::metadata(doc.error().message()));
  const std::set<std::string> members(doc->workspace_members.begin(), doc->workspace_members.end());
  std::set<std::string> direct_names;
  std::set<std::string> found_members;
  for (const auto& p : doc->packages) {
    // Names are gathered from the members in a pass of their own, because a dependency may be
    // listed before the member that names it.
    if (members.count(p.id) == 0) continue;
    found_members.insert(p.id);
    if (selection.include_direct_deps)
      for (const auto& d : p.dependencies) direct_names.insert(d.name);
  }
  // A member id without a package is an error rather than a silent gap, so a partial document
  // cannot pass for a smaller workspace.
  for (const auto& id : doc->workspace_members)
    if (found_members.count(id) == 0)
      return ix_fail(IndexerError::metadata(fmt::format("workspace member `{}` has no package in the metadata", id)));

  std::vector<WorkspacePackage> rows;
  for (auto& p : doc->packages) {
    const bool member = members.count(p.id) != 0;
    bool path_dep = false;
    if (!member) {
      const bool named = selection.include_direct_deps && direct_names.count(p.name) != 0;
      // A local package with its manifest on disk is decided by include_path_deps alone, even when
      // a member names it. The others, from a registry or git or with their manifest gone, need a
      // member to name them.
      if (!p.source && fs::path_exists(fs::Path(p.manifest_path))) {
        if (!selection.include_path_deps) continue;
        path_dep = true;
      } else if (!named) {
        continue;
      }
    }
    bool has_lib = false;
    for (const auto& t : p.targets)
      for (const auto& k : t.kind) has_lib = has_lib || is_lib_kind(k);
    // The strings are moved out of the document, so nothing may read this package's name, version
    // or manifest path afterwards.
    rows.push_back(WorkspacePackage{std::move(p.name), std::move(p.version), std::move(p.manifest_path), member,
                                    path_dep, has_lib});
  }
  return rows;
}

IxResult<std::vector<WorkspacePackage>> discover_workspace_packages(const std::filesystem::path& manifest,
                                                                     const ToolchainEnv& env,
                                                                     const PackageSelection& selection,
                                                                     const std::atomic<bool>* cancel) {
  proc::RunOptions o;
  // The cargo that rustup reports comes first, then the one set in the environment, and last plain
  // `cargo`.
  if (auto path = run_rustup(env, {"which", "cargo"}))
    o.argv.push_back(*path);
  else
    o.argv.push_back(env.cargo.value_or("cargo"));
  for (const char* a : {"metadata", "--format-version", "1", "--manifest-path"}) o.argv.emplace_back(a);
  o.argv.push_back(manifest.native());
  // The child is given the same rustup home that was found here, so it does not have to work it
  // out for itself.
  if (auto home = find_rustup_home(env)) o.env_set.emplace_back("RUSTUP_HOME", text::from_utf8_lossy(home->native()));
  if (env.child_dir) o.cwd = *env.child_dir;
  o.timeout = env.limits.metadata;
  // Cargo runs build scripts of its own while resolving; the group goes
  // with it, and its output never reaches this process's terminal.
  o.own_process_group = true;
  o.max_output = kToolchainOutputCap;
  o.cancel = cancel;
  auto r = proc::run(o);
  if (!r) return ix_fail(IndexerError::metadata(r.error().message()));
  // The time limit, cancellation and the output cap are tested before the exit status, so a run
  // killed for one of them reports that reason and not its leftover stderr.
  if (r->timed_out)
    return ix_fail(IndexerError::metadata(fmt::format(
        "`cargo metadata` did not finish within {} s",
        std::chrono::duration_cast<std::chrono::seconds>(env.limits.metadata).count())));
  if (r->cancelled) return ix_fail(IndexerError::metadata("`cargo metadata` was cancelled"));
  if (r->output_capped)
    return ix_fail(IndexerError::metadata(fmt::format("`cargo metadata` printed more than {} bytes", kToolchainOutputCap)));
  // The whole of stderr becomes the message here, since cargo often spreads one error over several
  // lines.
  if (!r->success()) return ix_fail(IndexerError::metadata(text::from_utf8_lossy(r->err)));
  return read_workspace_packages(r->out, selection);
}

}  // namespace tamrow::rust_indexer
