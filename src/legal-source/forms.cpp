/*
 * Reads legal citations out of free text and bibliography fields by plain scanning. A HUDOC
 * citation stands or falls with its application number; respondent and year are optional, and
 * hudoc_from_bib fills gaps in them from other fields. The Bluebook parser instead needs every
 * part and returns the first error it meets, together with the text at fault. Failures come back
 * as values, and results copy what they keep from the input.
 */
#include "legal-source/forms.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::legal_source {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns i itself when no digit stands there, so callers can take the difference as the run's
// length.
std::size_t digit_run_end(std::string_view t, std::size_t i) {
  while (i < t.size() && is_digit(t[i])) ++i;
  return i;
}

// Finds the first run of one to five digits followed by a slash and exactly two digits. Digit runs
// are taken whole, so 123456/78 does not match through its last five digits.
std::optional<std::string> find_application_number(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    const std::size_t end = digit_run_end(t, i);
    // A run that reaches the end of the text has no slash after it, and nothing is left to search.
    if (end == t.size()) return std::nullopt;
    const std::size_t len = end - i;
    if (len >= 1 && len <= 5 && t[end] == '/') {
      const std::size_t second = end + 1;
      const std::size_t second_end = digit_run_end(t, second);
      if (second_end - second == 2) return std::string(t.substr(i, second_end - i));
      // The digits after the slash may start a number themselves: in 12/345/67 the first try fails
      // on three digits, and the next finds 345/67.
      i = second;  // resume right after the slash
      continue;
    }
    i = end;
  }
  return std::nullopt;
}

// First occurrence of `sep`, whose 'v' may be either case.
std::size_t find_separator(std::string_view t, std::string_view sep) {
  for (std::size_t i = 0; i + sep.size() <= t.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < sep.size() && ok; ++k) {
      const char c = t[i + k];
      ok = sep[k] == 'v' ? (c == 'v' || c == 'V') : c == sep[k];
    }
    if (ok) return i;
  }
  return std::string_view::npos;
}

// Looks for " v. " in the whole text before trying " v ", then keeps letters and spaces up to the
// first other character: "A v. United Kingdom, 2001" gives "United Kingdom". If nothing is left
// after one separator, the other gets its turn.
std::optional<std::string> find_respondent(std::string_view t) {
  for (std::string_view sep : {std::string_view(" v. "), std::string_view(" v ")}) {
    const std::size_t at = find_separator(t, sep);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = t.substr(at + sep.size());
    std::size_t pos = 0;
    while (pos < rest.size()) {
      const text::Decoded d = text::decode_next(rest, pos);
      if (!(d.valid && (d.cp == U' ' || text::is_alphabetic(d.cp)))) break;
      pos += d.length;
    }
    const std::string_view kept = text::trim(rest.substr(0, pos));
    if (!kept.empty()) return std::string(kept);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_year(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    const std::size_t end = digit_run_end(t, i);
    // Only a run of exactly four digits counts, so no year is cut out of a longer number. A value
    // outside 1900 to 2099 is passed over and the search goes on.
    if (end - i == 4) {
      const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(t.substr(i, 4))));
      if (v >= 1900 && v <= 2099) return v;
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

// Accepts one leading "+" and then digits only; empty input, a lone "+", blanks and a minus sign
// give no value.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // sum cannot overflow. 4294967295 passes and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::variant<cite::HudocCitation, HudocParseFailure> parse_hudoc_citation(std::string_view text) {
  const std::string_view t = text::trim(text);
  auto number = find_application_number(t);
  if (!number) return HudocParseFailure{std::string(t)};
  cite::HudocCitation out;
  out.application_number = std::move(*number);
  out.respondent = find_respondent(t);
  out.year = find_year(t);
  return out;
}

// Separates entries that are not ECHR cases (NotApplicable) from those that are but carry no
// usable number (MalformedHudoc). Both court and number must be present, and the court name is
// compared without regard to ASCII case.
HudocFromBib hudoc_from_bib(const BibFields& fields) {
  const auto court = fields.find("court");
  const auto number = fields.find("number");
  if (court == fields.end() || number == fields.end()) return NotApplicable{};
  if (!text::ascii_iequals(court->second, "echr") && !text::ascii_iequals(court->second, "ecthr"))
    return NotApplicable{};
  auto parsed = parse_hudoc_citation(number->second);
  if (auto* failed = std::get_if<HudocParseFailure>(&parsed))
    return MalformedHudoc{number->second,
                          fmt::format("no HUDOC application number (d{{1,5}}/dd) found in: {}", failed->input)};
  auto cite = std::get<cite::HudocCitation>(std::move(parsed));
  // The title is consulted only if the number field named no respondent. Here " v " is tried
  // first, the "v" must be lower case, and the rest of the title is kept whole, punctuation
  // included.
  if (!cite.respondent) {
    if (const auto title = fields.find("title"); title != fields.end()) {
      const std::string_view t = title->second;
      std::size_t at = t.find(" v ");
      std::size_t len = 3;
      if (at == std::string_view::npos) {
        at = t.find(" v. ");
        len = 4;
      }
      if (at != std::string_view::npos) cite.respondent = std::string(text::trim(t.substr(at + len)));
    }
  }
  // A year found in the number field wins over the year field. A year field that is not a plain
  // number leaves the year unset without failing the entry.
  if (!cite.year) {
    if (const auto year = fields.find("year"); year != fields.end() && !year->second.empty())
      cite.year = parse_u32_decimal(year->second);
  }
  return cite;
}

std::string_view bluebook_error_name(BluebookErrorKind kind) {
  switch (kind) {
    case BluebookErrorKind::MissingComma: return "missing comma";
    case BluebookErrorKind::MalformedCitation: return "malformed citation";
    case BluebookErrorKind::InvalidVolume: return "invalid volume";
    case BluebookErrorKind::InvalidPage: return "invalid page";
    case BluebookErrorKind::InvalidYear: return "invalid year";
    case BluebookErrorKind::MissingParenthetical: return "missing parenthetical";
  }
  return "invalid citation";
}

// Splits at the first comma, then works from the back: "Roe v. Wade, 410 U.S. 113 (1973)" gives
// the name, the year 1973 from the parentheses, and the tokens 410, U.S. and 113 as volume,
// reporter and page. The year is checked before the volume and page, so it is the error reported
// when several are bad.
std::variant<cite::BluebookCitation, BluebookParseError> parse_bluebook_citation(std::string_view text) {
  using K = BluebookErrorKind;
  const std::string_view t = text::trim(text);
  const std::size_t comma = t.find(',');
  if (comma == std::string_view::npos) return BluebookParseError{K::MissingComma, std::string(t)};
  cite::BluebookCitation out;
  out.case_name = std::string(text::trim(t.substr(0, comma)));
  const std::string_view r = text::trim(t.substr(comma + 1));
  const std::size_t close = r.rfind(')');
  // Takes the last closing parenthesis and the nearest opening one before it; text after the pair
  // is ignored.
  const std::size_t open = close == std::string_view::npos ? close : r.rfind('(', close);
  if (close == std::string_view::npos || open == std::string_view::npos)
    return BluebookParseError{K::MissingParenthetical, std::string(r)};
  const auto inside = text::split_white_space(r.substr(open + 1, close - open - 1));
  if (inside.empty()) return BluebookParseError{K::MissingParenthetical, std::string(r)};
  // Only the last word must be a year, so (9th Cir. 1999) is accepted, though the court is not
  // stored.
  const auto year = parse_u32_decimal(inside.back());
  if (!year) return BluebookParseError{K::InvalidYear, std::string(inside.back())};
  out.year = *year;
  const std::string_view c = text::trim(r.substr(0, open));
  const auto tokens = text::split_white_space(c);
  // Volume, page and at least one reporter word are needed; with fewer tokens the loop below would
  // leave the reporter empty.
  if (tokens.size() < 3) return BluebookParseError{K::MalformedCitation, std::string(c)};
  const auto volume = parse_u32_decimal(tokens.front());
  if (!volume) return BluebookParseError{K::InvalidVolume, std::string(tokens.front())};
  const auto page = parse_u32_decimal(tokens.back());
  if (!page) return BluebookParseError{K::InvalidPage, std::string(tokens.back())};
  out.volume = *volume;
  out.first_page = *page;
  // Joins the tokens between volume and page with single spaces, so a run of blanks inside "F.
  // Supp." does not survive.
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (i > 1) out.reporter += ' ';
    out.reporter += tokens[i];
  }
  return out;
}

// Strips parentheses of either kind from both ends without pairing them: "((a)(b))" becomes
// "a)(b". The result is a view into the caller's text.
std::string_view trim_parentheses(std::string_view s) {
  while (!s.empty() && (s.front() == '(' || s.front() == ')')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '(' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

BluebookParseError federal_register_invalid_year(std::string_view token) {
  return BluebookParseError{BluebookErrorKind::InvalidYear, std::string(token)};
}

}  // namespace tamrow::legal_source
