/*
 * Builds a list of candidate paths and lets the first one that exists decide the outcome: if it
 * fails to load or lacks the symbol, that is an error and later candidates are not tried.
 */
#include "base/program_library.hpp"

#include <dlfcn.h>
#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow {

Result<ProgramLibrary, Error> open_program_library(std::string_view file_name, const char* entry_point,
                                                   const char* build_path, std::string_view what) {
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    // For a program at /usr/bin/x these are /usr/bin/<file_name> and /usr/lib/tamrow/<file_name>.
    candidates.push_back(exe.parent_path() / file_name);
    candidates.push_back(exe.parent_path().parent_path() / "lib" / "tamrow" / file_name);
  }
  if (build_path != nullptr) candidates.emplace_back(build_path);

  std::string tried;
  for (const auto& path : candidates) {
    // With `ec` passed, a path that cannot be examined counts as absent instead of throwing.
    if (!std::filesystem::exists(path, ec)) {
      tried += tried.empty() ? path.string() : ", " + path.string();
      continue;
    }
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return tl::unexpected(Error(fmt::format("cannot load {}: {}", path.string(), why ? why : "unknown error")));
    }
    void* entry = ::dlsym(lib, entry_point);
    if (entry == nullptr)
      return tl::unexpected(
          Error(fmt::format("{} is not {} of this program (it has no {})", path.string(), what, entry_point)));
    return ProgramLibrary{entry, path};
  }
  return tl::unexpected(Error(fmt::format("{} {} was not found (looked at {})", what, file_name, tried)));
}

}  // namespace tamrow
