/*
 * Describes the JSON form of finding requests, renders evidence coordinates as text and runs the
 * L4 check, which compares the wording of an explanation with a surface text. The enum tables
 * serve both the JSON descriptions and the name functions, so a name is spelled in one place. For
 * the check, check_l4 gets lower-case phrases from extract_l4_phrases and searches the lower-cased
 * surface text for each; the phrases it misses become the divergent list.
 */
#include "claims/findings.hpp"

#include "base/json_value.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tamrow::claims {

const json::EnumNames<FindingSeverity>& json_enum(json::Tag<FindingSeverity>) {
  static const json::EnumNames<FindingSeverity> names{
      {{FindingSeverity::Critical, "critical"}, {FindingSeverity::Warning, "warning"}, {FindingSeverity::Info, "info"}}};
  return names;
}

const json::EnumNames<EvidenceCoordKind>& json_enum(json::Tag<EvidenceCoordKind>) {
  static const json::EnumNames<EvidenceCoordKind> names{{{EvidenceCoordKind::Page, "page"},
                                                         {EvidenceCoordKind::Line, "line"},
                                                         {EvidenceCoordKind::FigureId, "figure_id"},
                                                         {EvidenceCoordKind::EquationId, "equation_id"},
                                                         {EvidenceCoordKind::SectionId, "section_id"}}};
  return names;
}

std::string_view severity_name(FindingSeverity s) {
  for (const auto& [v, n] : json_enum(json::Tag<FindingSeverity>{}).items)
    if (v == s) return n;
  // Reached only by a value that the table does not list.
  return "info";
}

std::string_view coord_kind_name(EvidenceCoordKind k) {
  for (const auto& [v, n] : json_enum(json::Tag<EvidenceCoordKind>{}).items)
    if (v == k) return n;
  return "page";
}

const json::Record<EvidenceCoord>& json_record(json::Tag<EvidenceCoord>) {
  static const auto r =
      json::Record<EvidenceCoord>("EvidenceCoord").field("kind", &EvidenceCoord::kind).field("value", &EvidenceCoord::value);
  return r;
}

const json::Record<RegisterFindingRequest>& json_record(json::Tag<RegisterFindingRequest>) {
  static const auto r = json::Record<RegisterFindingRequest>("RegisterFindingRequest")
                            .field("agent", &RegisterFindingRequest::agent)
                            .field("explanation", &RegisterFindingRequest::explanation)
                            .field("severity", &RegisterFindingRequest::severity)
                            .field("evidence_coords", &RegisterFindingRequest::evidence_coords)
                            .field("claim_id", &RegisterFindingRequest::claim_id)
                            .field("span_ids", &RegisterFindingRequest::span_ids, json::MayBeAbsent)
                            .field("rule_id", &RegisterFindingRequest::rule_id);
  return r;
}

const json::Record<RegisterNoFindingsRequest>& json_record(json::Tag<RegisterNoFindingsRequest>) {
  static const auto r = json::Record<RegisterNoFindingsRequest>("RegisterNoFindingsRequest")
                            .field("agent", &RegisterNoFindingsRequest::agent)
                            .field("scope_summary", &RegisterNoFindingsRequest::scope_summary)
                            .field("scope_node_ids", &RegisterNoFindingsRequest::scope_node_ids, json::MayBeAbsent);
  return r;
}

// Written by hand, which fixes the member order and leaves out blanks. Only `value` needs
// escaping, as the kind names come from a fixed table; json::write adds its quotes, so the format
// string has none there. A page coordinate "12" gives [{"kind":"page","value":"12"}], and an empty
// list gives [].
std::string evidence_coords_json(const std::vector<EvidenceCoord>& coords) {
  std::string out = "[";
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i) out += ',';
    out += fmt::format(R"({{"kind":"{}","value":{}}})", coord_kind_name(coords[i].kind),
                       json::write(json::json(coords[i].value)));
  }
  return out + "]";
}

std::string evidence_coords_debug(const std::vector<EvidenceCoord>& coords) {
  // Indexed by the enumerator's number, so the order must follow EvidenceCoordKind. A kind added
  // there needs a name here too, or the lookup runs past the end.
  static constexpr std::array<std::string_view, 5> kVariant = {"Page", "Line", "FigureId", "EquationId", "SectionId"};
  std::string out = "[";
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("EvidenceCoord {{ kind: {}, value: {} }}", kVariant[static_cast<std::size_t>(coords[i].kind)],
                       json::debug_quoted(coords[i].value));
  }
  return out + "]";
}

std::string_view l4_status_name(L4Status s) {
  switch (s) {
    case L4Status::Consistent: return "consistent";
    case L4Status::Divergent: return "divergent";
    case L4Status::Skipped: return "skipped";
  }
  return "skipped";
}

namespace {

// The words are lower case and compared exactly, so callers lower-case first. The array size has
// to change with the list: a count set too high would add empty entries.
constexpr std::array<std::string_view, 71> kStopWords = {
    "the",  "a",     "an",    "and",    "or",    "but",   "is",    "are",  "was",  "were",  "be",   "been",
    "being", "have", "has",   "had",    "do",    "does",  "did",   "of",   "in",   "on",    "at",   "to",
    "for",  "with",  "by",    "from",   "as",    "this",  "that",  "these", "those", "it",   "its",  "if",
    "then", "than",  "so",    "not",    "no",    "yes",   "we",    "you",  "they", "i",     "he",   "she",
    "her",  "his",   "their", "our",    "your",  "any",   "some",  "all",  "each", "such",  "would", "could",
    "should", "will", "shall", "may",   "might", "must",  "into",  "onto", "upon", "via",   "per"};

bool is_stop_word(std::string_view lower) {
  return std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end();
}

// Hyphens are kept even at the ends of a token, so "-0.5" does not lose its sign.
bool kept_char(char32_t c) { return c == U'-' || text::is_alphanumeric(c); }

// The token without leading and trailing characters that are neither
// letters, numbers nor hyphens.
std::string_view trim_token(std::string_view token) {
  // `first` starts at the token's size to mean that nothing has been kept yet, which gives an
  // empty result for pure punctuation. Stepping by decoded characters keeps the cut from falling
  // inside a multi-byte one. Only the ends are trimmed: "(3.5%)," becomes "3.5".
  std::size_t first = token.size(), end = 0;
  for (std::size_t pos = 0; pos < token.size();) {
    const auto d = text::decode_next(token, pos);
    if (kept_char(d.cp)) {
      if (first == token.size()) first = pos;
      end = pos + d.length;
    }
    pos += d.length;
  }
  if (first == token.size()) return {};
  return token.substr(first, end - first);
}

}  // namespace

// Neighbouring capitalised words form one phrase, and each other word that is kept stands alone.
// "The Wilson Score interval fails" gives "fails", "interval" and "wilson score", as "The" is a
// stop word.
std::vector<std::string> extract_l4_phrases(std::string_view explanation) {
  std::vector<std::string> phrases;
  std::vector<std::string_view> run;
  // Closes the current run of capitalised words and does nothing when there is none. It has to run
  // at each word that breaks a run, or words from both sides of the gap would be joined, and once
  // after the loop for a run that reaches the end of the text.
  auto flush = [&] {
    if (run.empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < run.size(); ++i) {
      if (i) joined += ' ';
      joined += run[i];
    }
    run.clear();
    std::string lower = text::to_lower(joined);
    if (lower.size() >= 3 && !is_stop_word(lower)) phrases.push_back(std::move(lower));
  };
  for (std::string_view raw : text::split_white_space(explanation)) {
    const std::string_view token = trim_token(raw);
    // The length is in bytes, so a two-letter word with an accent can pass. A short token also
    // breaks a run: "Type II Error" gives "error" and "type", not one phrase.
    if (token.size() < 3) {
      flush();
      continue;
    }
    std::string lower = text::to_lower(token);
    if (is_stop_word(lower)) {
      flush();
    } else if (token.front() >= 'A' && token.front() <= 'Z') {
      // Kept in its original case, as a view into the explanation; flush lower-cases the joined
      // phrase. Only ASCII capitals lead here, so a word starting with "É" becomes a phrase of its
      // own.
      run.push_back(token);
    } else {
      flush();
      phrases.push_back(std::move(lower));
    }
  }
  flush();
  // std::unique removes only adjacent duplicates, so the sort must come first. It also makes the
  // order of the divergent list independent of the word order in the explanation.
  std::sort(phrases.begin(), phrases.end());
  phrases.erase(std::unique(phrases.begin(), phrases.end()), phrases.end());
  return phrases;
}

L4Result check_l4(std::string_view explanation, std::string_view surface_text) {
  const auto phrases = extract_l4_phrases(explanation);
  L4Result out;
  // With no phrases there is nothing to compare, and the result keeps the status L4Result starts
  // with.
  if (phrases.empty()) return out;
  const std::string surface = text::to_lower(surface_text);
  // A plain substring search: "rate" is found inside "accurate", while a phrase of several words
  // needs the same single spaces between them in the surface text. One missing phrase is enough to
  // make the result Divergent.
  for (const auto& p : phrases)
    if (surface.find(p) == std::string::npos) out.divergent.push_back(p);
  out.status = out.divergent.empty() ? L4Status::Consistent : L4Status::Divergent;
  return out;
}

}  // namespace tamrow::claims
