#pragma once
// What an obvious non-claim looks like, decided locally and deterministically:
// the reason a sentence needs no agent (an operative clause, a heading, a
// rhetorical question, talk about the paper itself, a short fragment), and
// the eight hand-made features appended to a sentence embedding for the
// local classifier. Both are pure functions of the sentence text.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrow::extract {

// The first reason that applies to the trimmed text, in this order:
// "empty", "operative_verb", "heading", "rhetorical_q", "this_paper_meta",
// "short_fragment"; none when no reason applies.
std::optional<std::string_view> prefilter_reason(std::string_view sentence);

// The number of values sentence_feature_row appends.
inline constexpr std::size_t kHandFeatures = 8;

// `embedding` followed by eight values: has an ASCII digit, modal verb,
// min(words, 60) / 60, operative verb, heading, ends in "?", statistic,
// UN document symbol (1.0 or 0.0 except the word share).
std::vector<float> sentence_feature_row(std::span<const float> embedding, std::string_view sentence);

}  // namespace tamrow::extract
