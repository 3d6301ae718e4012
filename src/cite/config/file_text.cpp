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
  const std::filesystem::path p(*s);
  bool escapes = p.is_absolute();
  for (const auto& part : p)
    if (part == "..") escapes = true;
  if (escapes)
    return tl::unexpected(toml::invalid_value(v, "a path inside the project (relative, without `..`)"));
  return s;
}

}  // namespace tamrow::cite::config::detail
