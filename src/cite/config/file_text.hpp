#pragma once
// Shared by the configuration readers: the status test every loader starts
// with, the whole-file UTF-8 read whose failures keep the system's text (no
// path) for the Io variant, and the check on project paths that a command
// later writes to.

#include "base/toml.hpp"
#include "cite/error.hpp"

#include <filesystem>
#include <string>

namespace tamrow::cite::config::detail {

// The whole file as text; not UTF-8 is an Io error too.
CiteResult<std::string> read_utf8(const std::filesystem::path& p);

// A string naming a file or directory that a command later writes, taken
// relative to the project directory. An absolute path is refused; ".." is
// taken, and the writing command checks, with links resolved, that the
// target stays inside the project's tree (a cloned repository must not be
// able to make a command write anywhere else).
toml::Read<std::string> read_project_relative_path(const toml::Value& v);

}  // namespace tamrow::cite::config::detail
