/*
 * Maps a file path to one of the structural tier's languages by its extension, and a language to
 * the label its records carry; neither function keeps state.
 */
#include "code-index/language.hpp"

#include "base/text.hpp"

#include <string>

namespace tamrow::code_index {

std::string_view language_label(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Python: return "python";
    case CodeLanguage::Cpp: return "cpp";
    case CodeLanguage::Rust: return "rust";
  }
  return "python";
}

std::optional<CodeLanguage> language_for_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.find_last_of('.');
  // "Makefile" has no dot, ".py" has its only dot at 0 and "mod." ends in one, so all three give
  // no language, while "a.test.RS" goes on with "RS".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  // Extensions that are not valid UTF-8 are turned away before lower-casing.
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = text::to_lower(ext);
  if (lower == "py" || lower == "pyi") return CodeLanguage::Python;
  if (lower == "cc" || lower == "hh" || lower == "cpp" || lower == "cxx" || lower == "c++" || lower == "hpp" ||
      lower == "hxx" || lower == "h")
    return CodeLanguage::Cpp;
  if (lower == "rs") return CodeLanguage::Rust;
  return std::nullopt;
}

}  // namespace tamrow::code_index
