/*
 * Installs a release tarball over existing programs, worker trees and manifest.json, and puts
 * swapped files back when a later step fails. install_for_program finds the program files to
 * replace and passes them to apply_release, which takes the installers' lock, unpacks into a
 * staging directory, checks the version the tarball carries and then swaps. Each swap is noted in
 * a Commit, which undo walks backwards. The order matters: no installed file is replaced before
 * the whole tarball has been staged, checked and synced, and the manifest is written last.
 */
#include "daemon/update/install.hpp"

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>

namespace tamrow::update {

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kInstallLogTarget = "tamrow_daemon::update";
// Staging directories and program temporaries share this prefix, so sweep_leftovers finds both by
// name. The lock file has a dot where the prefix has its last hyphen, so the sweep passes over it.
constexpr std::string_view kTempPrefix = ".tamrow-update-";
constexpr const char* kLockName = ".tamrow-update.lock";

// Caps on what one archive may unpack into the staging directory, so a
// release cannot fill the disk or the inode table.
constexpr std::uint64_t kMaxStagedBytes = std::uint64_t{8} << 30;
// Counts each header read, links and directories included, not only the files staged.
constexpr std::size_t kMaxEntries = 200000;
// 1048576 bytes. The manifest is held in memory and not staged, so it has a much smaller cap of
// its own.
constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// Takes the value instead of reading errno, so a caller can save it before clean-up calls such as
// unlink overwrite it.
std::string errno_text(int err) { return std::generic_category().message(err); }

// TarExtract is for an archive that cannot be unpacked, ReleaseMismatch for one whose manifest is
// absent, unusable or of the wrong version.
UpdateError extract_error(std::string text) { return UpdateError::of(UpdateError::Kind::TarExtract, std::move(text)); }
UpdateError mismatch(std::string text) { return UpdateError::of(UpdateError::Kind::ReleaseMismatch, std::move(text)); }

// Six characters out of 62 give about 56.8 billion names. A clash only costs another draw, since
// write_program_temp creates the file with O_EXCL.
std::string random_suffix(std::mt19937_64& rng) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(6, 'x');
  for (char& c : s) c = kChars[rng() % kChars.size()];
  return s;
}

// One generator per thread, seeded on first use, so threads share no state and need no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Loops because write may take fewer bytes than asked: if it accepts 60 of 100, the next round
// starts at byte 60 with 40 left. On failure errno holds the reason, which callers put into their
// error.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno. EIO is filled in so that callers do not report a stale one, and
    // returning keeps the loop from spinning.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---- reading the archive ---------------------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive returns null when it has no text for the error, and a std::string must not be built
// from null.
std::string archive_message(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Settles what becomes of an entry: a Program is copied to each target of its name, a Manifest is
// kept as text, and an Other is installed only if it lies in a worker tree.
enum class RecordKind { Program, Manifest, Other };

// A regular file of the archive, staged as `<index>` in the staging
// directory (a program or another file) or kept in memory (the manifest).
struct Record {
  RecordKind kind = RecordKind::Other;
  std::string program;                  // Program: its name
  std::vector<std::string> components;  // Other: the path's components
  std::string staged;                   // the staged file's name
  // Covers the unpacked bytes, filled holes included. swap_tree_file compares it with the
  // installed file to leave an unchanged one alone.
  hash::Sha256Digest digest{};
  // Applies to tree files only: staged files are created 0600, and write_program_temp gives
  // programs 0755 whatever this says.
  mode_t mode = 0644;
};

struct Staged {
  std::vector<Record> records;
  std::optional<std::string> manifest_text;
};

// The path's components: empty and "." ones dropped; none when a ".."
// component or one that is not UTF-8 makes the entry one never installed.
std::optional<std::vector<std::string>> components_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets a path that ends in a slash yield one last empty component, which is dropped.
  // "./a//b/" gives a and b, while "a/../b" gives no result at all.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const std::string_view c = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") {
      if (!text::is_valid_utf8(c)) return std::nullopt;
      out.emplace_back(c);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Reads every entry of the tarball once, staging the files it may install.
UpdateResult<Staged> stage_archive(std::string_view tarball, int stage_fd) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return tl::unexpected(extract_error("cannot allocate an archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tarball.data(), tarball.size()) != ARCHIVE_OK)
    return tl::unexpected(extract_error(archive_message(a.get())));

  Staged out;
  std::set<std::string> programs_seen;
  std::uint64_t staged_bytes = 0;
  std::size_t entries = 0;
  // Owned by the reader and reused for the next header, so `raw` below holds good for one round of
  // the loop only.
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN marks an entry that is still usable, so only the codes below it end the
    // install. The data loops use the same test.
    if (rc < ARCHIVE_WARN) return tl::unexpected(extract_error(archive_message(a.get())));
    if (++entries > kMaxEntries) return tl::unexpected(extract_error(fmt::format("more than {} entries", kMaxEntries)));
    // Only regular files: a directory, a link or a hard link named like a
    // program is not one.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) continue;
    auto comps = components_of(raw);
    // An entry with an unusable path is passed over without failing the install; the next header
    // read skips its data.
    if (!comps || comps->empty()) continue;

    Record rec;
    const std::string& last = comps->back();
    // A program is known by its last component at whatever depth, so the same name in two folders
    // counts as a duplicate. It is refused because nothing says which of the two to install.
    if (std::find(kProgramNames.begin(), kProgramNames.end(), last) != kProgramNames.end()) {
      if (!programs_seen.insert(last).second)
        return tl::unexpected(extract_error(fmt::format("the tarball holds `{}` twice", last)));
      rec.kind = RecordKind::Program;
      rec.program = last;
    } else if (last == "manifest.json" && comps->size() <= 2) {
      // A manifest sits at the top or one folder down, as in release/manifest.json; a deeper
      // manifest.json is an ordinary file of its tree.
      if (out.manifest_text) return tl::unexpected(mismatch("the tarball holds more than one manifest.json"));
      rec.kind = RecordKind::Manifest;
    }
    // One execute bit is enough for 0755: 0700 becomes 0755 and 0600 becomes 0644. Other bits of
    // the archive's mode, such as set-user-ID, are not carried over.
    rec.mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;

    if (rec.kind == RecordKind::Manifest) {
      std::string text;
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(a.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return tl::unexpected(extract_error(archive_message(a.get())));
        // Tested before the text grows, so a sparse entry with a huge offset cannot force a huge
        // allocation.
        if (static_cast<std::size_t>(offset) + size > kMaxManifestBytes)
          return tl::unexpected(mismatch("the tarball's manifest.json is too large"));
        // A gap before this block is a hole in the entry. It becomes zero bytes, so that the block
        // lands at its own offset.
        if (text.size() < static_cast<std::size_t>(offset)) text.resize(static_cast<std::size_t>(offset), '\0');
        text.append(static_cast<const char*>(block), size);
      }
      out.manifest_text = std::move(text);
      continue;
    }

    rec.components = std::move(*comps);
    // The staged name is the record's index, so no path from the archive is used inside the
    // staging directory and equal file names do not clash. The manifest is never added to records,
    // so the numbers have no gaps.
    rec.staged = std::to_string(out.records.size());
    fs::UniqueFd fd(::openat(stage_fd, rec.staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return tl::unexpected(UpdateError::of(UpdateError::Kind::Io, "stage " + rec.staged + ": " + errno_text(errno)));
    hash::Sha256 hasher;
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // Bytes written so far, holes included. Compared with the next block's offset it reveals a
    // hole, and with the size in the header a truncated entry.
    la_int64_t written = 0;
    for (;;) {
      const int r = archive_read_data_block(a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return tl::unexpected(extract_error(archive_message(a.get())));
      // A sparse entry's holes are zeros, in the file and in the digest.
      if (offset > written) {
        // The hole is filled in pieces of at most 1 MiB, which bounds the buffer: 2.5 MiB takes
        // two full pieces and one of 512 KiB.
        const std::string zeros(static_cast<std::size_t>(std::min<la_int64_t>(offset - written, 1 << 20)), '\0');
        while (written < offset) {
          const std::size_t n = static_cast<std::size_t>(std::min<la_int64_t>(offset - written, static_cast<la_int64_t>(zeros.size())));
          if (!write_all(fd.get(), zeros.data(), n))
            return tl::unexpected(UpdateError::of(UpdateError::Kind::Io, "stage " + rec.staged + ": " + errno_text(errno)));
          hasher.update(std::string_view(zeros.data(), n));
          written += static_cast<la_int64_t>(n);
        }
      }
      staged_bytes += size;
      if (staged_bytes > kMaxStagedBytes)
        return tl::unexpected(extract_error(fmt::format("the tarball unpacks to more than {} bytes", kMaxStagedBytes)));
      if (!write_all(fd.get(), static_cast<const char*>(block), size))
        return tl::unexpected(UpdateError::of(UpdateError::Kind::Io, "stage " + rec.staged + ": " + errno_text(errno)));
      hasher.update(std::string_view(static_cast<const char*>(block), size));
      written += static_cast<la_int64_t>(size);
    }
    // A stream that ends inside an entry is a damaged archive, not a
    // shorter file.
    if (archive_entry_size_is_set(entry) && written != archive_entry_size(entry))
      return tl::unexpected(extract_error(fmt::format("entry {} ends after {} of {} bytes", raw, written,
                                                      archive_entry_size(entry))));
    rec.digest = hasher.finish();
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor could not pass that on.
    if (auto closed = fd.close(rec.staged); !closed)
      return tl::unexpected(UpdateError::of(UpdateError::Kind::Io, closed.error().message()));
    out.records.push_back(std::move(rec));
  }
  return out;
}

// ---- swapping ----------------------------------------------------------------------------------

Status sync_dir(const fs::Path& dir) {
  // A rename is sure to survive a power cut only once the directory holding the name is synced;
  // syncing the file does not cover its name.
  auto fd = fs::open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return tl::unexpected(fd.error());
  if (::fsync(fd->get()) != 0) return fail_errno(errno, "fsync " + fs::display(dir));
  return {};
}

// Appends to the whole name, so tamrow becomes tamrow.bak. The backup stays in place after a
// successful install.
fs::Path bak_path(const fs::Path& target) {
  fs::Path p = target;
  p += ".bak";
  return p;
}

// A fresh ".tamrow-update-XXXXXX.tmp" beside `target` holding a copy of the
// staged file, synced, mode 0755.
UpdateResult<fs::Path> write_program_temp(const fs::Path& target, int stage_fd, const std::string& staged) {
  const fs::Path dir = target.has_parent_path() ? target.parent_path() : fs::Path(".");
  fs::UniqueFd out;
  fs::Path tmp;
  // Draws names until one is free. Only EEXIST leads to another draw; an error such as a missing
  // directory would come back each time, so it ends the loop at once.
  for (int attempt = 0; attempt < 65536 && !out.valid(); ++attempt) {
    tmp = dir / fmt::format("{}{}.tmp", kTempPrefix, random_suffix(rng()));
    out.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() && errno != EEXIST) return tl::unexpected(UpdateError::install(target, errno_text(errno)));
  }
  if (!out.valid()) return tl::unexpected(UpdateError::install(target, "too many temporary files exist"));
  // Takes the error by value, since closing and unlinking may change errno.
  auto fail_with = [&](int err) {
    out.reset();
    ::unlink(tmp.c_str());
    return tl::unexpected(UpdateError::install(target, errno_text(err)));
  };
  // The program is copied, not renamed out of staging: its target may lie on another file system,
  // and one staged program may serve several targets.
  fs::UniqueFd in(::openat(stage_fd, staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fail_with(errno);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf, static_cast<std::size_t>(n))) return fail_with(errno);
  }
  // The mode is set on the descriptor, and the bytes reach the disk before
  // the rename makes them the program: a power cut never leaves an empty one.
  if (::fchmod(out.get(), 0755) != 0) return fail_with(errno);
  if (::fsync(out.get()) != 0) return fail_with(errno);
  // The result is checked because a write error may surface only here. release gives the
  // descriptor up first, so that the destructor of `out` does not close it a second time.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(UpdateError::install(target, errno_text(err)));
  }
  return tmp;
}

struct ProgramSwap {
  fs::Path target;
  // Tells undo what to do: true renames the .bak file back over the target, false deletes the
  // target, since nothing stood there before.
  bool had_previous = false;
};

struct TreeSwap {
  int dir_fd = -1;  // borrowed from the Commit's open directories
  std::string name;
  // Empty when the name was free, in which case undo deletes the new file.
  std::optional<std::string> kept;  // the previous file's name in the staging directory
};

// Everything swapped so far, so that a failure can put it back.
struct Commit {
  int stage_fd = -1;
  std::vector<ProgramSwap> programs;
  std::vector<TreeSwap> files;
  std::vector<std::pair<int, std::string>> created_dirs;  // (parent fd, name), in creation order
  // Owns the descriptors that TreeSwap::dir_fd borrows, so no entry may be dropped while undo can
  // still run.
  std::map<std::string, fs::UniqueFd> dirs;                // relative directory -> open descriptor

  void undo() {
    // Newest first: if the archive holds one path twice, the second swap kept the first one's
    // file, and only the reverse order ends at the original.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      const int rc = it->kept ? ::renameat(stage_fd, it->kept->c_str(), it->dir_fd, it->name.c_str())
                              : ::unlinkat(it->dir_fd, it->name.c_str(), 0);
      // A failure is logged and the loop goes on, so that one stuck file does not keep the others
      // from being put back.
      if (rc != 0)
        log::error(kInstallLogTarget, "could not put back a worker file after a failed update",
                   {{"file", it->name}, {"error", errno_text(errno)}});
    }
    for (auto it = created_dirs.rbegin(); it != created_dirs.rend(); ++it) ::unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR);
    for (const auto& [rel, fd] : dirs) ::fsync(fd.get());
    for (auto it = programs.rbegin(); it != programs.rend(); ++it) {
      const fs::Path bak = bak_path(it->target);
      const int rc = it->had_previous ? ::rename(bak.c_str(), it->target.c_str()) : ::unlink(it->target.c_str());
      if (rc != 0)
        log::error(kInstallLogTarget, "FATAL: revert from .bak also failed; manual recovery required",
                   {{"error", errno_text(errno)}, {"bak", fs::display(bak)}, {"target", fs::display(it->target)}});
      const fs::Path dir = it->target.has_parent_path() ? it->target.parent_path() : fs::Path(".");
      (void)sync_dir(dir);
    }
  }
};

// The new program is complete and synced under a temporary name before the old one is touched, so
// a failed copy or a full disk leaves the target as it was.
UpdateResult<void> swap_program(Commit& commit, const BinaryTarget& t, const std::string& staged) {
  auto tmp = write_program_temp(t.path, commit.stage_fd, staged);
  if (!tmp) return tl::unexpected(tmp.error());
  const fs::Path bak = bak_path(t.path);
  bool had_previous = true;
  if (::rename(t.path.c_str(), bak.c_str()) != 0) {
    const int err = errno;
    // ENOENT means that no program stands at this path yet, so there is nothing to back up and the
    // install goes on. Other errors stop it with the target still in place.
    if (err != ENOENT) {
      ::unlink(tmp->c_str());
      return tl::unexpected(UpdateError::install(t.path, errno_text(err)));
    }
    had_previous = false;
  }
  if (::rename(tmp->c_str(), t.path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    // This swap is not in the Commit yet, so undo would not know of it and the old program has to
    // be put back here.
    if (had_previous && ::rename(bak.c_str(), t.path.c_str()) != 0)
      log::error(kInstallLogTarget, "FATAL: revert from .bak also failed; manual recovery required",
                 {{"error", errno_text(errno)}, {"bak", fs::display(bak)}, {"target", fs::display(t.path)}});
    return tl::unexpected(UpdateError::install(t.path, errno_text(err)));
  }
  // Recorded before the directory is synced, so that a failing sync makes undo revert this swap as
  // well.
  commit.programs.push_back({t.path, had_previous});
  const fs::Path dir = t.path.has_parent_path() ? t.path.parent_path() : fs::Path(".");
  if (auto synced = sync_dir(dir); !synced) return tl::unexpected(UpdateError::install(t.path, synced.error().message()));
  log::info(kInstallLogTarget, "binary swapped successfully", {{"target", fs::display(t.path)}, {"bak", fs::display(bak)}});
  return {};
}

// The descriptor of the directory `rel` (components below the install
// directory), created when missing. Each step is opened without following
// a symbolic link, so a link planted inside the install directory never
// takes a worker file elsewhere.
UpdateResult<int> open_tree_dir(Commit& commit, int install_fd, const fs::Path& install_dir,
                                const std::vector<std::string>& comps, std::size_t count) {
  int cur = install_fd;
  std::string rel;
  for (std::size_t i = 0; i < count; ++i) {
    rel += (i ? "/" : "") + comps[i];
    // A directory opened for an earlier file is reused, so a tree costs one descriptor per
    // directory and not one per file.
    if (auto it = commit.dirs.find(rel); it != commit.dirs.end()) {
      cur = it->second.get();
      continue;
    }
    int fd = ::openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur, comps[i].c_str(), 0755) != 0)
        return tl::unexpected(UpdateError::install(install_dir / rel, errno_text(errno)));
      commit.created_dirs.emplace_back(cur, comps[i]);
      fd = ::openat(cur, comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      // These are the errors O_NOFOLLOW and O_DIRECTORY give for a link or a plain file; their
      // usual text would not tell the user what is in the way.
      const std::string why = (err == ELOOP || err == ENOTDIR) ? "a symbolic link or a file stands where a directory belongs"
                                                              : errno_text(err);
      return tl::unexpected(UpdateError::install(install_dir / rel, why));
    }
    cur = fd;
    // The map takes ownership here. The number returned is borrowed, and the caller must not close
    // it.
    commit.dirs.emplace(rel, fs::UniqueFd(fd));
  }
  return cur;
}

// Whether the file `name` in `dir_fd` is a regular file holding exactly
// the bytes of `digest`.
bool same_regular_file(int dir_fd, const std::string& name, const hash::Sha256Digest& digest) {
  // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO. The type is then
  // read from the open descriptor, not from a name that may have changed meanwhile.
  fs::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // Each failure counts as "different", so a file that cannot be compared is replaced and not
  // taken for current.
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  hash::Sha256 hasher;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  return hasher.finish() == digest;
}

UpdateResult<bool> swap_tree_file(Commit& commit, int install_fd, const fs::Path& install_dir, const Record& rec,
                                  const std::vector<std::string>& rel, std::size_t index) {
  // Used for error texts only; the work below goes through directory descriptors.
  const fs::Path dest = [&] {
    fs::Path p = install_dir;
    for (const auto& c : rel) p /= c;
    return p;
  }();
  // The last component is the file itself, so one fewer is opened. `rel` has at least two, because
  // tree_position never returns the last index.
  auto dir_fd = open_tree_dir(commit, install_fd, install_dir, rel, rel.size() - 1);
  if (!dir_fd) return tl::unexpected(dir_fd.error());
  const std::string& name = rel.back();
  struct stat st {};
  // Looks at the name itself: a symbolic link standing here is replaced, not followed.
  const bool exists = ::fstatat(*dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) return tl::unexpected(UpdateError::install(dest, "a directory stands where the file belongs"));
  if (exists && S_ISREG(st.st_mode) && same_regular_file(*dir_fd, name, rec.digest)) return false;

  // Set before the rename, so the file appears under its final name with its final mode.
  if (::fchmodat(commit.stage_fd, rec.staged.c_str(), rec.mode, 0) != 0)
    return tl::unexpected(UpdateError::install(dest, errno_text(errno)));
  TreeSwap swap{*dir_fd, name, std::nullopt};
  if (exists) {
    // The previous file stays reachable from the staging directory until
    // the whole install has succeeded.
    const std::string kept = fmt::format("kept-{}", index);
    // A hard link and not a rename: the old file keeps its name until renameat replaces it, so a
    // reader finds either the old file or the new one. With flag 0 a symbolic link is itself
    // linked.
    if (::linkat(*dir_fd, name.c_str(), commit.stage_fd, kept.c_str(), 0) != 0)
      return tl::unexpected(UpdateError::install(dest, errno_text(errno)));
    swap.kept = kept;
  }
  if (::renameat(commit.stage_fd, rec.staged.c_str(), *dir_fd, name.c_str()) != 0) {
    const int err = errno;
    if (swap.kept) ::unlinkat(commit.stage_fd, swap.kept->c_str(), 0);
    return tl::unexpected(UpdateError::install(dest, errno_text(err)));
  }
  commit.files.push_back(std::move(swap));
  return true;
}

// The first component equal to a tree name, or none.
std::optional<std::size_t> tree_position(const std::vector<std::string>& comps, const std::vector<std::string>& trees) {
  // The whole path is checked first, so worker/.venv/lib/x.py is left out even when worker is a
  // tree.
  for (const auto& c : comps)
    if (c == ".venv" || c == "__pycache__") return std::nullopt;
  // The last component is the file's own name and is not tried. binary_search needs `trees`
  // sorted. If worker is a tree, release/worker/src/a.py gives 1, and apply_release installs it as
  // worker/src/a.py.
  for (std::size_t i = 0; i + 1 < comps.size(); ++i)
    if (std::binary_search(trees.begin(), trees.end(), comps[i])) return i;
  return std::nullopt;
}

// Leftovers of installers that died: the lock holder owns every staging
// directory and program temporary in the install directory.
void sweep_leftovers(const fs::Path& install_dir, std::chrono::system_clock::time_point locked_at) {
  auto names = fs::list_dir(install_dir);
  if (names) {
    for (const auto& n : *names) {
      if (!n.starts_with(kTempPrefix)) continue;
      std::error_code ec;
      // Links are not followed, so a link to a directory is not taken for a staging directory.
      const auto st = fsys::symlink_status(install_dir / n, ec);
      if (ec) continue;
      if (fsys::is_directory(st)) fsys::remove_all(install_dir / n, ec);
      else if (n.ends_with(".tmp")) fsys::remove(install_dir / n, ec);
    }
  }
  (void)fs::sweep_stale_temporaries(install_dir, locked_at,
                                    [](std::string_view target) { return target == "manifest.json"; });
}

}  // namespace

std::vector<fs::Path> candidate_binary_dirs(const std::optional<fs::Path>& exe) {
  std::vector<fs::Path> dirs;
  if (exe && exe->has_parent_path()) dirs.push_back(exe->parent_path());
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const auto colon = rest.find(':');
      // An empty entry is kept as an empty path: "/a::/b" gives "/a", "" and "/b". Since it is not
      // absolute, collect_binary_targets does not replace a program found through it.
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    dirs.push_back(fs::Path(home) / ".local/bin");
  return dirs;
}

TargetPlan collect_binary_targets(const std::vector<fs::Path>& dirs, const fs::Path& install_dir) {
  TargetPlan plan;
  std::set<fs::Path> seen_skipped;
  for (const std::string_view name : kProgramNames) {
    bool found = false;
    // The search goes on after a hit, so copies of the program in later directories become targets
    // too.
    for (const auto& dir : dirs) {
      const fs::Path candidate = dir / std::string(name);
      if (!fs::is_file(candidate)) continue;
      if (!dir.is_absolute()) {
        if (seen_skipped.insert(candidate).second) plan.skipped.push_back({candidate, "relative PATH entry"});
        continue;
      }
      std::error_code ec;
      // Links are resolved, so the file behind a link is replaced and the link stays. It also
      // makes two routes to one file a single target; a second swap would move the new program
      // over the .bak of the old one.
      fs::Path resolved = fsys::canonical(candidate, ec);
      if (ec) resolved = candidate;
      const bool collected = std::any_of(plan.targets.begin(), plan.targets.end(),
                                         [&](const BinaryTarget& t) { return t.path == resolved; });
      if (collected) {
        found = true;
        continue;
      }
      // Only this program is replaced: a script or a file of another kind
      // that merely shares the name is someone else's.
      std::string head;
      if (auto fd = fs::open_fd(resolved, O_RDONLY | O_NONBLOCK); fd) {
        char buf[4];
        // A file shorter than four bytes leaves `head` empty and is skipped as not ELF.
        if (::read(fd->get(), buf, 4) == 4) head.assign(buf, 4);
      }
      // The literal is split because a hex escape takes in each hex digit that follows, and the E
      // would become part of the number.
      if (head != "\x7f" "ELF") {
        if (seen_skipped.insert(resolved).second) plan.skipped.push_back({resolved, "not an ELF executable"});
        continue;
      }
      plan.targets.push_back({std::string(name), resolved});
      found = true;
    }
    // A program without a usable copy gets a place in the install directory. apply_release passes
    // over this target if the tarball does not hold the program.
    if (!found) plan.targets.push_back({std::string(name), install_dir / std::string(name)});
  }
  return plan;
}

std::vector<std::string> worker_tree_names(const paths::Manifest& manifest) {
  std::vector<std::string> names;
  for (const auto& c : manifest.components) {
    if (c.kind != paths::ComponentKind::PythonCrate) continue;
    auto tree = paths::worker_tree_of_path(c.path);
    // Each tree is written under the install directory, so unlike the
    // command line's listing of worker trees, a tree that would be the root,
    // that directory itself or its parent is refused here.
    if (!tree || *tree == "/" || *tree == "." || *tree == "..") continue;
    names.push_back(std::move(*tree));
  }
  // tree_position searches the list with binary_search, so the order is required. Components may
  // share a tree, hence the removal of duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

UpdateResult<fs::FileLock> lock_installers(const fs::Path& install_dir) {
  const fs::Path path = install_dir / kLockName;
  auto attempt = fs::try_lock_exclusive(path, 0644);
  if (!attempt) return tl::unexpected(UpdateError::install(path, attempt.error().message()));
  // The attempt itself worked, but another installer holds the lock. That becomes Busy, with the
  // lock's path for the message.
  if (!*attempt) {
    UpdateError e = UpdateError::of(UpdateError::Kind::Busy);
    e.path = path;
    return tl::unexpected(e);
  }
  return std::move(**attempt);
}

UpdateResult<ApplyReport> apply_release(const ApplyRequest& req) {
  // Declared first and so destroyed last, after the staging directory is gone. The sweep depends
  // on it: without the lock it could delete the staging directory of an install in progress.
  auto lock = lock_installers(req.install_dir);
  if (!lock) return tl::unexpected(lock.error());
  sweep_leftovers(req.install_dir, std::chrono::system_clock::now());

  // The staging directory: private, inside the install directory so that
  // every rename out of it stays on one file system.
  std::string pattern = (req.install_dir / fmt::format("{}XXXXXX", kTempPrefix)).native();
  if (::mkdtemp(pattern.data()) == nullptr)
    return tl::unexpected(UpdateError::install(req.install_dir, errno_text(errno)));
  // mkdtemp has replaced the Xs in place, so `pattern` now holds the real name.
  const fs::Path stage_dir = pattern;
  struct RemoveStage {
    fs::Path dir;
    ~RemoveStage() {
      std::error_code ec;
      fsys::remove_all(dir, ec);
    }
  } remove_stage{stage_dir};
  auto stage_fd = fs::open_fd(stage_dir, O_RDONLY | O_DIRECTORY);
  if (!stage_fd) return tl::unexpected(UpdateError::install(stage_dir, stage_fd.error().message()));

  auto staged = stage_archive(req.tarball, stage_fd->get());
  if (!staged) return tl::unexpected(staged.error());

  // Points into staged->records, which must not change while the map is in use. stage_archive has
  // already refused a program that occurs twice.
  std::map<std::string, const Record*> programs;
  for (const auto& r : staged->records)
    if (r.kind == RecordKind::Program) programs.emplace(r.program, &r);
  if (programs.empty()) return tl::unexpected(UpdateError::of(UpdateError::Kind::NoBinaryInTarball));

  // An old signed tarball announced as new would carry its own, older,
  // manifest: the release is what the tarball says it is.
  if (!staged->manifest_text) return tl::unexpected(mismatch("the tarball holds no manifest.json"));
  auto release_manifest = paths::parse_manifest(*staged->manifest_text);
  if (!release_manifest) return tl::unexpected(mismatch("manifest.json: " + release_manifest.error().message()));
  auto carried = parse_semver(strip_v(release_manifest->version));
  // With 1.4.0 announced, a tarball that carries 1.3.0 stops here. The next check stops 1.4.0 or
  // older when 1.4.0 is running, so a release is neither reinstalled nor downgraded.
  if (!carried || compare_versions(*carried, req.version) != 0)
    return tl::unexpected(mismatch(fmt::format("it carries version {}, the release manifest announced {}",
                                               release_manifest->version, req.version.text())));
  if (compare_versions(*carried, req.running) <= 0)
    return tl::unexpected(mismatch(fmt::format("version {} is not newer than the running {}", carried->text(),
                                               req.running.text())));

  std::vector<std::string> trees = worker_tree_names(*release_manifest);
  // Trees named by the installed manifest count too, so tarball files in a tree that the new
  // manifest no longer lists are still updated. The merged list is sorted again for tree_position.
  if (req.installed_manifest) {
    auto more = worker_tree_names(*req.installed_manifest);
    trees.insert(trees.end(), more.begin(), more.end());
    std::sort(trees.begin(), trees.end());
    trees.erase(std::unique(trees.begin(), trees.end()), trees.end());
  }

  // Everything is on disk before anything is swapped.
  if (::syncfs(stage_fd->get()) != 0) return tl::unexpected(UpdateError::install(stage_dir, errno_text(errno)));

  ApplyReport report;
  report.trees = trees;
  Commit commit;
  commit.stage_fd = stage_fd->get();
  // The swapping steps sit in a lambda so that each failure leaves through one place, where undo
  // runs.
  auto run = [&]() -> UpdateResult<void> {
    for (const auto& t : req.targets) {
      const auto it = programs.find(t.name);
      if (it == programs.end()) continue;
      if (auto swapped = swap_program(commit, t, it->second->staged); !swapped) return swapped;
      report.replaced.push_back(t);
    }
    auto install_fd = fs::open_fd(req.install_dir, O_RDONLY | O_DIRECTORY);
    if (!install_fd) return tl::unexpected(UpdateError::install(req.install_dir, install_fd.error().message()));
    for (std::size_t i = 0; i < staged->records.size(); ++i) {
      const Record& rec = staged->records[i];
      if (rec.kind != RecordKind::Other) continue;
      // A file outside the worker trees, such as a README at the top, is staged but not installed.
      const auto pos = tree_position(rec.components, trees);
      if (!pos) continue;
      const std::vector<std::string> rel(rec.components.begin() + static_cast<std::ptrdiff_t>(*pos), rec.components.end());
      auto changed = swap_tree_file(commit, install_fd->get(), req.install_dir, rec, rel, i);
      if (!changed) return tl::unexpected(changed.error());
      fs::Path dest = req.install_dir;
      for (const auto& c : rel) dest /= c;
      report.files.push_back({rec.components[*pos], dest, *changed});
    }
    // The new names are synced before the manifest is written, so that it does not reach the disk
    // ahead of the files it describes.
    for (const auto& [rel, fd] : commit.dirs)
      if (::fsync(fd.get()) != 0)
        return tl::unexpected(UpdateError::install(req.install_dir / rel, errno_text(errno)));
    if (::fsync(install_fd->get()) != 0) return tl::unexpected(UpdateError::install(req.install_dir, errno_text(errno)));
    // Last: the manifest that describes what is now installed, so the next
    // preflight checks the new files against the new digests.
    const fs::Path manifest_path = req.install_dir / "manifest.json";
    if (auto written = fs::write_file_atomic(manifest_path, *staged->manifest_text); !written)
      return tl::unexpected(UpdateError::install(manifest_path, written.error().message()));
    return {};
  };
  if (auto done = run(); !done) {
    // Runs while the staging directory still exists, since the kept files are renamed back out of
    // it.
    commit.undo();
    return tl::unexpected(done.error());
  }
  report.release_manifest = std::move(*release_manifest);
  return report;
}

}  // namespace tamrow::update

namespace tamrow::update {

UpdateResult<InstalledRelease> install_for_program(const fs::Path& exe, std::string_view tarball,
                                                   const SemVer& version, const SemVer& running) {
  const fs::Path install_dir = exe.has_parent_path() ? exe.parent_path() : fs::Path(".");
  InstalledRelease out;
  out.plan = collect_binary_targets(candidate_binary_dirs(exe), install_dir);
  ApplyRequest request;
  request.tarball = tarball;
  request.version = version;
  request.running = running;
  request.install_dir = install_dir;
  request.targets = out.plan.targets;
  // Loaded before apply_release, which writes a new manifest.json. Without an installed manifest
  // only the trees of the release's own manifest count.
  request.installed_manifest = paths::load_component_manifest(exe);
  auto applied = apply_release(request);
  if (!applied) return tl::unexpected(applied.error());
  out.report = std::move(*applied);
  return out;
}

}  // namespace tamrow::update
