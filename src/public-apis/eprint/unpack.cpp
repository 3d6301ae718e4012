/*
 * Sorts a downloaded body by its first bytes and, if it is gzip, inflates the whole stream into
 * one string under a bound, looks for the tar magic in it, then writes the entries or a single
 * main.tex. Holding the inflated bytes in memory lets the format be decided before anything
 * touches the disk. The helpers return an UnpackError with just the detail its kind uses, and
 * message() relies on that pairing. Finding the main .tex file is a separate step that reads the
 * directory afresh and takes nothing from the unpacking code.
 */
#include "public-apis/eprint/unpack.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace tamrow::public_apis::eprint {

namespace fsys = std::filesystem;

namespace {

using K = UnpackError::Kind;

// Returning tl::unexpected rather than a Result lets the same helper serve functions with
// different success types.
tl::unexpected<UnpackError> io_error(std::string cause) {
  UnpackError e;
  e.kind = K::Io;
  e.io = std::move(cause);
  return tl::unexpected(std::move(e));
}
tl::unexpected<UnpackError> path_error(K kind, std::string path) {
  UnpackError e;
  e.kind = kind;
  e.path = std::move(path);
  return tl::unexpected(std::move(e));
}
tl::unexpected<UnpackError> cap_error(K kind, std::uint64_t cap) {
  UnpackError e;
  e.kind = kind;
  e.cap = cap;
  return tl::unexpected(std::move(e));
}

// archive_read_free also closes the reader, so each early return releases it through ArchivePtr.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive may have no message and return null. The text is copied because the original belongs
// to the handle.
std::string archive_message(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

// Tar framing around the file data: a header (and perhaps an extension
// header with its data) per entry, padding, and the end-of-archive blocks.
std::uint64_t tar_overhead(const UnpackCaps& caps) {
  // With the default 1024 entries this is 1024 * 4096 + 20480 = 4,214,784 bytes. The cast comes
  // before the product, which in 32 bits would wrap from 1,048,576 entries on.
  return static_cast<std::uint64_t>(caps.max_entries) * 4096 + 20480;
}

// The magic sits at offset 257 of the first header. Five letters are compared because the POSIX
// and GNU forms differ after them. The size test also keeps substr from throwing on short data.
bool has_ustar_magic(std::string_view data) {
  return data.size() > 264 && data.substr(257, 5) == "ustar";
}

std::string display_path(std::string_view raw) { return text::from_utf8_lossy(raw); }

// write may take fewer bytes than asked, so the pointer and count move on by what was taken until
// nothing is left. A call interrupted by a signal is repeated.
Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, "write");
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

// Each entry passes all its checks before anything is created for it, but entries are handled one
// by one, so a refusal leaves the earlier ones on disk.
Result<UnpackedTar, UnpackError> unpack_tar(std::string_view data, const fsys::path& dest, const UnpackCaps& caps) {
  ArchivePtr a(archive_read_new());
  if (!a) return io_error("cannot start the tar reader");
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return io_error(archive_message(a.get()));

  UnpackedTar done;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still yields a usable entry and is let through; the codes below it, failed and
    // fatal, end the unpacking.
    if (rc < ARCHIVE_WARN) return io_error(archive_message(a.get()));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? std::string(raw_name) : std::string();
    const auto type = archive_entry_filetype(entry);

    // 1. Links of either kind could point anywhere.
    if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) return path_error(K::Symlink, display_path(name));
    // 2-3. Only relative paths without "..", even where ".." would stay inside.
    if (name.starts_with('/')) return path_error(K::AbsolutePath, display_path(name));
    // Compares whole components: `a/../b` is refused at its second one, while `a..b` passes. When
    // no slash is left, min turns npos into the name's length, so `pos` ends one past it and the
    // loop stops.
    for (std::size_t pos = 0; pos <= name.size();) {
      const std::size_t slash = std::min(name.find('/', pos), name.size());
      if (std::string_view(name).substr(pos, slash - pos) == "..") return path_error(K::PathTraversal, display_path(name));
      pos = slash + 1;
    }
    // 4-6. The caps, by the sizes the headers announce.
    const la_int64_t announced = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // An unset or negative size counts as 0, and the `copied > size` test below then refuses the
    // entry as soon as it yields data.
    const std::uint64_t size = announced > 0 ? static_cast<std::uint64_t>(announced) : 0;
    if (size > caps.max_entry_bytes) return cap_error(K::EntryTooLarge, caps.max_entry_bytes);
    // An unsigned sum that wraps comes out smaller than it began; it is pinned to the maximum so
    // that it cannot slip under the cap. By default two files of 134,217,728 bytes exactly fill
    // the 268,435,456 total, and one more byte fails.
    const std::uint64_t sum = done.total_bytes + size < done.total_bytes ? UINT64_MAX : done.total_bytes + size;
    if (type != AE_IFDIR && sum > caps.max_total_bytes) return cap_error(K::TotalTooLarge, caps.max_total_bytes);
    // The entry being looked at is included: with a cap of 1024 the 1024th passes and the 1025th
    // is refused.
    if (static_cast<std::uint64_t>(done.entries) + 1 > caps.max_entries)
      return cap_error(K::TooManyEntries, caps.max_entries);
    ++done.entries;

    const fsys::path target = dest / fsys::path(name);
    if (type == AE_IFDIR) {
      if (auto d = fs::create_private_dirs(target); !d) return io_error(d.error().message());
      continue;
    }
    // Devices, FIFOs and sockets are never made: they count, nothing is written.
    if (type != AE_IFREG) continue;
    // An archive may list a file without an entry for its directory, so the parents are made here.
    if (target.has_parent_path())
      if (auto d = fs::create_private_dirs(target.parent_path()); !d) return io_error(d.error().message());
    // O_EXCL makes a name that already exists an Io error, whether it came from an earlier entry
    // or an earlier run, so nothing is overwritten.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return io_error(Error::from_errno(errno, fmt::format("create {}", fs::display(target))).message());
    char buf[8192];
    std::uint64_t copied = 0;
    // Failures in the copy loop are kept here and the loop is left with break, so that the
    // descriptor is closed before returning.
    Result<void, UnpackError> status;
    while (true) {
      const la_ssize_t got = archive_read_data(a.get(), buf, sizeof buf);
      if (got == 0) break;
      if (got < 0) {
        status = io_error(archive_message(a.get()));
        break;
      }
      copied += static_cast<std::uint64_t>(got);
      if (copied > size) {  // more data than the header announced: the caps were checked on the header
        status = cap_error(K::EntryTooLarge, caps.max_entry_bytes);
        break;
      }
      if (auto w = write_all(fd, buf, static_cast<std::size_t>(got)); !w) {
        status = io_error(w.error().message());
        break;
      }
    }
    ::close(fd);
    if (!status) return tl::unexpected(std::move(status.error()));
    done.total_bytes = sum;
  }
  return done;
}

}  // namespace

// `kind` decides which of `io`, `path` and `cap` is read; the others hold their defaults. The last
// return covers a value outside the enum.
std::string UnpackError::message() const {
  switch (kind) {
    case K::Io: return fmt::format("io error during unpack: {}", io);
    case K::PathTraversal: return fmt::format("path traversal attempt: `{}`", path);
    case K::AbsolutePath: return fmt::format("absolute path in tar entry: `{}`", path);
    case K::Symlink: return fmt::format("symlink rejected: `{}`", path);
    case K::TooManyEntries: return fmt::format("entry count exceeds cap of {}", cap);
    case K::TotalTooLarge: return fmt::format("total unpacked size exceeds cap of {} bytes", cap);
    case K::EntryTooLarge: return fmt::format("single entry exceeds per-entry cap of {} bytes", cap);
  }
  return "unpack error";
}

// A body starting with `PK` begins `504b`. The bytes are taken as unsigned char because a negative
// char would give a negative index into kHex.
std::string peek_first_bytes_hex(std::string_view body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : body.substr(0, 16)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The raw format presents whatever the gzip filter yields as one entry, so a tar inside comes out
// as plain bytes for the caller to examine.
Result<std::string, UnpackError> inflate_gzip_bounded(std::string_view gz, std::uint64_t limit) {
  ArchivePtr a(archive_read_new());
  if (!a) return io_error("cannot start the gzip reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), gz.data(), gz.size()) != ARCHIVE_OK) return io_error(archive_message(a.get()));
  archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(a.get(), &entry);
  if (rc == ARCHIVE_EOF) return std::string();
  if (rc < ARCHIVE_WARN) return io_error(archive_message(a.get()));
  std::string out;
  char buf[65536];
  while (true) {
    const la_ssize_t got = archive_read_data(a.get(), buf, sizeof buf);
    if (got == 0) break;
    if (got < 0) return io_error(archive_message(a.get()));
    // Tested before the append, so output of exactly `limit` bytes passes and the string does not
    // grow beyond it.
    if (out.size() + static_cast<std::uint64_t>(got) > limit) return cap_error(K::EntryTooLarge, limit);
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// A PDF or an unknown body is a successful result, and `dest` is left untouched for both.
Result<UnpackResult, UnpackError> unpack_eprint_body(std::string_view body, const fsys::path& dest,
                                                     const UnpackCaps& caps) {
  if (body.size() >= 5 && body.starts_with("%PDF-")) return UnpackResult{UnpackedPdf{}};
  // Without the casts a signed char holding 0x8b would be negative and would not match.
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b)
    return UnpackResult{UnpackedUnrecognised{peek_first_bytes_hex(body)}};

  // Inflate no further than the largest archive the caps could let through.
  const std::uint64_t bound = std::max(caps.max_entry_bytes, caps.max_total_bytes + tar_overhead(caps));
  auto inflated = inflate_gzip_bounded(body, bound);
  if (!inflated) {
    if (inflated.error().kind != K::EntryTooLarge) return tl::unexpected(std::move(inflated.error()));
    // Too big for anything: say which cap it broke by what it started as.
    UnpackError e;
    e.kind = K::EntryTooLarge;
    // The inflater's error carries `bound`, a figure worked out here; the caller gets the cap it
    // set instead.
    e.cap = caps.max_entry_bytes;
    return tl::unexpected(std::move(e));
  }
  if (has_ustar_magic(*inflated)) {
    auto tar = unpack_tar(*inflated, dest, caps);
    if (!tar) return tl::unexpected(std::move(tar.error()));
    return UnpackResult{*tar};
  }
  // The bound can be larger than the per-entry cap, so this is tested again: a single file of
  // 200,000,000 bytes inflates within 272,650,240 but is refused here.
  if (inflated->size() > caps.max_entry_bytes) return cap_error(K::EntryTooLarge, caps.max_entry_bytes);
  // A single compressed file is the main source; a rerun overwrites it, but
  // never through a link.
  const fsys::path main = dest / "main.tex";
  std::error_code ec;
  // symlink_status looks at the link itself. Should the removal fail, O_NOFOLLOW makes the open
  // below fail, so the ignored error still surfaces.
  if (fsys::is_symlink(fsys::symlink_status(main, ec))) fsys::remove(main, ec);
  // O_TRUNC keeps the tail of a longer earlier main.tex from surviving a rerun.
  const int fd = ::open(main.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return io_error(Error::from_errno(errno, fmt::format("create {}", fs::display(main))).message());
  auto w = write_all(fd, inflated->data(), inflated->size());
  ::close(fd);
  if (!w) return io_error(w.error().message());
  return UnpackResult{UnpackedSingleFile{inflated->size()}};
}

// Appends to `out` without clearing it, since the recursive calls share the vector. Callers start
// with depth 0; the depth limit also ends the descent when a followed link leads back to a parent.
void collect_tex_files(const fsys::path& dir, unsigned depth, std::vector<fsys::path>& out) {
  if (depth > 8) return;
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fsys::path p = it->path();
    std::error_code sec;
    if (fsys::is_directory(p, sec)) {  // links followed, as the sources may use them
      collect_tex_files(p, depth + 1, out);
      continue;
    }
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // The last dot counts, so `a.b.tex` qualifies, while a file named just `.tex` and one ending
    // in `.TEX` do not.
    if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "tex") out.push_back(p);
  }
}

Res<std::optional<fsys::path>> find_main_tex(const fsys::path& dir) {
  std::vector<fsys::path> files;
  collect_tex_files(dir, 0, files);
  std::vector<fsys::path> candidates;
  for (const auto& f : files) {
    auto bytes = fs::read_file(f);
    // One unreadable file is passed over rather than failing the search.
    if (!bytes) continue;
    // The markers are ASCII, so the bytes are searched as they are: the same
    // answer whether the file is UTF-8 or Latin-1.
    const std::string& body = *bytes;
    const bool has_class = body.find("\\documentclass") != std::string::npos ||
                           body.find("\\documentstyle") != std::string::npos;
    if (has_class && body.find("\\begin{document}") != std::string::npos) candidates.push_back(f);
  }
  if (candidates.empty()) return std::optional<fsys::path>();
  // Directory order is unspecified, so sorting makes the choice repeatable. Paths are compared by
  // component: `a/z.tex` comes before `a-b/x.tex`, though as plain strings the `-` would sort
  // ahead of the `/`.
  std::sort(candidates.begin(), candidates.end(), [](const fsys::path& x, const fsys::path& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](const fsys::path& a, const fsys::path& b) { return a.native() < b.native(); });
  });
  // The name is the outer loop, so `x/main.tex` is chosen over a `paper.tex` at the top level.
  for (const char* preferred : {"main.tex", "paper.tex"})
    for (const auto& c : candidates)
      if (c.filename() == preferred) return std::optional<fsys::path>(c);
  return std::optional<fsys::path>(candidates.front());
}

}  // namespace tamrow::public_apis::eprint
