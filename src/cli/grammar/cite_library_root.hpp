#pragma once
// The library root a `cite` command works on, settled before the
// subcommand runs: `--library` as given; else the library that the
// configuration of the enclosing project names; else the default root
// (TAMROW_LIBRARY, else <data root>/library).

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace tamrow::cli {

// The enclosing project is the nearest of `start` and its ancestors that
// holds an entry named .tamrow or .vorlane. Its workspace configuration
// counts when it loads and names a non-blank library path; a project
// without one (or with a blank path) falls through to the default. A
// configuration that exists but cannot be loaded is an error naming the
// file and the reason, as is a failure of the default (no data root).
Res<std::filesystem::path> find_cite_library_root(const std::optional<std::filesystem::path>& library,
                                                  const std::filesystem::path& start);

// The same, starting from the current directory; an unreadable current
// directory falls through to the default.
Res<std::filesystem::path> find_cite_library_root(const std::optional<std::filesystem::path>& library);

}  // namespace tamrow::cli
