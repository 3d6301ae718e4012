#include "compose/lean/terms.hpp"

#include <fmt/core.h>

namespace tamrow::compose::lean {

Term iri(std::string value) { return Term{TermKind::Iri, std::move(value), {}, {}}; }

Term blank(std::string label) { return Term{TermKind::Blank, std::move(label), {}, {}}; }

Term literal(std::string lexical, std::string_view datatype) {
  Term t{TermKind::Literal, std::move(lexical), {}, {}};
  if (datatype != kXsdString) t.datatype = std::string(datatype);
  return t;
}

Term lang_literal(std::string lexical, std::string_view language) {
  Term t{TermKind::Literal, std::move(lexical), {}, std::string(language)};
  // Language tags compare without regard to case; one spelling is kept.
  for (char& c : t.language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

namespace {

// An N-Triples literal: the quote, the backslash and the two line breaks
// escaped by name, every other control (the tab too) as \uXXXX in upper-case
// hex. JSON's string writer names more controls and writes lower-case hex,
// so the form stays its own.
std::string escape_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

std::string to_ntriples(const Term& t) {
  switch (t.kind) {
    case TermKind::Iri: return fmt::format("<{}>", t.value);
    case TermKind::Blank: return fmt::format("_:{}", t.value);
    case TermKind::Literal: break;
  }
  std::string out = fmt::format("\"{}\"", escape_string(t.value));
  if (!t.language.empty()) {
    out += "@" + t.language;
  } else if (!t.datatype.empty()) {
    out += fmt::format("^^<{}>", t.datatype);
  }
  return out;
}

}  // namespace tamrow::compose::lean
