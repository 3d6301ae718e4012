#pragma once
// Files: whole-file reads, crash-safe replacement of a file, advisory locks
// and a sorted directory walk. Every failure keeps the errno it came from
// (Error::sys_errno) so callers can tell "missing" from "not allowed".

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::fs {

using Path = std::filesystem::path;

// The whole content of a file, as bytes.
Res<std::string> read_file(const Path& path);

// How write_file_atomic names its temporary file. The temporary always sits
// in the target's directory so the final rename stays on one file system.
struct AtomicWriteOptions {
  // Permission bits the new file is created with (before the umask), so a
  // credentials file is never readable by others, not even for a moment.
  mode_t mode = 0644;
  // When the target already exists, give the new file exactly the target's
  // permission bits instead of `mode` (rewriting a user's own file).
  bool keep_existing_mode = false;
  // Empty: the temporary is "<file name>.tmp". Otherwise the target's
  // extension is replaced by this text, e.g. "jsonl.tmp" turns
  // "ocr/key.jsonl" into "ocr/key.jsonl.tmp".
  std::string tmp_extension{};
  // For files that two processes may write at once: a temporary named
  // "<unique_prefix><random>.tmp" that no other writer can pick. An empty
  // prefix means "." followed by the target's file name and ".".
  bool unique_tmp = false;
  std::string unique_prefix{};
};

// The temporary path write_file_atomic uses for `target` (for the fixed
// forms; a unique temporary gets a fresh random part on every call).
Path atomic_tmp_path(const Path& target, const AtomicWriteOptions& opts = {});

// Replaces `target` with `data` so that readers see either the old or the
// new file whole: write a temporary sibling created exclusively (never
// through a symlink), fsync it, rename it over the target, fsync the
// directory. On failure the target is untouched and the temporary removed,
// except when only the final directory fsync fails: the new file is then in
// place but its rename may not survive a power cut, and that is reported.
// A temporary left behind by an interrupted earlier write is replaced. A
// target that is a symlink is replaced by a regular file, not written through.
Status write_file_atomic(const Path& target, std::string_view data,
                         const AtomicWriteOptions& opts = {});

// Creates `path` and any missing parents (like `mkdir -p`); existing
// directories are fine, an existing non-directory is ENOTDIR/EEXIST.
Status create_dirs(const Path& path, mode_t mode = 0777);

// An advisory whole-file lock (flock). The lock belongs to the open file
// description, so two opens of one file in one process contend like two
// processes do. Released when the object goes away.
class FileLock {
 public:
  FileLock() = default;
  FileLock(int fd, Path path) : fd_(fd), path_(std::move(path)) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const Path& path() const { return path_; }
  void release();

 private:
  int fd_ = -1;
  Path path_;
};

// The result of a non-blocking attempt: a held lock, or nothing when another
// open file description (usually another process) holds it. I/O failures
// (cannot create the lock file, ...) are the error side.
using LockAttempt = std::optional<FileLock>;

// Opens (creating with `mode` when missing) and locks `path` exclusively
// without waiting.
Res<LockAttempt> try_lock_exclusive(const Path& path, mode_t mode = 0644);

// Same, but waits until the lock is free.
Res<FileLock> lock_exclusive(const Path& path, mode_t mode = 0644);

enum class EntryType { File, Directory, Symlink, Other };

struct WalkEntry {
  Path path;            // root / relative
  Path relative;        // relative to the walk's root
  EntryType type;       // the type after following a link when links are followed
  bool is_symlink = false;
  // A followed link to a directory already visited: listed, not entered.
  bool revisit = false;
  int depth = 1;        // 1 for the root's own children
};

struct WalkOptions {
  bool follow_symlinks = false;
  bool include_directories = true;  // list directories as well as files
};

// Every entry below `root`, depth first, each directory's entries sorted by
// their bytes, a directory listed before its contents. When links are
// followed, a directory is entered once at most, so link cycles end; a link
// that points nowhere is listed as a Symlink.
Res<std::vector<WalkEntry>> walk(const Path& root, const WalkOptions& opts = {});

}  // namespace tamrow::fs
