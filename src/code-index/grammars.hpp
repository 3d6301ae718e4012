#pragma once
// The tree-sitter grammars built into the programs (cmake/TreeSitter.cmake
// compiles them from the sources scripts/setup fetches). A component that
// parses code links tamrow_tree_sitter and the grammar libraries it needs
// and takes the language from here.

#include "code-index/language.hpp"

extern "C" {
struct TSLanguage;
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_rust(void);
}

namespace tamrow::code_index {

const TSLanguage* grammar_of(CodeLanguage language);

}  // namespace tamrow::code_index
