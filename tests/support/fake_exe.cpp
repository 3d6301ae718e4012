#include "support/fake_exe.hpp"

#include "base/files.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tamrow::testing {

std::filesystem::path write_fake_exe(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& script) {
  auto path = dir / name;
  // The atomic writer closes its descriptor (and marks it close-on-exec),
  // so no child started meanwhile can hold the file open for writing and
  // make its execution fail with "text file busy".
  auto st = fs::write_file_atomic(path, script, {.mode = 0755});
  if (!st) throw std::runtime_error("write fake program: " + st.error().message());
  return path;
}

ScopedPathPrepend::ScopedPathPrepend(const std::filesystem::path& dir) {
  const char* cur = std::getenv("PATH");
  if (cur != nullptr) old_ = cur;
  std::string value = dir.string();
  if (old_ && !old_->empty()) value += ":" + *old_;
  ::setenv("PATH", value.c_str(), 1);
}

ScopedPathPrepend::~ScopedPathPrepend() {
  if (old_) ::setenv("PATH", old_->c_str(), 1);
  else ::unsetenv("PATH");
}

}  // namespace tamrow::testing
