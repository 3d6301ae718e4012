#pragma once
// The languages of the structural tier and how a file's extension names
// one. Plain C (`.c`) is not among them; `.h` headers are read as C++.

#include <array>
#include <optional>
#include <string_view>

namespace tamrow::code_index {

enum class CodeLanguage { Python, Cpp, Rust };

inline constexpr std::array<CodeLanguage, 3> kCodeLanguages = {CodeLanguage::Python, CodeLanguage::Cpp,
                                                               CodeLanguage::Rust};

// "python", "cpp", "rust": the `lang` of the records.
std::string_view language_label(CodeLanguage language);

// The language of a file name or path, from the extension of its last
// component: the text after the last ".", unless that dot starts the name
// (".py" has none); lower-cased; py, pyi; cc, hh, cpp, cxx, c++, hpp, hxx,
// h; rs. No language for anything else, an empty extension or a last
// component of "..".
std::optional<CodeLanguage> language_for_path(std::string_view path);

}  // namespace tamrow::code_index
