#pragma once
// Installing a verified release: the programs (`tamrow`, `tamrow-daemon`)
// into every installed copy, the worker trees beside the running program,
// and the release's own manifest.json last. One function does it for
// `tamrow update apply` and for the daemon's automatic updates, under one
// lock, so two installers never interleave.
//
// The install is all or nothing. The archive is read once, every file it
// contributes is staged in a private directory inside the install
// directory and synced; only when the whole archive has been read, and its
// manifest.json names the announced version, are files swapped in. A
// failure while swapping puts back everything swapped in this call (the
// programs from their ".bak" copies, worker files from the copies kept in
// the staging directory) before it is reported, so an installation never
// ends with a new `tamrow` beside an old `tamrow-daemon`, nor with worker
// files that its manifest does not describe.

#include "base/files.hpp"
#include "daemon/update/error.hpp"
#include "daemon/update/version.hpp"
#include "paths/components.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::update {

inline constexpr std::array<std::string_view, 2> kProgramNames = {"tamrow", "tamrow-daemon"};

// One installed copy of a program that an install replaces.
struct BinaryTarget {
  std::string name;  // "tamrow" or "tamrow-daemon"
  fs::Path path;
  friend bool operator==(const BinaryTarget&, const BinaryTarget&) = default;
};

// Where installed copies of the programs are looked for, in order: the
// running program's directory (when `exe` has a parent), every entry of
// PATH split at ":" (an empty entry stays empty), then $HOME/.local/bin.
// Nothing is removed as a duplicate here; the doctor lists the same places.
std::vector<fs::Path> candidate_binary_dirs(const std::optional<fs::Path>& exe);

// A copy that will not be replaced, and why.
struct SkippedCopy {
  fs::Path path;
  std::string reason;  // "relative PATH entry", "not an ELF executable"
};

struct TargetPlan {
  std::vector<BinaryTarget> targets;
  std::vector<SkippedCopy> skipped;
};

// For each program name in order, every directory of `dirs` holding a
// regular file of that name (links followed) gives a target at the file's
// canonical path, once per file. Only absolute directories count (an empty
// or relative PATH entry names whatever directory a command runs in), and
// only ELF executables (a script that happens to share the name is not this
// program); both kinds are listed as skipped. A name found nowhere gets one
// target in `install_dir`.
TargetPlan collect_binary_targets(const std::vector<fs::Path>& dirs, const fs::Path& install_dir);

// The worker trees a manifest describes: the first component of the path of
// each python_crate component (paths::worker_tree_of_path), when it is a
// plain name (not "/", "." or "..", which the command line's listing of
// worker trees keeps) and valid UTF-8; sorted, without repeats.
std::vector<std::string> worker_tree_names(const paths::Manifest& manifest);

// One worker-tree file of the release, in archive order.
struct InstalledFile {
  std::string tree;
  fs::Path path;         // install directory / path from the tree component on
  bool changed = false;  // false when the file already held these bytes
};

struct ApplyRequest {
  std::string_view tarball;  // verified bytes (download_and_verify)
  SemVer version;            // the version the release manifest announced
  SemVer running;            // the version being replaced
  fs::Path install_dir;      // the running program's directory
  std::vector<BinaryTarget> targets;
  // The manifest.json of the installation being replaced, when it has one:
  // its trees are refreshed as well as the release's.
  std::optional<paths::Manifest> installed_manifest;
};

struct ApplyReport {
  std::vector<BinaryTarget> replaced;  // in the order given; targets the tarball has no program for are left out
  std::vector<std::string> trees;      // from both manifests, sorted
  std::vector<InstalledFile> files;
  paths::Manifest release_manifest;    // now the installed manifest.json
};

// The lock every installer of `install_dir` holds while it installs, taken
// without waiting: Busy when another installer holds it.
UpdateResult<fs::FileLock> lock_installers(const fs::Path& install_dir);

// Installs the release in `request` under the installers' lock:
//  - the archive (gzip tar) is read once; only regular files count. A
//    program is a file whose last path component is "tamrow" or
//    "tamrow-daemon" (a name given twice is refused); the release manifest
//    is the one manifest.json at the top or one directory down; worker-tree
//    files are those with a tree name among their components (from the
//    first such component on), except under ".venv" or "__pycache__".
//    An entry with a ".." component or a name that is not UTF-8 is never
//    installed. Archive errors: TarExtract; no program: NoBinaryInTarball;
//    a manifest.json missing, unreadable, or naming another version than
//    the announced one (or one not newer than the running one):
//    ReleaseMismatch. Nothing is changed by any of these.
//  - each target gets the program of its name through a fresh
//    ".tamrow-update-XXXXXX.tmp" beside it (synced, mode 0755), the old
//    file kept as "<target>.bak"; worker-tree files keep their executable
//    bit (0755 or 0644) and are renamed in from the staging directory,
//    never through a symbolic link in the install directory; files with
//    the same bytes are left alone; then manifest.json is replaced
//    atomically.
//  - any failure while swapping undoes the swaps of this call and reports
//    Install naming the file that failed.
UpdateResult<ApplyReport> apply_release(const ApplyRequest& request);

// A verified release installed for the program at `exe`, as every
// installer of this system does it: the copies of the programs found from
// its directory, PATH and ~/.local/bin (collect_binary_targets), the worker
// trees of its installed manifest.json and of the release, all through
// apply_release under the installers' lock.
struct InstalledRelease {
  TargetPlan plan;
  ApplyReport report;
};
UpdateResult<InstalledRelease> install_for_program(const fs::Path& exe, std::string_view tarball,
                                                   const SemVer& version, const SemVer& running);

}  // namespace tamrow::update
