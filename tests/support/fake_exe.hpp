#pragma once
// Fake programs for tests: small scripts written into a private directory,
// and a guard that puts that directory first on PATH for one test, so code
// that runs "git" or "latexmk" by name runs the fake instead.

#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tamrow::testing {

// Writes `script` (give it its own "#!" line) to dir/name with mode 0755
// and returns the path. The file is complete and closed before this returns,
// so it can be executed at once.
std::filesystem::path write_fake_exe(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& script);

// A directory of fake programs that lives as long as the object.
class FakeBin {
 public:
  std::filesystem::path add(const std::string& name, const std::string& script) const {
    return write_fake_exe(dir_.path(), name, script);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Puts `dir` in front of this process's PATH and restores the old value (or
// its absence) when destroyed.
class ScopedPathPrepend {
 public:
  explicit ScopedPathPrepend(const std::filesystem::path& dir);
  ~ScopedPathPrepend();
  ScopedPathPrepend(const ScopedPathPrepend&) = delete;
  ScopedPathPrepend& operator=(const ScopedPathPrepend&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tamrow::testing
