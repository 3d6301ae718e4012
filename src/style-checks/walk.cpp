#include "style-checks/walk.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tamrow::style {

namespace {

// Links below the root are listed but never entered, so a link that points
// back up the tree cannot make the walk run away. An entry that cannot be
// read (a directory owned by another user, say) is passed over, so that one
// bad corner does not hide the rest of the tree.
fs::WalkOptions walk_options(std::vector<std::string>* skipped) {
  fs::WalkOptions o{.follow_symlinks = false, .include_directories = true};
  o.skip_unreadable = true;
  if (skipped != nullptr) o.on_skip = [skipped](const Error& e) { skipped->push_back(e.message()); };
  return o;
}

}  // namespace

std::vector<Path> walk_entries(const Path& root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(root)) return out;
  out.push_back(root);
  auto entries = fs::walk(root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  out.reserve(entries->size() + 1);
  for (auto& e : *entries) out.push_back(std::move(e.path));
  return out;
}

std::vector<Path> tex_source_paths(const Path& latex_root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(latex_root)) return out;
  auto entries = fs::walk(latex_root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  for (auto& e : *entries) {
    if (latex_bridge::file_extension(e.path.filename().native()) == "tex")
      out.push_back(std::move(e.path));
  }
  return out;
}

std::optional<std::string> read_text(const Path& path) {
  auto bytes = fs::read_regular_file(path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void walk_tex_sources(const Path& latex_root,
                      const std::function<void(const Path&, std::string_view)>& fn) {
  for (const auto& p : tex_source_paths(latex_root)) {
    auto body = read_text(p);
    if (!body) continue;
    fn(p, *body);
  }
}

bool TextBuffer::reserve(std::size_t n, std::size_t keep) {
  if (n <= capacity_) return true;
  constexpr std::size_t kHuge = std::size_t{2} << 20, kSmall = std::size_t{64} << 10;
  const std::size_t unit = n >= kHuge ? kHuge : kSmall;
  const std::size_t cap = (n + unit - 1) / unit * unit;
  void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (unit == kHuge) (void)::madvise(p, cap, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  // Older kernels refuse; the pages then come as they are touched.
  (void)::madvise(p, cap, MADV_POPULATE_WRITE);
#endif
  if (keep > 0) std::memcpy(p, data_, keep);
  release();
  data_ = static_cast<char*>(p);
  capacity_ = cap;
  return true;
}

void TextBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

namespace {

// The file opened as every source is, or nothing and why not.
std::optional<fs::RegularFile> open_source(const Path& path, std::string& why) {
  auto opened = fs::open_regular_file(path, fs::FinalLink::Follow);
  if (!opened) {
    const Error& e = opened.error();
    if (e.sys_errno() != 0) why = fmt::format("cannot be read: {}", std::generic_category().message(e.sys_errno()));
    else if (!fs::is_dir(path)) why = e.cause();
    return std::nullopt;
  }
  return std::move(*opened);
}

std::string too_large() { return fmt::format("larger than the {} MiB limit", fs::kMaxWholeFileBytes >> 20); }

std::string unreadable(int read_errno) {
  return read_errno != 0 ? fmt::format("cannot be read: {}", std::generic_category().message(read_errno))
                         : "cannot be read";
}

// Where the bytes of `s` stop being whole UTF-8 sequences: before a last
// sequence that its lead byte says goes on past the end (the next read
// holds the rest), else at the end.
std::size_t whole_sequences(std::string_view s) {
  for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

SourceReader::~SourceReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool SourceReader::open(const Path& path, std::string& why) {
  auto opened = open_source(path, why);
  if (!opened) return false;
  if (opened->status.st_size > 0 && static_cast<std::uintmax_t>(opened->status.st_size) > fs::kMaxWholeFileBytes) {
    why = too_large();
    return false;
  }
  fd_ = opened->fd.release();
  // Read through once: the bytes are checked as they come, a sequence cut
  // by the end of one read completed by the next.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string buf(kChunk + 4, '\0');
  std::size_t carried = 0, total = 0;
  while (true) {
    const ssize_t n = ::read(fd_, buf.data() + carried, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = unreadable(errno);
      return false;
    }
    total += static_cast<std::size_t>(n);
    if (total > fs::kMaxWholeFileBytes) {
      why = too_large();
      return false;
    }
    const std::string_view have(buf.data(), carried + static_cast<std::size_t>(n));
    const std::size_t whole = n == 0 ? have.size() : whole_sequences(have);
    if (!text::is_valid_utf8(have.substr(0, whole))) {
      why = "not valid UTF-8";
      return false;
    }
    if (n == 0) break;
    carried = have.size() - whole;
    std::memmove(buf.data(), buf.data() + whole, carried);
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    why = unreadable(errno);
    return false;
  }
  return true;
}

std::optional<std::size_t> SourceReader::read_more(std::string& into, std::size_t n, std::string& why) {
  const std::size_t at = into.size();
  into.resize(at + n);
  while (true) {
    const ssize_t got = ::read(fd_, into.data() + at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      into.resize(at);
      why = unreadable(errno);
      return std::nullopt;
    }
    into.resize(at + static_cast<std::size_t>(got));
    read_ += static_cast<std::size_t>(got);
    if (read_ > fs::kMaxWholeFileBytes) {
      why = too_large();
      return std::nullopt;
    }
    return static_cast<std::size_t>(got);
  }
}

std::optional<std::string_view> read_text_into(const Path& path, TextBuffer& buf, std::string& why) {
  auto opened = open_source(path, why);
  if (!opened) return std::nullopt;
  const int fd = opened->fd.release();
  const struct stat st = opened->status;
  bool ok = true;
  int read_errno = 0;
  std::size_t size = 0;
  if (st.st_size > 0) {
    ok = static_cast<std::uintmax_t>(st.st_size) <= fs::kMaxWholeFileBytes;
    // One byte more than measured, so that a file that has grown is seen
    // to go on.
    if (ok) ok = buf.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  while (ok) {
    if (size == buf.capacity()) {
      // More than measured (or nothing was): the rest comes in pieces, up
      // to one byte past the cap.
      ok = size <= fs::kMaxWholeFileBytes && buf.reserve(size + 65536, size);
      if (!ok) break;
    }
    const ssize_t n = ::read(fd, buf.data() + size, buf.capacity() - size);
    if (n > 0) size += static_cast<std::size_t>(n);
    if (n < 0 && errno != EINTR) {
      read_errno = errno;
      ok = false;
    }
    if (n == 0) break;
  }
  ::close(fd);
  if (size > fs::kMaxWholeFileBytes ||
      (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > fs::kMaxWholeFileBytes)) {
    why = too_large();
    return std::nullopt;
  }
  if (!ok) {
    why = unreadable(read_errno);
    return std::nullopt;
  }
  const std::string_view text(buf.data(), size);
  if (!text::is_valid_utf8(text)) {
    why = "not valid UTF-8";
    return std::nullopt;
  }
  return text;
}


}  // namespace tamrow::style
