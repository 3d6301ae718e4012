/*
 * Judges a sentence by fixed patterns and simple counts, in two forms. prefilter_reason stops at
 * the first rule that fits, while sentence_feature_row records its signals independently, so a
 * heading ending in "?" sets two flags. Both trim the text first and share the operative-verb and
 * heading patterns, so changing one of those alters both results.
 */
#include "extract/prefilter.hpp"

#include "base/text.hpp"
#include "extract/patterns.hpp"

#include <algorithm>

namespace tamrow::extract {

namespace {

// Anchored at the start, after an optional number, dot and <u>: "3. <u>Calls upon</u> States"
// matches, "The Council urges" does not.
const regex::Regex& operative_verb() {
  static const regex::Regex re = compile_fixed(
      R"((?i)^\s*\d*\s*\.?\s*(<u>)?\s*(calls upon|calls for|urges|requests|recommends|encourages|decides|demands|proposes|reaffirms|invites|adopts|endorses|affirms|condemns|emphasizes|stresses|notes with|expresses|further (recommends|requests|invites|calls))\b)");
  return re;
}
// Either one to six "#" and a space, or bold markers around the whole text: "**Scope**" matches,
// "**Scope** of work" does not.
const regex::Regex& heading() {
  static const regex::Regex re = compile_fixed(R"(^\s*#{1,6}\s|^\s*\*\*[^*]+\*\*\s*$)");
  return re;
}
const regex::Regex& this_paper() {
  static const regex::Regex re = compile_fixed(
      R"((?i)\b(this (paper|position paper|committee)|in this paper|we will (examine|discuss|explore|now))\b)");
  return re;
}
const regex::Regex& modal() {
  static const regex::Regex re = compile_fixed(R"((?i)\b(should|must|shall|ought to)\b)");
  return re;
}
const regex::Regex& statistic() {
  static const regex::Regex re = compile_fixed(
      R"(\d+(\.\d+)?\s*%|\bpercent\b|[$£€]\s?\d|\b\d+(\.\d+)?\s*(million|billion|trillion)\b|\b\d{2,3}(,\d{3})+\b)");
  return re;
}
const regex::Regex& document_symbol() {
  static const regex::Regex re = compile_fixed(R"(\b[AS]/RES/\d|\bA/HRC/\d|\bA/\d{2}/\d)");
  return re;
}

bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

float flag(bool b) { return b ? 1.0f : 0.0f; }

}  // namespace

std::optional<std::string_view> prefilter_reason(std::string_view sentence) {
  const std::string_view t = text::trim(sentence);
  // Must come first, because the back() call below needs a non-empty view.
  if (t.empty()) return "empty";
  if (matches(operative_verb(), t)) return "operative_verb";
  if (matches(heading(), t)) return "heading";
  if (t.back() == '?') return "rhetorical_q";
  if (matches(this_paper(), t)) return "this_paper_meta";
  // A digit rescues short text: "Unemployment fell 3%" passes, "A brief note" does not.
  if (text::split_white_space(t).size() < 5 && !has_ascii_digit(t)) return "short_fragment";
  return std::nullopt;
}

std::vector<float> sentence_feature_row(std::span<const float> embedding, std::string_view sentence) {
  const std::string_view t = text::trim(sentence);
  std::vector<float> row;
  row.reserve(embedding.size() + kHandFeatures);
  row.assign(embedding.begin(), embedding.end());
  // Capped so that the share stays within 0 to 1: 15 words give 0.25, and 90 give 1.
  const auto words = static_cast<float>(std::min<std::size_t>(text::split_white_space(t).size(), 60));
  // The order of these pushes is the column layout, and their number must equal kHandFeatures.
  row.push_back(flag(has_ascii_digit(t)));
  row.push_back(flag(matches(modal(), t)));
  row.push_back(words / 60.0f);
  row.push_back(flag(matches(operative_verb(), t)));
  row.push_back(flag(matches(heading(), t)));
  row.push_back(flag(!t.empty() && t.back() == '?'));
  row.push_back(flag(matches(statistic(), t)));
  row.push_back(flag(matches(document_symbol(), t)));
  return row;
}

}  // namespace tamrow::extract
