#pragma once
// Files: whole-file reads, crash-safe replacement of a file, advisory locks,
// an owned descriptor, status questions, a sorted directory listing and walk,
// and the one way a path is shown to people. Every failure keeps the errno
// it came from (Error::sys_errno) so callers can tell "missing" from "not
// allowed".

#include "base/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::fs {

using Path = std::filesystem::path;

// A path as text for messages and reports: its bytes as UTF-8, with any
// byte sequence that is not UTF-8 replaced by U+FFFD.
std::string display(const Path& path);

// An owned file descriptor, closed when the handle goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its close error unheard) and holds `fd`.
  void reset(int fd = -1);
  // Closes now and reports a failed close, which on some file systems is
  // where a failed write-back shows; `path` names the file in the message.
  Status close(const Path& path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the error names the path ("open {path}: ...").
Res<UniqueFd> open_fd(const Path& path, int flags, mode_t mode = 0);

// The status of `path`, following a final symbolic link (stat_of) or not
// (lstat_of). These names, unlike std::filesystem's, are not found by
// argument-dependent lookup on a path, so unqualified calls stay unambiguous. The error keeps errno: ENOENT, EACCES, ENOTDIR, ELOOP...
Res<struct stat> stat_of(const Path& path);
Res<struct stat> lstat_of(const Path& path);

// Whether something is there whose status can be read, following links:
// a dangling link is not there, a link to a file is.
bool path_exists(const Path& path);
// The same without following a final link: a dangling link is there.
bool link_exists(const Path& path);
// A directory / a regular file, following links.
bool is_dir(const Path& path);
bool is_file(const Path& path);

// The most a whole-file read takes unless its caller names another cap:
// far above any bibliography, configuration or entry, and the same as the
// PDF download cap, so a runaway input is stopped with a clear error long
// before memory runs out.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{256} << 20;

// The whole content of a file, as bytes. More than `max_bytes` is an error
// (sys_errno EFBIG) naming the path and the cap; a regular file over the cap
// is refused before any of it is read, and a source without end (a device,
// a pipe) is stopped as soon as it passes the cap.
Res<std::string> read_file(const Path& path, std::size_t max_bytes = kMaxWholeFileBytes);

// Everything an already open descriptor gives until its end (standard
// input, a pipe), capped as read_file; `name` names it in messages.
Res<std::string> read_stream(int fd, std::string_view name, std::size_t max_bytes = kMaxWholeFileBytes);

// Whether read_regular_file follows a final symbolic link.
enum class FinalLink {
  // The file must be a regular file of its own directory: for files other
  // people can drop into a directory the program walks.
  Refuse,
  // A link is followed, to a regular file only: for a path the user named
  // on the command line, where a link to their file is their choice.
  Follow,
};

// A file opened for reading that is known to be a regular file, with the
// status it had when opened.
struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens a file that must be a regular file, for reading: opening never
// waits (a FIFO or a device answers at once), and anything but a regular
// file is refused with an error whose cause says what was found ("a FIFO,
// not a regular file"), after a step that names the path, and which
// carries no system error number; a final symbolic link is refused unless
// `links` says Follow. Every reader of files found by a walk of the
// user's tree opens them through this, so that a FIFO named like a source
// never stops the program waiting for a writer.
Res<RegularFile> open_regular_file(const Path& path, FinalLink links = FinalLink::Refuse);

// The whole content of a file that must be a regular file, opened as
// open_regular_file opens it; the message names the path and what was
// found, not its content. For files other people can drop into a directory
// the program walks while holding a lock, for the files of a project's
// walks (with Follow, so a linked chapter is read), and for inputs that
// must be files (`/dev/zero` is refused, not read). Capped as read_file.
Res<std::string> read_regular_file(const Path& path, std::size_t max_bytes = kMaxWholeFileBytes,
                                   FinalLink links = FinalLink::Refuse);

// Whether a failure of open_regular_file or read_regular_file is its
// refusal of what the path is (a FIFO, a device, a link it does not
// follow) rather than a failure to read a file: a walk passes such an
// entry over and names it, where an unreadable file is an error.
bool refused_as_not_regular(const Error& e);
// "<shown> (a FIFO, not a regular file)": the line that names such an
// entry in a list of the sources left out.
std::string not_regular_note(std::string_view shown, const Error& e);

// How write_file_atomic creates the new file. Its temporary always sits in
// the target's directory, so the final rename stays on one file system.
struct AtomicWriteOptions {
  // Permission bits the new file is created with (before the umask), so a
  // credentials file is never readable by others, not even for a moment.
  // Group and others never get write permission, whatever this or the
  // umask says: nothing the program writes may be changed by another
  // account before the program reads it back.
  mode_t mode = 0644;
  // When the target already exists, give the new file exactly the target's
  // permission bits instead of `mode` (rewriting a user's own file, whose
  // modes are the user's choice).
  bool keep_existing_mode = false;
};

// A fresh temporary name for writing `target`: ".<file name>.<random>.tmp"
// beside it, different on every call, so neither a second writer nor a
// user's own "<file name>.tmp" is ever picked. A very long file name is cut
// so that the temporary's name still fits the file system's limit.
Path atomic_tmp_path(const Path& target);

// The file name a temporary of the atomic writers stands for: "state.json"
// for ".state.json.0123456789abcdef.tmp"; nothing for a name of any other
// form.
std::optional<std::string> atomic_tmp_target(std::string_view name);

// Removes the temporaries the atomic writers left in `dir` when a writer
// died before its rename: regular files (a link is never followed) named as
// atomic_tmp_path names them, standing for a file name that `whose` accepts
// (every name when it is empty), last modified before `before`. Call it
// holding the lock that every writer of those files takes, with `before` the
// moment the lock was taken: a temporary older than that belongs to no live
// writer. Nothing of another form is touched. Answers how many were removed;
// a missing `dir` has none.
Res<std::size_t> sweep_stale_temporaries(const Path& dir, std::chrono::system_clock::time_point before,
                                         const std::function<bool(std::string_view)>& whose = {});

// Replaces `target` with `data` so that readers see either the old or the
// new file whole: write a temporary sibling of a fresh name created
// exclusively (never through a symlink, never over anything already there),
// fsync it, rename it over the target, fsync the directory. The writer only
// ever removes its own temporary: on failure the target is untouched and
// that temporary removed, except when only the final directory fsync fails:
// the new file is then in place but its rename may not survive a power cut,
// and that is reported. A crash part way leaves at most an orphaned hidden
// temporary, never a damaged target. A target that is a symlink is replaced
// by a regular file, not written through.
Status write_file_atomic(const Path& target, std::string_view data,
                         const AtomicWriteOptions& opts = {});

// The same for content too long to hold whole: `produce` writes it in
// pieces through the function it is given (each piece written as it comes).
// A failure of `produce`, or of a write, leaves the target untouched.
using PieceWriter = std::function<Status(std::string_view)>;
Status write_file_atomic_streamed(const Path& target, const std::function<Status(const PieceWriter&)>& produce,
                                  const AtomicWriteOptions& opts = {});

// Cuts the existing file `path` to `offset` bytes, writes `data` there and
// syncs the file: for a log that grows at its end, where `offset` is the end
// of what was written whole before. A crash part way leaves the first
// `offset` bytes as they were, with some prefix of `data` after them. The
// file is never created, and a link is not followed.
Status write_at_end_synced(const Path& path, std::uint64_t offset, std::string_view data);

// One file of a batch write: its target, its new content and the
// permission bits it is created with (before the umask; never writable by
// group or others, as write_file_atomic's). With `copy_from`
// set the content is that file's instead of `data`, streamed in pieces, so
// a file of any size is copied without being held in memory.
struct BatchFile {
  Path target;
  std::string data;
  mode_t mode = 0644;
  Path copy_from;
};

// What a batch write did: the first `replaced` targets, in the order given,
// hold their new content; `status` says why the rest do not.
struct [[nodiscard]] BatchWriteResult {
  std::size_t replaced = 0;
  Status status;
};

// Replaces many files with one sync for all of them instead of one each:
// every file goes to a fresh temporary beside its target (named and created
// as write_file_atomic's), the file system is synced once (a batch of one
// file syncs that file, as write_file_atomic does), the temporaries
// are renamed over their targets in order, and each directory is synced
// once. After a crash every target holds its old or its new content whole,
// never an empty or partial file. A failure before the renames removes every
// temporary and leaves all targets as they were; a failed rename leaves the
// targets before it replaced and the ones from it on untouched, and removes
// the temporaries not renamed. Targets must be distinct.
BatchWriteResult write_files_atomic(const std::vector<BatchFile>& files);

// The same in two steps, for a caller that learns a batch's files one by
// one and would have their writing overlap its own work: each file's
// temporary is written as soon as its content is known
// (write_batch_temporary, on any thread, once per file), and once every one
// is written, finish_files_atomic takes them, in the files' order, through
// the one sync and the renames exactly as write_files_atomic does. A file
// whose temporary failed, or was never written, fails the batch before any
// rename, every temporary removed.
struct StagedFile {
  Path temp;  // empty when none was made
  dev_t dev = 0;
  std::optional<Error> failed;
};
StagedFile write_batch_temporary(const BatchFile& file);
// How many threads a batch of `files` temporaries is written on. Below
// kBatchFilesPerThread files a thread costs more than it saves; every new
// file takes its directory's lock, so beyond a few threads they only wait
// for each other there.
inline constexpr std::size_t kBatchFilesPerThread = 256;
std::size_t batch_writer_threads(std::size_t files);
BatchWriteResult finish_files_atomic(const std::vector<BatchFile>& files, std::vector<StagedFile> staged);

// Creates `path` and any missing parents (like `mkdir -p`); existing
// directories are fine, an existing non-directory is ENOTDIR/EEXIST.
Status create_dirs(const Path& path, mode_t mode = 0777);

// create_dirs for the program's own data: every directory it creates is
// 0700 whatever the umask, so that a permissive umask never hands the data
// to other local accounts. Directories that exist keep their modes.
Status create_private_dirs(const Path& path);

// Why a folder of the program's own data (the data root, its logs) cannot
// be trusted, with the fix: it belongs to another account, or others may
// write to it, so files in it could be swapped or linked elsewhere under
// the program. Nothing when it is sound or missing; a link is judged by
// the folder it leads to. `shared_ok`: a folder of root's with the sticky
// bit (/tmp) is sound too, as no one may replace another's entries there.
std::optional<std::string> private_dir_fault(const Path& dir, bool shared_ok = false);

// private_dir_fault, mending what can be mended: a folder of the user's own
// that group or others may write to loses those bits (and `tightened` says
// so); one of another account's, or a sticky one others may write to (a
// shared folder such as /tmp, never restricted), is an error naming the fix.
Status secure_private_dir(const Path& dir, bool shared_ok = false, bool* tightened = nullptr);

// Whether hold_private_tree makes the folders that are missing.
enum class MissingDirs { Create, Leave };

// Holds one folder of the program's own data to the user alone. It must
// belong to the user (a link to a folder is judged by the link and by the
// folder it leads to): another account's is refused, with the `sudo chown`
// that gives it back when a run under sudo left it. One of the user's own
// that group or others may reach loses those bits (0700), once nothing of
// another account's was found in it when others could write to it; a
// shared sticky folder (a /tmp) is refused, never restricted. On a
// read-only file system, where no one can change anything, the modes stay.
// Missing is fine, and so is something of the user's that is no folder:
// whoever goes on to use it says what is wrong with it.
Status hold_private_dir(const Path& dir);

// The folders of a tree of the program's own data, from `top` down to
// `path` (which lies within `top`, or is it), and the folders directly
// inside `top` and inside `path`, each held with hold_private_dir; with
// Create the missing ones on the way are made 0700 whatever the umask
// (as create_private_dirs makes them), with Leave the walk stops at the
// first one missing. Every program that reads or writes its data under a
// root goes through this before it opens anything there, so a folder
// another account made or reaches is never read or written into.
Status hold_private_tree(const Path& top, const Path& path, MissingDirs missing);

// An advisory whole-file lock (flock). The lock belongs to the open file
// description, so two opens of one file in one process contend like two
// processes do. Released when the object goes away.
class FileLock {
 public:
  FileLock() = default;
  // `remove_on_release`: the lock file goes when the lock does.
  FileLock(int fd, Path path, bool remove_on_release = false)
      : fd_(fd), path_(std::move(path)), remove_on_release_(remove_on_release) {}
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
  bool remove_on_release_ = false;
};

// The result of a non-blocking attempt: a held lock, or nothing when another
// open file description (usually another process) holds it. I/O failures
// (cannot create the lock file, ...) are the error side.
using LockAttempt = std::optional<FileLock>;

// Opens (creating with `mode` when missing, less group and other write
// permission) and locks `path` exclusively without waiting.
Res<LockAttempt> try_lock_exclusive(const Path& path, mode_t mode = 0644);

// Same, but waits until the lock is free.
Res<FileLock> lock_exclusive(const Path& path, mode_t mode = 0644);

// Waits for a lock whose file exists only while the lock is held: released,
// the lock removes its file, so nothing stays beside what it guards (a lock
// file left by a killed holder is taken over and removed in turn). A waiter
// that wins the lock of a file removed meanwhile locks the new one instead.
Res<FileLock> lock_exclusive_transient(const Path& path, mode_t mode = 0644);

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
  // By default a directory below the root that cannot be listed, or an
  // entry whose status cannot be read, fails the whole walk. With this set
  // the failure goes to `on_skip` (when given) and the walk goes on: the
  // directory is listed without its contents, the entry is left out.
  bool skip_unreadable = false;
  std::function<void(const Error&)> on_skip{};
  // Entries deeper than this are neither listed nor entered (the root's
  // children are depth 1, as with find -maxdepth); 0 means no limit.
  int max_depth = 0;
  // Asked before a directory is entered; false lists it without its
  // contents (version-control folders, caches).
  std::function<bool(const WalkEntry&)> descend{};
  // The most entries the walk lists (0: no limit). One more ends the walk
  // at once with an error whose sys_errno is E2BIG, so a walk of a tree far
  // larger than its caller can take never holds more than this in memory.
  std::size_t max_entries = 0;
};

// Every entry below `root`, depth first, each directory's entries sorted by
// their bytes, a directory listed before its contents. When links are
// followed, a directory is entered once at most, so link cycles end; a link
// that points nowhere is listed as a Symlink. The root itself must be a
// readable directory, whatever the options say.
Res<std::vector<WalkEntry>> walk(const Path& root, const WalkOptions& opts = {});

// The room left on the file system holding `path` (or its nearest existing
// parent), in bytes an unprivileged writer may use; nothing when it cannot
// be asked.
std::optional<std::uint64_t> free_bytes(const Path& path);
// Whether that file system is mounted read-only.
bool on_read_only_mount(const Path& path);
// A count of bytes in whole units, rounded down: "512 B", "11 MiB".
std::string room_text(std::uint64_t bytes);
// "no space left on the disk holding {path} ({N} free)", the free room in
// whole units (B, KiB, MiB, GiB) as the file system states it now; the
// words for a write that failed with ENOSPC or SQLite's "disk is full".
std::string disk_full_text(const Path& path);
// Below this much free room a disk is reported full: an entry file and its
// temporary alone are a few KiB, an index transaction more.
inline constexpr std::uint64_t kNearlyFullDiskBytes = std::uint64_t{1} << 20;
// A failure whose cause is a full disk: ENOSPC (or EDQUOT) from a write.
inline bool is_disk_full(const Error& e) { return e.sys_errno() == ENOSPC || e.sys_errno() == EDQUOT; }

// The names in one directory, without "." and "..", sorted by their bytes.
Res<std::vector<std::string>> list_dir(const Path& dir);

// Hands each name in one directory but "." and ".." to `take`, in the order
// the file system lists them, keeping none: a reader that wants a few names
// of a directory of many thousand neither copies nor sorts the rest.
Status each_dir_name(const Path& dir, const std::function<void(std::string_view)>& take);

}  // namespace tamrow::fs
