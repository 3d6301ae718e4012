/*
 * Turns one search solution into a hit, leaving a field at its default when its term is missing or
 * of the wrong kind.
 */
#include "compose/lean/hit.hpp"

#include "base/text.hpp"

namespace tamrow::compose::lean {

std::string kind_local_name(std::string_view iri) {
  // The '#' cut comes first: "a/b#c/D" becomes "c/D" and then "D".
  if (auto hash = iri.rfind('#'); hash != std::string_view::npos) iri = iri.substr(hash + 1);
  if (auto slash = iri.rfind('/'); slash != std::string_view::npos) iri = iri.substr(slash + 1);
  return std::string(iri);
}

namespace {

bool is_literal(const std::optional<Term>& t) { return t && t->kind == TermKind::Literal; }

std::string cut_statement(const std::string& text) {
  // Counts decoded characters, not bytes, so the cut never falls inside a UTF-8 sequence. A text
  // of exactly 400 characters comes back whole; one of 401 keeps 400 and gains the ellipsis.
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kStatementMaxChars; ++chars) {
    if (pos >= text.size()) return text;
    pos += text::decode_next(text, pos).length;
  }
  if (pos >= text.size()) return text;
  return text.substr(0, pos) + "\u2026";
}

}  // namespace

std::optional<LeanHit> map_solution(const DeclSolution& s, std::string_view project_key) {
  if (s.name.kind != TermKind::Literal) return std::nullopt;
  LeanHit h;
  h.project_key = std::string(project_key);
  h.decl_name = s.name.value;
  if (s.kind && s.kind->kind == TermKind::Iri) h.decl_kind = kind_local_name(s.kind->value);
  if (is_literal(s.stmt)) h.statement = cut_statement(s.stmt->value);
  if (is_literal(s.loc)) h.file = s.loc->value;
  h.has_sorry = is_literal(s.sorry) && s.sorry->value == "true";
  return h;
}

}  // namespace tamrow::compose::lean
