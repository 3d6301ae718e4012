#pragma once
// What a code tier yields: the definitions found in a project's source
// files (CodeSymbol) and the uses of defined names (CodeReference), as
// plain values in the order the tier produced them (earlier files first,
// tag order within a file).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::code_index {

// Structural: from syntax tags. Semantic: from an indexer that knows the
// language (a reference it reports is resolved).
enum class CodeTier { Structural, Semantic };

// "structural", "semantic": how a tier is stored and shown.
std::string_view tier_name(CodeTier tier);

struct CodeSymbol {
  // The structural tier's form: "<lang> <file>#<name>:<line>".
  std::string symbol_id;
  std::string name;
  std::string lang;         // "python", "cpp", "rust"
  std::string file;         // relative to the project root, "/" separators
  std::string syntax_type;  // the tag's type word: "function", "class", ...
  std::uint64_t line = 0;   // 1-based
  CodeTier tier = CodeTier::Structural;

  bool operator==(const CodeSymbol&) const = default;
};

struct CodeReference {
  std::string file;    // the file in which the use occurs
  std::string target;  // symbol_id of the referenced symbol
  std::uint64_t line = 0;
  CodeTier tier = CodeTier::Structural;
  // True when an indexer resolved the target; false when it was matched
  // by name within the file.
  bool resolved = false;

  bool operator==(const CodeReference&) const = default;
};

struct CodeGraph {
  std::vector<CodeSymbol> symbols;
  std::vector<CodeReference> references;
};

// `overlay` replaces, file by file, what `base` holds for every file in
// which the overlay defines a symbol (references alone do not claim a
// file): the base's records of the other files in base order, then all of
// the overlay's in overlay order.
CodeGraph merge_code_tiers(CodeGraph base, CodeGraph overlay);

}  // namespace tamrow::code_index
