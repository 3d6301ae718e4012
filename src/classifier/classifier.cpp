/*
 * Classifies a citing sentence with regular expressions built from constant tables, and extracts
 * its references to numbered parts or LaTeX labels. The matchers live in function-local statics,
 * so each pattern is compiled on first use and then shared. The two classifiers return a function
 * with a confidence and a rationale, or nothing when they find no evidence; neither calls the
 * other, so the order of trying them is up to the caller. The reference finder is separate: it
 * runs each pattern over the whole text and merges the results by position.
 */
#include "classifier/classifier.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tamrow::classifier {

namespace {

// A built-in pattern that does not compile is a broken build, not an input
// problem: stop with the matcher's name.
regex::Regex must_compile(std::string_view pattern, regex::Flag flags, const char* what) {
  auto r = regex::Regex::compile(pattern, flags);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().to_error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Indexed by the numeric value of Function, so the order has to follow the enum. A new enumerator
// needs its name here and a larger array size, because display_name reads the slot without a range
// check.
constexpr std::array<std::string_view, 8> kFunctionNames = {
    "Supporting", "Contrasting", "Mentioning", "Methods", "Background", "Distinguishing", "ExtendedBy", "RefutedBy"};

// Same rule as kFunctionNames, for BluebookSignal: ButCf has the value 5 and its name is the
// sixth.
constexpr std::array<std::string_view, 10> kSignalNames = {"See",    "SeeAlso", "Cf",     "Compare",      "ButSee",
                                                           "ButCf",  "Accord",  "Contra", "SeeGenerally", "EG"};

struct Cue {
  std::string_view phrase;
  Function function;
};
// Phrases must be lower-case ASCII, since they are searched in lowered text, and may hold no regex
// metacharacter but the full stop, the only one cue_matcher escapes. Row order carries no
// priority: the phrases are sorted by length there, and the last match in the text decides.
constexpr std::array<Cue, 34> kCues = {{
    {"as shown by", Function::Supporting},
    {"as demonstrated by", Function::Supporting},
    {"as established by", Function::Supporting},
    {"as proved by", Function::Supporting},
    {"building on", Function::ExtendedBy},
    {"extending the work of", Function::ExtendedBy},
    {"following", Function::Methods},
    {"per the work of", Function::Supporting},
    {"consistent with", Function::Supporting},
    {"in agreement with", Function::Supporting},
    {"unlike", Function::Contrasting},
    {"in contrast to", Function::Contrasting},
    {"contrary to", Function::Contrasting},
    {"departing from", Function::Contrasting},
    {"contradicts", Function::Contrasting},
    {"disagrees with", Function::Contrasting},
    {"failed to", Function::RefutedBy},
    {"incorrectly", Function::RefutedBy},
    {"erroneously", Function::RefutedBy},
    {"did not", Function::RefutedBy},
    {"overlook", Function::RefutedBy},
    {"overlooks", Function::RefutedBy},
    {"overlooked", Function::RefutedBy},
    {"we use", Function::Methods},
    {"we adopt", Function::Methods},
    {"we apply", Function::Methods},
    {"we employ", Function::Methods},
    {"using the", Function::Methods},
    {"for an overview", Function::Background},
    {"for background", Function::Background},
    {"for a review", Function::Background},
    {"see", Function::Mentioning},
    {"for example", Function::Mentioning},
    {"e.g.", Function::Mentioning},
}};

// Compared with whole blank-separated words of the lowered text, so neither "cannot" nor "not,"
// counts.
constexpr std::array<std::string_view, 4> kNegations = {"no", "not", "never", "without"};

// One alternation of the phrases, longest first: at the leftmost position
// where any phrase starts, the longest one that starts there wins, and
// find_all resumes after it, so the matches are the leftmost-longest,
// non-overlapping ones. Phrases match inside words too ("see" in "seems").
// The subject is ASCII-lowered beforehand; no case-insensitive flag, which
// would also fold non-ASCII letters (the Kelvin sign into "k").
const regex::Regex& cue_matcher() {
  static const regex::Regex re = [] {
    std::vector<std::string_view> phrases;
    for (const auto& c : kCues) phrases.push_back(c.phrase);
    // Alternation takes the first alternative that fits, not the longest, so "overlooked" has to
    // come before "overlook" or the shorter cue would be reported.
    std::stable_sort(phrases.begin(), phrases.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string pattern;
    for (auto p : phrases) {
      if (!pattern.empty()) pattern += '|';
      for (char ch : p) {
        // Unescaped, "e.g." would also match "edge".
        if (ch == '.') pattern += '\\';
        pattern += ch;
      }
    }
    return must_compile(pattern, regex::Flag::none, "static pattern set");
  }();
  return re;
}

const regex::Regex& signal_matcher() {
  // The tail ties the signal to the end of the text and stays outside group 1. The search runs
  // left to right, so "But see" is found at its "But" before the "see" inside it, which would give
  // the opposite function. The leading \b keeps "oversee" from counting as "see". In "See, e.g.,"
  // the first word fails because more than blanks and commas follow it, so the match is "e.g.".
  static const regex::Regex re = must_compile(
      R"(\b(But\s+see\s+also|But\s+see|But\s+cf\.?|See\s+also|See\s+generally|See|Cf\.?|Compare|Accord|Contra|e\.?\s*g\.?)[\s,]*$)",
      regex::Flag::caseless | regex::Flag::dollar_endonly, "bluebook signal regex is valid");
  return re;
}

struct CoordPattern {
  const char* pattern;
  CoordRefKind kind;
};
// Group 1 is the value find_coordinate_references stores, so any group placed before it must be
// non-capturing. Case folding is set inside a pattern with (?i), as all are compiled without
// flags; the LaTeX commands therefore stay case-sensitive. A dot in a number is taken only with
// digits after it: "Theorem 3.2." yields "3.2". The last row spells the section sign as its two
// UTF-8 bytes, hence no raw string, and has no \b because the sign is not a word character.
constexpr std::array<CoordPattern, 14> kCoordPatterns = {{
    {R"(\\(?:eq)?ref\{([^}]+)\})", CoordRefKind::Label},
    {R"(\\cref\{([^}]+)\})", CoordRefKind::Label},
    {R"(\\autoref\{([^}]+)\})", CoordRefKind::Label},
    {R"((?i)\b(?:equation|equations|eq\.?|eqs\.?)\s*\(?([0-9]+(?:\.[0-9]+)*)\)?)", CoordRefKind::Equation},
    {R"((?i)\bequation\s+([A-Z][0-9]+(?:\.[0-9]+)*))", CoordRefKind::Equation},
    {R"((?i)\b(?:theorem|thm\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Theorem},
    {R"((?i)\b(?:lemma|lem\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Lemma},
    {R"((?i)\b(?:proposition|prop\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Proposition},
    {R"((?i)\b(?:corollary|cor\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Corollary},
    {R"((?i)\b(?:definition|defn?\.?|def\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Definition},
    {R"((?i)\b(?:figure|figures|fig\.?|figs\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Figure},
    {R"((?i)\b(?:table|tables|tab\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Table},
    {R"((?i)\b(?:section|sec\.?)\s+([0-9]+(?:\.[0-9]+)*))", CoordRefKind::Section},
    {"\xC2\xA7\\s*([0-9]+(?:\\.[0-9]+)*)", CoordRefKind::Section},
}};

const std::vector<std::pair<regex::Regex, CoordRefKind>>& coord_matchers() {
  static const std::vector<std::pair<regex::Regex, CoordRefKind>> all = [] {
    std::vector<std::pair<regex::Regex, CoordRefKind>> v;
    for (const auto& p : kCoordPatterns) v.emplace_back(must_compile(p.pattern, regex::Flag::none, "static pattern"), p.kind);
    return v;
  }();
  return all;
}

}  // namespace

std::string_view display_name(Function f) { return kFunctionNames[static_cast<std::size_t>(f)]; }
std::string stored_text(Function f) { return text::ascii_lower(display_name(f)); }

std::string_view stored_text(ClassificationTier t) {
  switch (t) {
    case ClassificationTier::Bluebook: return "bluebook";
    case ClassificationTier::RuleBased: return "rule_based";
    case ClassificationTier::FineTuned: return "fine_tuned";
    case ClassificationTier::LlmJudge: return "llm_judge";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new tier is not handled.
  return "rule_based";
}

std::string_view display_name(BluebookSignal s) { return kSignalNames[static_cast<std::size_t>(s)]; }
std::string stored_text(BluebookSignal s) { return text::ascii_lower(display_name(s)); }

// Several signals share one function, so the signal cannot be recovered from the result;
// classify_by_bluebook_signal keeps its name in the rationale.
Function function_of(BluebookSignal s) {
  switch (s) {
    case BluebookSignal::See:
    case BluebookSignal::SeeAlso:
    case BluebookSignal::Accord: return Function::Supporting;
    case BluebookSignal::Cf:
    case BluebookSignal::Compare: return Function::Distinguishing;
    case BluebookSignal::ButSee:
    case BluebookSignal::ButCf:
    case BluebookSignal::Contra: return Function::Contrasting;
    case BluebookSignal::SeeGenerally: return Function::Background;
    case BluebookSignal::EG: return Function::Mentioning;
  }
  return Function::Mentioning;
}

// The regex finds the signal, then its written form is reduced to a table key: inner blanks become
// one space, letters lower case, and final dots go. "But Cf." becomes "but cf" and gives ButCf.
std::optional<BluebookSignal> detect_bluebook_signal(std::string_view text) {
  auto m = signal_matcher().find(text);
  // A match limit cannot be reached by this pattern on any text; treat the
  // impossible as "no signal" rather than guess one.
  if (!m || !*m) return std::nullopt;
  const auto written = (*m)->text(1);
  if (!written) return std::nullopt;
  std::string joined;
  for (auto piece : text::split_white_space(*written)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  std::string norm = text::to_lower(joined);
  while (!norm.empty() && norm.back() == '.') norm.pop_back();
  if (norm.empty()) return std::nullopt;
  // Keys are spelled as the steps above leave them, without a final dot. "but see also" has no
  // enumerator of its own and shares ButSee.
  static constexpr std::array<std::pair<std::string_view, BluebookSignal>, 10> kTexts = {{
      {"see", BluebookSignal::See},
      {"see also", BluebookSignal::SeeAlso},
      {"cf", BluebookSignal::Cf},
      {"compare", BluebookSignal::Compare},
      {"but see", BluebookSignal::ButSee},
      {"but see also", BluebookSignal::ButSee},
      {"but cf", BluebookSignal::ButCf},
      {"accord", BluebookSignal::Accord},
      {"contra", BluebookSignal::Contra},
      {"see generally", BluebookSignal::SeeGenerally},
  }};
  for (const auto& [t, s] : kTexts)
    if (norm == t) return s;
  // Of the forms the regex can capture, only the spellings of "e.g." are absent from the table,
  // and they alone begin with an "e", so the first letter is enough.
  if (norm.front() == 'e') return BluebookSignal::EG;
  return std::nullopt;
}

std::optional<CitationClassification> classify_by_bluebook_signal(std::string_view text, const time::Clock& clock) {
  auto s = detect_bluebook_signal(text);
  if (!s) return std::nullopt;
  return CitationClassification{function_of(*s), 1.0F, ClassificationTier::Bluebook,
                                "bluebook signal: " + std::string(display_name(*s)), clock.now()};
}

std::optional<CitationClassification> classify_by_cue_phrases(std::string_view text, const time::Clock& clock) {
  const std::string lowered = text::ascii_lower(text);
  auto matches = cue_matcher().find_all(lowered);
  if (!matches || matches->empty()) return std::nullopt;
  // Only the last cue is considered: when it is negated the result is empty, and earlier cues are
  // not tried instead.
  const auto& last = matches->back();
  const std::string_view phrase = last.str();
  auto words = text::split_white_space(std::string_view(lowered).substr(0, last.span().begin));
  // Start of the window of four words, or fewer near the beginning of the text. In "we do not
  // think this is consistent with" six words precede the cue, so from is 2 and the first word
  // checked is "not": no classification. One more word in between would put it out of reach.
  const std::size_t from = words.size() > 4 ? words.size() - 4 : 0;
  for (std::size_t i = from; i < words.size(); ++i)
    if (std::find(kNegations.begin(), kNegations.end(), words[i]) != kNegations.end()) return std::nullopt;
  for (const auto& c : kCues)
    if (c.phrase == phrase)
      return CitationClassification{c.function, 0.65F, ClassificationTier::RuleBased, "rule:" + std::string(c.phrase),
                                    clock.now()};
  return std::nullopt;
}

std::string_view stored_text(CoordRefKind k) {
  static constexpr std::array<std::string_view, 10> names = {
      "equation", "theorem", "lemma", "proposition", "corollary", "definition", "figure", "table", "section", "label"};
  return names[static_cast<std::size_t>(k)];
}

// For "Eq. (4)" the stored value is "4", the text is the whole match with both parentheses, and
// start is the byte offset of the "E".
std::vector<CoordRef> find_coordinate_references(std::string_view text) {
  std::vector<CoordRef> refs;
  for (const auto& [re, kind] : coord_matchers()) {
    auto matches = re.find_all(text);
    // A pattern whose search fails is skipped, and the others still contribute.
    if (!matches) continue;
    for (const auto& m : *matches) {
      auto value = m.text(1);
      if (!value || value->empty()) continue;
      refs.push_back(CoordRef{kind, std::string(*value), std::string(m.str()), m.span().begin});
    }
  }
  // Matches arrive grouped by pattern, so they are sorted into text order; equal starts keep the
  // order of kCoordPatterns. The sort must precede std::unique, which compares neighbours only.
  std::stable_sort(refs.begin(), refs.end(), [](const CoordRef& a, const CoordRef& b) { return a.start < b.start; });
  refs.erase(std::unique(refs.begin(), refs.end(),
                         [](const CoordRef& a, const CoordRef& b) {
                           // The start is part of the comparison, so a theorem named twice in the
                           // sentence is reported twice.
                           return a.kind == b.kind && a.value == b.value && a.start == b.start;
                         }),
             refs.end());
  return refs;
}

}  // namespace tamrow::classifier
