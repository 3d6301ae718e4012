#pragma once
// A small N-Triples reader for fixtures and benchmarks: one triple per line,
// IRIs in angle brackets, blank nodes as _:label, literals with the string
// escapes (\t \b \n \r \f \" \' \\ \uXXXX \UXXXXXXXX) and an optional
// @language or ^^<datatype>. Comments and blank lines are skipped. Errors
// name the line: "line 3: expected '.' at the end of a triple".

#include "base/result.hpp"
#include "compose/lean/terms.hpp"

#include <string_view>
#include <vector>

namespace tamrow::compose::lean {

Res<std::vector<Triple>> parse_ntriples(std::string_view text);

}  // namespace tamrow::compose::lean
