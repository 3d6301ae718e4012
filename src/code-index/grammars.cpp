/*
 * Maps each language to its tree-sitter grammar; a value outside the enumerators gets the Python
 * grammar.
 */
#include "code-index/grammars.hpp"

namespace tamrow::code_index {

const TSLanguage* grammar_of(CodeLanguage language) {
  switch (language) {
    case CodeLanguage::Python: return tree_sitter_python();
    case CodeLanguage::Cpp: return tree_sitter_cpp();
    case CodeLanguage::Rust: return tree_sitter_rust();
  }
  return tree_sitter_python();
}

}  // namespace tamrow::code_index
