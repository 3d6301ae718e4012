#include "cite/config/file_text.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/toml_read.hpp"

#include <sys/stat.h>

namespace tamrow::cite::config::detail {

CiteResult<std::string> read_utf8(const std::filesystem::path& p) {
  auto text = fs::read_file(p);
  if (!text) return cite_fail(CiteError::io(text.error()));
  if (!text::is_valid_utf8(*text))
    return cite_fail(cite_error::Io{0, "stream did not contain valid UTF-8"});
  return std::move(*text);
}

toml::Read<std::string> read_project_relative_path(const toml::Value& v) {
  auto s = toml::read_string(v);
  if (!s) return s;
  // ".." is allowed: a monorepo keeps its shared bibliography beside the
  // projects. The command confines its writes where it writes, with links
  // resolved, which a text check here could not.
  if (std::filesystem::path(*s).is_absolute())
    return tl::unexpected(toml::invalid_value(v, "a path relative to the project"));
  return s;
}

}  // namespace tamrow::cite::config::detail
