#include "base/files.hpp"
#include "base/files_fault.hpp"

#include "base/ids.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

namespace tamrow::fs {

std::string display(const Path& path) { return text::from_utf8_lossy(path.native()); }

void UniqueFd::reset(int fd) {
  // A close error here has no one to go to; close() is for callers who ask.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close(const Path& path) {
  if (fd_ < 0) return {};
  // The descriptor is gone after close(2) whatever it answers, EINTR too.
  if (::close(release()) != 0) return fail_errno(errno, fmt::format("close {}", display(path)));
  return {};
}

Res<UniqueFd> open_fd(const Path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno(errno, fmt::format("open {}", display(path)));
  return UniqueFd(fd);
}

Res<struct stat> stat_of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno, fmt::format("stat {}", display(path)));
  return st;
}

Res<struct stat> lstat_of(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno, fmt::format("stat {}", display(path)));
  return st;
}

bool path_exists(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool link_exists(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const Path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace fault {
namespace {
int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
}  // namespace

WriterCalls real_writer_calls() {
  return WriterCalls{&real_open, &::write, &::fsync, &::syncfs, &::close, &::rename};
}

WriterCalls& writer_calls() {
  static WriterCalls calls = real_writer_calls();
  return calls;
}
}  // namespace fault

namespace {

using Fd = UniqueFd;
using fault::writer_calls;

// Closes a descriptor the writers opened, through the replaceable call.
int close_fd(Fd& fd) { return writer_calls().close(fd.release()); }

Status write_all(int fd, std::string_view data, const Path& path) {
  while (!data.empty()) {
    ssize_t n = writer_calls().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, fmt::format("write {}", path.string()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies what `from` holds into `fd` in pieces of a fixed size.
Status copy_all(const Path& from, int fd, const Path& path) {
  auto src = open_fd(from, O_RDONLY);
  if (!src) return tl::unexpected(std::move(src.error()));
  std::vector<char> piece(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(src->get(), piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, fmt::format("read {}", from.string()));
    }
    if (n == 0) return {};
    if (auto w = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n)), path); !w) return w;
  }
}

// The bits a file this program creates never has, whatever its caller or
// the umask asks: no other account may change what the program reads back.
constexpr mode_t kNeverWritableByOthers = S_IWGRP | S_IWOTH;

int open_exclusive(const Path& p, mode_t mode) {
  return writer_calls().open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             mode & ~kNeverWritableByOthers);
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  ids::fill_random(buf.data(), buf.size());
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

Path dir_of(const Path& target) {
  Path dir = target.parent_path();
  return dir.empty() ? Path(".") : dir;
}

Status fsync_dir(const Path& dir) {
  Fd fd(writer_calls().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (fd.get() < 0) return fail_errno(errno, fmt::format("open directory {}", dir.string()));
  // Some file systems cannot sync a directory; the rename itself is done.
  if (writer_calls().fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return fail_errno(errno, fmt::format("fsync directory {}", dir.string()));
  return {};
}

}  // namespace

namespace {

std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

Error too_large(std::string_view name, std::size_t max_bytes) {
  return Error(fmt::format("read {}: larger than {}, the most read whole from one file", name,
                           size_text(max_bytes)),
               EFBIG);
}

// The one read loop of the whole-file readers: everything up to the end of
// the file, failing as soon as more than `max_bytes` arrive, so an endless
// source (a device, a pipe that never closes) stops at the cap instead of
// filling memory.
Res<std::string> read_to_end(int fd, std::string_view name, const struct stat& st, std::size_t max_bytes) {
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return tl::unexpected(too_large(name, max_bytes));
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the cap is enough to know the file exceeds it.
    const std::size_t room = max_bytes - std::min(out.size(), max_bytes) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, fmt::format("read {}", name));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return tl::unexpected(too_large(name, max_bytes));
  }
  return out;
}

}  // namespace

Res<std::string> read_stream(int fd, std::string_view name, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno, fmt::format("stat {}", name));
  return read_to_end(fd, name, st, max_bytes);
}

Res<std::string> read_file(const Path& path, std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail_errno(errno, fmt::format("open {}", display(path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno, fmt::format("stat {}", display(path)));
  return read_to_end(fd.get(), display(path), st, max_bytes);
}

Res<RegularFile> open_regular_file(const Path& path, FinalLink links) {
  const int nofollow = links == FinalLink::Refuse ? O_NOFOLLOW : 0;
  RegularFile file;
  file.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | nofollow | O_NONBLOCK | O_NOCTTY));
  if (!file.fd.valid()) {
    if (errno == ELOOP && nofollow != 0) return fail(fmt::format("open {}: a symbolic link, not followed", display(path)));
    return fail_errno(errno, fmt::format("open {}", display(path)));
  }
  if (::fstat(file.fd.get(), &file.status) != 0) return fail_errno(errno, fmt::format("stat {}", display(path)));
  const mode_t mode = file.status.st_mode;
  if (!S_ISREG(mode)) {
    const char* what = S_ISDIR(mode)                     ? "a directory"
                       : S_ISFIFO(mode)                  ? "a FIFO"
                       : S_ISSOCK(mode)                  ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                         : "not a file";
    return tl::unexpected(
        Error(fmt::format("{}, not a regular file", what)).context(fmt::format("read {}", display(path))));
  }
  return file;
}

Res<std::string> read_regular_file(const Path& path, std::size_t max_bytes, FinalLink links) {
  auto file = open_regular_file(path, links);
  if (!file) return tl::unexpected(std::move(file.error()));
  // Reads of a regular file never block; the flag only mattered for open.
  return read_to_end(file->fd.get(), display(path), file->status, max_bytes);
}

bool refused_as_not_regular(const Error& e) { return e.sys_errno() == 0; }

std::string not_regular_note(std::string_view shown, const Error& e) {
  return fmt::format("{} ({})", shown, e.cause());
}

Path atomic_tmp_path(const Path& target) {
  // ".", the name, ".", 16 hex digits, ".tmp" must stay within NAME_MAX.
  constexpr size_t kRandomHexBytes = 8;
  constexpr size_t kOverhead = 1 + 1 + 2 * kRandomHexBytes + 4;
  std::string name = target.filename().string();
  if (name.size() + kOverhead > NAME_MAX) name.resize(NAME_MAX - kOverhead);
  return target.parent_path() / ("." + name + "." + random_hex(kRandomHexBytes) + ".tmp");
}

namespace {

// A fresh temporary for `target`, created exclusively with `mode`; a name
// already taken belongs to someone else and is never reused or removed.
Res<std::pair<Path, Fd>> create_temporary(const Path& target, mode_t mode) {
  Path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = atomic_tmp_path(target);
    raw = open_exclusive(tmp, mode);
    if (raw >= 0 || errno != EEXIST) break;
  }
  if (raw < 0) return fail_errno(errno, fmt::format("create {}", tmp.string()));
  return std::pair<Path, Fd>(std::move(tmp), Fd(raw));
}

}  // namespace

Status write_file_atomic(const Path& target, std::string_view data,
                         const AtomicWriteOptions& opts) {
  return write_file_atomic_streamed(target, [data](const PieceWriter& write) { return write(data); }, opts);
}

Status write_file_atomic_streamed(const Path& target, const std::function<Status(const PieceWriter&)>& produce,
                                  const AtomicWriteOptions& opts) {
  mode_t mode = opts.mode;
  bool exact_mode = false;
  if (opts.keep_existing_mode) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      exact_mode = true;
    }
  }

  auto created = create_temporary(target, mode);
  if (!created) return tl::unexpected(std::move(created.error()));
  const Path tmp = std::move(created->first);
  Fd fd = std::move(created->second);

  auto discard = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return tl::unexpected<Error>(std::move(e));
  };

  // The umask may have cleared bits of a user's file mode; keep them exact.
  if (exact_mode && ::fchmod(fd.get(), mode) != 0)
    return discard(Error::from_errno(errno, fmt::format("chmod {}", tmp.string())));
  const PieceWriter write = [&](std::string_view piece) { return write_all(fd.get(), piece, tmp); };
  if (auto st = produce(write); !st) return discard(std::move(st.error()));
  if (writer_calls().fsync(fd.get()) != 0)
    return discard(Error::from_errno(errno, fmt::format("fsync {}", tmp.string())));
  if (close_fd(fd) != 0)
    return discard(Error::from_errno(errno, fmt::format("close {}", tmp.string())));
  if (writer_calls().rename(tmp.c_str(), target.c_str()) != 0)
    return discard(Error::from_errno(
        errno, fmt::format("rename {} to {}", tmp.string(), target.string())));
  return fsync_dir(dir_of(target));
}

Status write_at_end_synced(const Path& path, std::uint64_t offset, std::string_view data) {
  Fd fd(writer_calls().open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) return fail_errno(errno, fmt::format("open {}", path.string()));
  if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0)
    return fail_errno(errno, fmt::format("cut {} to {} bytes", path.string(), offset));
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail_errno(errno, fmt::format("seek in {}", path.string()));
  if (auto st = write_all(fd.get(), data, path); !st) return st;
  if (writer_calls().fsync(fd.get()) != 0) return fail_errno(errno, fmt::format("fsync {}", path.string()));
  if (close_fd(fd) != 0) return fail_errno(errno, fmt::format("close {}", path.string()));
  return {};
}

std::size_t batch_writer_threads(std::size_t files) {
  constexpr std::size_t kMostWriterThreads = 4;
  return std::max<std::size_t>(1, std::min({kMostWriterThreads, proc::usable_cores(), files / kBatchFilesPerThread}));
}

StagedFile write_batch_temporary(const BatchFile& f) {
  StagedFile w;
  auto created = create_temporary(f.target, f.mode);
  if (!created) {
    w.failed = std::move(created.error());
    return w;
  }
  w.temp = std::move(created->first);
  Fd fd = std::move(created->second);
  auto wrote = f.copy_from.empty() ? write_all(fd.get(), f.data, w.temp) : copy_all(f.copy_from, fd.get(), w.temp);
  if (!wrote) {
    w.failed = std::move(wrote.error());
    return w;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    w.failed = Error::from_errno(errno, fmt::format("stat {}", w.temp.string()));
    return w;
  }
  w.dev = st.st_dev;
  if (close_fd(fd) != 0) w.failed = Error::from_errno(errno, fmt::format("close {}", w.temp.string()));
  return w;
}

BatchWriteResult write_files_atomic(const std::vector<BatchFile>& files) {
  if (files.empty()) return {};
  // Written and closed one by one, so a batch of thousands never holds
  // thousands of descriptors; nothing is synced yet. A large batch is
  // written on several threads, each file by one of them; what follows
  // (the syncs and the renames, in order) waits until every one is written.
  std::vector<StagedFile> written(files.size());
  // The threads are the write's own, not the process's shared workers: a
  // caller goes on with its own work on those while a batch is written
  // beside it.
  if (files.size() < kBatchFilesPerThread) {
    // One by one, stopping at the first failure, as a caller that counts
    // the calls expects.
    for (std::size_t i = 0; i < files.size(); ++i) {
      written[i] = write_batch_temporary(files[i]);
      if (written[i].failed) break;
    }
  } else {
    const std::size_t threads = batch_writer_threads(files.size());
    std::atomic<std::size_t> next{0};
    auto drain = [&] {
      for (std::size_t i = next++; i < files.size(); i = next++) written[i] = write_batch_temporary(files[i]);
    };
    proc::run_on_own_threads(threads, drain);
  }
  return finish_files_atomic(files, std::move(written));
}

BatchWriteResult finish_files_atomic(const std::vector<BatchFile>& files, std::vector<StagedFile> written) {
  BatchWriteResult out;
  if (files.empty()) return out;
  std::vector<Path> temps;
  temps.reserve(files.size());
  // Removes the temporaries from `from` on, which were never renamed.
  auto discard = [&](std::size_t from, Error e) {
    for (std::size_t i = from; i < temps.size(); ++i) ::unlink(temps[i].c_str());
    out.status = tl::unexpected<Error>(std::move(e));
    return std::move(out);
  };
  for (auto& w : written)
    if (!w.temp.empty()) temps.push_back(w.temp);
  for (auto& w : written)
    if (w.failed) return discard(0, std::move(*w.failed));
  // A file whose temporary was never written fails the batch as one that
  // could not be written.
  if (written.size() != files.size() || temps.size() != files.size())
    return discard(0, Error::from_errno(EINVAL, "write a batch of files: a temporary is missing"));

  // One temporary on each file system is opened again below, and that file
  // system's one sync goes through its descriptor.
  struct SyncHandle {
    dev_t dev;
    std::size_t temp;
    Fd fd;
  };
  std::vector<SyncHandle> sync_handles;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const bool known = std::any_of(sync_handles.begin(), sync_handles.end(),
                                   [&](const SyncHandle& h) { return h.dev == written[i].dev; });
    if (known) continue;
    const int raw = writer_calls().open(temps[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (raw < 0) return discard(0, Error::from_errno(errno, fmt::format("open {}", temps[i].string())));
    sync_handles.push_back(SyncHandle{written[i].dev, i, Fd(raw)});
  }

  // One sync of each file system the batch touches makes every temporary
  // durable before any of them is renamed over a target.
  // A batch's files are mostly in one directory: a target beside the one
  // before it names no new directory, which is told from its text alone.
  std::vector<Path> dirs;
  std::string_view last_parent;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& target = files[i].target.native();
    const std::string_view parent = std::string_view(target).substr(0, target.rfind('/') + 1);
    if (i > 0 && !parent.empty() && parent == last_parent) continue;
    last_parent = parent;
    Path dir = dir_of(files[i].target);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  // A batch of one file syncs that file alone: a file system's sync also
  // waits for whatever every other program has written, which on a busy
  // machine costs a command that files one entry most of its time.
  for (auto& h : sync_handles) {
    const Path& tmp = temps[h.temp];
    if (files.size() == 1) {
      if (writer_calls().fsync(h.fd.get()) != 0)
        return discard(0, Error::from_errno(errno, fmt::format("sync {}", tmp.string())));
    } else if (writer_calls().syncfs(h.fd.get()) != 0) {
      return discard(0, Error::from_errno(errno, fmt::format("sync the file system of {}", tmp.string())));
    }
    if (close_fd(h.fd) != 0) return discard(0, Error::from_errno(errno, fmt::format("close {}", tmp.string())));
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (writer_calls().rename(temps[i].c_str(), files[i].target.c_str()) != 0) {
      Error e = Error::from_errno(errno, fmt::format("rename {} to {}", temps[i].string(), files[i].target.string()));
      // The renames already done are made durable all the same.
      for (const auto& dir : dirs) (void)fsync_dir(dir);
      return discard(i, std::move(e));
    }
    out.replaced = i + 1;
  }
  for (const auto& dir : dirs)
    if (auto d = fsync_dir(dir); !d) {
      out.status = std::move(d);
      return out;
    }
  return out;
}

namespace {

// `exact`: a directory made here gets `mode` itself, not `mode` less the umask.
Status make_dirs(const Path& path, mode_t mode, bool exact) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail_errno(ENOTDIR, fmt::format("create directory {}", path.string()));
  }
  Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto st2 = make_dirs(parent, mode, exact); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it between our stat and mkdir.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail_errno(err, fmt::format("create directory {}", path.string()));
  }
  // Created narrower than asked or exactly so: a umask only takes bits away,
  // and one that took the owner's would leave a directory no one can use.
  if (exact && ::chmod(path.c_str(), mode) != 0) {
    return fail_errno(errno, fmt::format("set the mode of directory {}", path.string()));
  }
  return {};
}

}  // namespace

Status create_dirs(const Path& path, mode_t mode) { return make_dirs(path, mode, false); }

Status create_private_dirs(const Path& path) { return make_dirs(path, 0700, true); }

namespace {

enum class DirTrust { Sound, Missing, Foreign, OpenToOthers };

DirTrust judge_dir(const Path& dir, bool shared_ok, struct stat& st) {
  if (::stat(dir.c_str(), &st) != 0) return DirTrust::Missing;
  if (shared_ok && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return DirTrust::Sound;
  if (st.st_uid != ::geteuid()) return DirTrust::Foreign;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return DirTrust::OpenToOthers;
  return DirTrust::Sound;
}

// A sticky folder others may write to is shared by design (a /tmp): it is
// never restricted, only refused.
std::string shared_message(const Path& dir, const struct stat& st) {
  return fmt::format("{} is a folder shared with other accounts (mode {:04o}): use a folder of your own", display(dir),
                     st.st_mode & 07777);
}

// A path as one word of a shell command: as it is when it holds nothing
// the shell reads, else in single quotes.
std::string shell_word(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A run under sudo leaves what it made to root: this gives it back to the
// account the program runs as.
std::string chown_command(const Path& path) {
  return fmt::format("sudo chown -R {}:{} {}", ::geteuid(), ::getegid(), shell_word(display(path)));
}

std::string foreign_message(const Path& dir, const struct stat& st) {
  return fmt::format("{} belongs to another account (uid {}), which could read or change what is kept there: if a run "
                     "under sudo left it, `{}` gives it back; if not, move it away and look at what it holds",
                     display(dir), st.st_uid, chown_command(dir));
}

}  // namespace

std::optional<std::string> private_dir_fault(const Path& dir, bool shared_ok) {
  struct stat st {};
  switch (judge_dir(dir, shared_ok, st)) {
    case DirTrust::Sound:
    case DirTrust::Missing:
      return std::nullopt;
    case DirTrust::Foreign:
      return foreign_message(dir, st);
    case DirTrust::OpenToOthers:
      if ((st.st_mode & S_ISVTX) != 0) return shared_message(dir, st);
      return fmt::format("{} is writable by group or others (mode {:04o}): run `chmod go-w {}`", display(dir),
                         st.st_mode & 07777, display(dir));
  }
  return std::nullopt;
}

Status secure_private_dir(const Path& dir, bool shared_ok, bool* tightened) {
  if (tightened != nullptr) *tightened = false;
  struct stat st {};
  switch (judge_dir(dir, shared_ok, st)) {
    case DirTrust::Sound:
    case DirTrust::Missing:
      return {};
    case DirTrust::Foreign:
      return fail(foreign_message(dir, st));
    case DirTrust::OpenToOthers:
      if ((st.st_mode & S_ISVTX) != 0) return fail(shared_message(dir, st));
      if (::chmod(dir.c_str(), st.st_mode & 07777 & ~mode_t{S_IWGRP | S_IWOTH}) != 0) {
        return fail_errno(errno, fmt::format("{} is writable by group or others and could not be restricted; run "
                                             "`chmod go-w {}`",
                                             display(dir), display(dir)));
      }
      if (tightened != nullptr) *tightened = true;
      return {};
  }
  return {};
}

Status hold_private_dir(const Path& dir) {
  struct stat link {};
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno, fmt::format("stat {}", display(dir)));
  }
  // A link another account made could be pointed anywhere, whoever owns
  // what it leads to.
  if (link.st_uid != ::geteuid()) return fail(foreign_message(dir, link));
  struct stat st = link;
  if (S_ISLNK(link.st_mode) && ::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno(errno, fmt::format("stat {}", display(dir)));
  }
  // Something of the user's that is no folder holds nothing: whoever goes
  // on to use it says what is wrong with it.
  if (!S_ISDIR(st.st_mode)) return {};
  if (st.st_uid != ::geteuid()) return fail(foreign_message(dir, st));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return {};
  const bool writable = (mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable && (mode & S_ISVTX) != 0) return fail(shared_message(dir, st));
  if (writable) {
    // While others could write here they could have put anything in it:
    // restricting the folder now would not make that the user's.
    auto names = list_dir(dir);
    if (!names) return tl::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
      struct stat entry {};
      if (::lstat((dir / name).c_str(), &entry) != 0 || entry.st_uid == ::geteuid()) continue;
      return fail(fmt::format("{} could be written by other accounts (mode {:04o}), and {}", display(dir), mode,
                              foreign_message(dir / name, entry)));
    }
  }
  if (::chmod(dir.c_str(), mode & ~mode_t{077}) != 0) {
    // Nothing on a read-only file system can be changed, by others either.
    if (errno == EROFS) return {};
    return fail_errno(errno, fmt::format("{} may be reached by other accounts (mode {:04o}) and could not be restricted; "
                                         "run `chmod go-rwx {}`",
                                         display(dir), mode, shell_word(display(dir))));
  }
  return {};
}

namespace {

// hold_private_dir for each folder (or link) directly inside `dir`; the
// type the listing gives spares a status read of each file.
Status hold_private_subdirs(const Path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return fail_errno(errno, fmt::format("list {}", display(dir)));
  }
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) folders.emplace_back(name);
  }
  ::closedir(d);
  std::sort(folders.begin(), folders.end());
  for (const auto& name : folders) {
    struct stat st {};
    // A link to a file, or a file the listing could not type, is no folder.
    if (::stat((dir / name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      struct stat link {};
      if (::lstat((dir / name).c_str(), &link) == 0 && link.st_uid == ::geteuid()) continue;
    }
    if (auto held = hold_private_dir(dir / name); !held) return held;
  }
  return {};
}

}  // namespace

Status hold_private_tree(const Path& top, const Path& path, MissingDirs missing) {
  // For a write, each folder on the way must be one (what is not is the
  // error create_private_dirs names); for a read, whoever reads it says.
  if (missing == MissingDirs::Create) {
    if (auto made = create_private_dirs(top); !made) return made;
  } else if (!link_exists(top)) {
    return {};
  }
  if (auto held = hold_private_dir(top); !held) return held;
  if (auto held = hold_private_subdirs(top); !held) return held;
  const Path rel = path.lexically_relative(top);
  if (rel.empty() || *rel.begin() == "..")
    return fail(fmt::format("{} does not lie within {}", display(path), display(top)));
  Path cur = top;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    cur /= part;
    if (missing == MissingDirs::Create) {
      if (auto made = create_private_dirs(cur); !made) return made;
    } else if (!link_exists(cur)) {
      return {};
    }
    if (auto held = hold_private_dir(cur); !held) return held;
  }
  if (cur != top) return hold_private_subdirs(cur);
  return {};
}

// ---- locks ----------------------------------------------------------------

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      remove_on_release_(std::exchange(other.remove_on_release_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    remove_on_release_ = std::exchange(other.remove_on_release_, false);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) {
    // Removed while still held, so that no one locks the file in between
    // and believes it holds the lock of a file that is gone.
    if (remove_on_release_) ::unlink(path_.c_str());
    // Closing the last descriptor of the open file description drops the lock.
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

Res<int> open_lock_file(const Path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode & ~kNeverWritableByOthers);
  if (fd < 0) return fail_errno(errno, fmt::format("open lock file {}", path.string()));
  return fd;
}

}  // namespace

Res<LockAttempt> try_lock_exclusive(const Path& path, mode_t mode) {
  auto fd = open_lock_file(path, mode);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  FileLock lock(*fd, path);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return LockAttempt(std::move(lock));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAttempt();
    return fail_errno(errno, fmt::format("lock {}", path.string()));
  }
}

Res<FileLock> lock_exclusive(const Path& path, mode_t mode) {
  auto fd = open_lock_file(path, mode);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  FileLock lock(*fd, path);
  for (;;) {
    if (::flock(*fd, LOCK_EX) == 0) return lock;
    if (errno == EINTR) continue;
    return fail_errno(errno, fmt::format("lock {}", path.string()));
  }
}

Res<FileLock> lock_exclusive_transient(const Path& path, mode_t mode) {
  for (;;) {
    auto fd = open_lock_file(path, mode);
    if (!fd) return tl::unexpected(std::move(fd.error()));
    UniqueFd held_fd(*fd);
    int rc = 0;
    while ((rc = ::flock(held_fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return fail_errno(errno, fmt::format("lock {}", path.string()));
    // The holder before us may have removed the file while we waited: the
    // lock is ours only if the name still leads to the file we locked.
    struct stat held {}, named {};
    if (::fstat(held_fd.get(), &held) != 0) return fail_errno(errno, fmt::format("lock {}", path.string()));
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return FileLock(held_fd.release(), path, true);
  }
}

// ---- stale temporaries --------------------------------------------------------

std::optional<std::string> atomic_tmp_target(std::string_view name) {
  // ".", the name, ".", 16 lower-case hex digits, ".tmp"
  constexpr std::size_t kHex = 16;
  if (name.size() < 1 + 1 + 1 + kHex + 4 || name.front() != '.' || !name.ends_with(".tmp")) return std::nullopt;
  const std::string_view hex = name.substr(name.size() - 4 - kHex, kHex);
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (name[name.size() - 4 - kHex - 1] != '.') return std::nullopt;
  return std::string(name.substr(1, name.size() - 4 - kHex - 2));
}

Res<std::size_t> sweep_stale_temporaries(const Path& dir, std::chrono::system_clock::time_point before,
                                         const std::function<bool(std::string_view)>& whose) {
  // Only the temporaries are kept: the directory may hold many thousand
  // other files.
  std::vector<std::string> names;
  auto listed = each_dir_name(dir, [&](std::string_view name) {
    if (atomic_tmp_target(name)) names.emplace_back(name);
  });
  if (!listed) {
    if (listed.error().sys_errno() == ENOENT) return std::size_t{0};
    return tl::unexpected(std::move(listed.error()));
  }
  std::sort(names.begin(), names.end());
  const auto cutoff =
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  std::size_t removed = 0;
  for (const auto& name : names) {
    const auto target = atomic_tmp_target(name);
    if (!target || (whose && !whose(*target))) continue;
    const Path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (modified >= cutoff) continue;
    if (::unlink(p.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return fail_errno(errno, fmt::format("remove stale temporary {}", p.string()));
    }
  }
  return removed;
}

// ---- walking ----------------------------------------------------------------

namespace {

struct DirKey {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirKey&) const = default;
};

EntryType type_of(mode_t m) {
  if (S_ISREG(m)) return EntryType::File;
  if (S_ISDIR(m)) return EntryType::Directory;
  if (S_ISLNK(m)) return EntryType::Symlink;
  return EntryType::Other;
}

}  // namespace

Status each_dir_name(const Path& dir, const std::function<void(std::string_view)>& take) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail_errno(errno, fmt::format("open directory {}", dir.string()));
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail_errno(err, fmt::format("read directory {}", dir.string()));
      return {};
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    take(n);
  }
}

Res<std::vector<std::string>> list_dir(const Path& dir) {
  std::vector<std::string> names;
  if (auto listed = each_dir_name(dir, [&](std::string_view n) { names.emplace_back(n); }); !listed)
    return tl::unexpected(std::move(listed.error()));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

struct Walker {
  const WalkOptions& opts;
  std::vector<WalkEntry> out;
  std::set<DirKey> visited;

  // A failure below the root: fails the walk, or is reported and passed over.
  Status unreadable(Error e) {
    if (!opts.skip_unreadable) return tl::unexpected(std::move(e));
    if (opts.on_skip) opts.on_skip(e);
    return {};
  }

  Status visit(const Path& dir, const Path& rel, int depth) {
    auto names = list_dir(dir);
    if (!names) return depth == 1 ? Status(tl::unexpected(std::move(names.error())))
                                  : unreadable(std::move(names.error()));
    for (const auto& name : *names) {
      WalkEntry e;
      e.path = dir / name;
      e.relative = rel.empty() ? Path(name) : rel / name;
      e.depth = depth;
      struct stat st {};
      if (::lstat(e.path.c_str(), &st) != 0) {
        if (auto s = unreadable(Error::from_errno(errno, fmt::format("stat {}", e.path.string()))); !s) return s;
        continue;
      }
      e.type = type_of(st.st_mode);
      e.is_symlink = S_ISLNK(st.st_mode);
      if (e.is_symlink && opts.follow_symlinks) {
        struct stat target {};
        // A dangling link stays a Symlink entry; it has nothing to enter.
        if (::stat(e.path.c_str(), &target) == 0) {
          st = target;
          e.type = type_of(st.st_mode);
        }
      }
      bool enter = false;
      if (e.type == EntryType::Directory) {
        const bool wanted = (opts.max_depth <= 0 || depth < opts.max_depth) && (!opts.descend || opts.descend(e));
        if (wanted) {
          enter = visited.insert(DirKey{st.st_dev, st.st_ino}).second;
          e.revisit = !enter;
        }
      }
      if (e.type != EntryType::Directory || opts.include_directories) {
        if (opts.max_entries != 0 && out.size() == opts.max_entries)
          return fail_errno(E2BIG, fmt::format("walk: more than {} entries", opts.max_entries));
        out.push_back(e);
      }
      if (enter) {
        if (auto s = visit(e.path, e.relative, depth + 1); !s) return s;
      }
    }
    return {};
  }
};

}  // namespace

Res<std::vector<WalkEntry>> walk(const Path& root, const WalkOptions& opts) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0)
    return fail_errno(errno, fmt::format("walk {}", root.string()));
  if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR, fmt::format("walk {}", root.string()));
  Walker w{opts, {}, {}};
  w.visited.insert(DirKey{st.st_dev, st.st_ino});
  if (auto s = w.visit(root, Path(), 1); !s) return tl::unexpected(std::move(s.error()));
  return std::move(w.out);
}

namespace {

// The status of the file system holding `path`, asked of the nearest
// ancestor that exists (a full disk may stop the folder itself being made).
std::optional<struct statvfs> file_system_of(const Path& path) {
  Path at = path.empty() ? Path(".") : path;
  for (int up = 0; up < 64; ++up) {
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) == 0) return st;
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const Path& path) {
  const auto st = file_system_of(path);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->f_bavail) * static_cast<std::uint64_t>(st->f_frsize);
}

bool on_read_only_mount(const Path& path) {
  const auto st = file_system_of(path);
  return st && (st->f_flag & ST_RDONLY) != 0;
}

std::string room_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  std::uint64_t value = bytes;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", value, kUnits[unit]);
}

std::string disk_full_text(const Path& path) {
  const auto room = free_bytes(path);
  return fmt::format("no space left on the disk holding {} ({} free)", display(path),
                     room ? room_text(*room) : std::string("room unknown"));
}

}  // namespace tamrow::fs
