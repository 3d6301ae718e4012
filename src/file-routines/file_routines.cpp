/*
 * Writes a file only when its bytes would change, reads a modification time as whole seconds, and
 * prepares a library root with its four subdirectories. Failures come back as values: a system
 * failure carries its errno with the system's text for it, and the writing path adds which file or
 * directory was concerned.
 */
#include "file-routines/file_routines.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tamrow::file_routines {

namespace {

std::string os_message(int err) { return std::error_code(err, std::generic_category()).message(); }

Status write_whole(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return tl::unexpected(Error(os_message(errno), errno));
  std::size_t done = 0;
  while (done < content.size()) {
    // One write may take fewer bytes than asked, so the loop resumes where it stopped: of 10 bytes
    // with 4 taken, the next call offers 6 from offset 4.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return tl::unexpected(Error(os_message(err), err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return tl::unexpected(Error(os_message(errno), errno));
  return {};
}

}  // namespace

Status write_if_changed(const std::filesystem::path& path, std::string_view content) {
  // A file that cannot be read, a missing one included, counts as different and goes on to the
  // write.
  if (auto current = fs::read_file(path); current && *current == content) return {};
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = fs::create_dirs(parent); !made) {
      const int err = made.error().sys_errno();
      return tl::unexpected(Error(err ? os_message(err) : made.error().message(), err)
                                .context(fmt::format("creating {}", fs::display(parent))));
    }
  }
  if (auto written = write_whole(path, content); !written)
    return tl::unexpected(written.error().context(fmt::format("writing {}", fs::display(path))));
  return {};
}

Res<std::int64_t> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(Error(os_message(errno), errno));
  // tv_sec is already the floor for times after the epoch; earlier ones count as 0.
  return st.st_mtim.tv_sec < 0 ? std::int64_t{0} : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

Res<LibraryLayout> open_library_layout(const std::filesystem::path& root) {
  // A refusal has no error number and says what to do; a system error
  // is said as the system says it.
  auto failed = [](const Error& e) {
    const int err = e.sys_errno();
    return tl::unexpected(Error(err ? os_message(err) : e.message(), err));
  };
  // The hold comes first, so a refused root gets none of the subdirectories.
  if (auto held = paths::hold_data_dir(root, paths::DataUse::Write); !held) return failed(held.error());
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    if (auto made = fs::create_private_dirs(root / sub); !made) return failed(made.error());
  }
  return LibraryLayout{root};
}

MigratePlanRow new_hook_already_present_row() {
  return MigratePlanRow{"hook", "every profile already sources it", std::nullopt};
}

}  // namespace tamrow::file_routines
