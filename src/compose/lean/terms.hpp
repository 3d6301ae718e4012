#pragma once
// RDF terms and triples as the Lean declaration stores hold them.
//
// A literal keeps its lexical form and either a datatype IRI or a language
// tag. A literal written without either is an xsd:string literal: the two
// spellings are one term, so `datatype` is empty for both.

#include <optional>
#include <string>
#include <string_view>

namespace tamrow::compose::lean {

inline constexpr std::string_view kXsdString = "http://www.w3.org/2001/XMLSchema#string";
inline constexpr std::string_view kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kRdfLangString =
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#langString";

enum class TermKind { Iri, Blank, Literal };

struct Term {
  TermKind kind = TermKind::Iri;
  // The IRI, the blank node label (without "_:") or the literal's lexical form.
  std::string value;
  // Literals only: a datatype IRI other than xsd:string, or empty.
  std::string datatype;
  // Literals only: the language tag in lower case, or empty.
  std::string language;

  friend bool operator==(const Term&, const Term&) = default;
};

Term iri(std::string value);
Term blank(std::string label);
// A literal with an optional datatype (xsd:string is dropped, see above).
Term literal(std::string lexical, std::string_view datatype = {});
Term lang_literal(std::string lexical, std::string_view language);

struct Triple {
  Term subject;
  Term predicate;
  Term object;
  friend bool operator==(const Triple&, const Triple&) = default;
};

// N-Triples form of one term, for messages and test output.
std::string to_ntriples(const Term& t);

}  // namespace tamrow::compose::lean
