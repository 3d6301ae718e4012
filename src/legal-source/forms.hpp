#pragma once
// Legal citations in the forms writers use, parsed into the entry record's
// legal identifiers. Pure functions over text: no I/O, no state.
//
//   - an application citation of the human-rights court ("Alpha v. Austria,
//     no. 12345/67, 2010"), alone or from a BibTeX entry's fields;
//   - a US case citation in reporter form ("Alpha v. Beta, 347 U.S. 483
//     (1954)").

#include "cite/library/record_ident.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::legal_source {

// The trimmed input when no application number (1-5 digits, '/', 2 digits)
// is found in it.
struct HudocParseFailure {
  std::string input;
  friend bool operator==(const HudocParseFailure&, const HudocParseFailure&) = default;
};

// Application number, respondent (after " v. " or " v ", either case of v)
// and the first free-standing year 1900-2099.
std::variant<cite::HudocCitation, HudocParseFailure> parse_hudoc_citation(std::string_view text);

// The outcomes of reading a BibTeX entry as a human-rights-court citation.
struct NotApplicable {
  friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
};
struct MalformedHudoc {
  std::string raw_number;  // the `number` field exactly as given
  std::string message;
  friend bool operator==(const MalformedHudoc&, const MalformedHudoc&) = default;
};
using HudocFromBib = std::variant<NotApplicable, cite::HudocCitation, MalformedHudoc>;

using BibFields = std::map<std::string, std::string, std::less<>>;

// Applies only when `court` is "echr" or "ecthr" (ASCII case ignored, no
// trimming) and `number` is present. A respondent or year missing from the
// number is taken from `title` and `year`.
HudocFromBib hudoc_from_bib(const BibFields& fields);

enum class BluebookErrorKind {
  MissingComma,
  MalformedCitation,
  InvalidVolume,
  InvalidPage,
  InvalidYear,
  MissingParenthetical,
};

struct BluebookParseError {
  BluebookErrorKind kind;
  std::string text;  // the part of the input that failed
  friend bool operator==(const BluebookParseError&, const BluebookParseError&) = default;
};

std::string_view bluebook_error_name(BluebookErrorKind kind);

// "Case name, VOLUME REPORTER... PAGE (... YEAR)". The case name ends at
// the first comma; the year is the last word of the last parenthetical.
std::variant<cite::BluebookCitation, BluebookParseError> parse_bluebook_citation(std::string_view text);

// The text left after removing every leading and trailing '(' or ')'.
std::string_view trim_parentheses(std::string_view text);

// The year error of a Federal Register citation's year token.
BluebookParseError federal_register_invalid_year(std::string_view token);

// Optional '+', then ASCII digits only, at most 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace tamrow::legal_source
