#pragma once
// A private temporary directory for one test, removed when it goes out of
// scope. Created with mkdtemp under $TMPDIR so no other user can plant names.

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::testing {

// Ends the process with `status` after removing the temporary directories
// this process made and still holds. A death test run in "threadsafe" style
// re-runs the test body in a child that makes its own directories and then
// ends without unwinding; without this each such child leaves one behind.
[[noreturn]] void exit_removing_temp_dirs(int status);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  // Writes `text` to `rel` (parents created) and returns the full path.
  std::filesystem::path write(const std::string& rel, const std::string& text) const;
  std::string read(const std::string& rel) const;
  // The names in the directory `rel` (the root when empty), sorted: what a
  // test expects to find there, leftover temporaries included.
  std::vector<std::string> names(const std::string& rel = "") const;

 private:
  std::filesystem::path path_;
};

}  // namespace tamrow::testing
