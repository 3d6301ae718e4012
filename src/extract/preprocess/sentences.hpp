#pragma once
// Sentence boundaries inside one paragraph.
//
// A ".", "!" or "?" ends a sentence when it is the paragraph's last byte, or
// when ASCII white space follows it and then the end of the paragraph or a
// character that can open a sentence: an uppercase letter, an ASCII digit,
// '"', '(', U+2018 or U+201C. A full stop after one of a fixed list of
// abbreviations ("Dr", "e.g", "U.S", ...) never ends one. Anything else, a
// closing bracket or quotation mark right after the terminator included,
// keeps the sentence going; so do "$3.5$" and "x. \cite{k}", where no white
// space or no opening character follows the full stop.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace tamrow::extract {

// A half-open byte range of the paragraph, untrimmed.
struct SentenceRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const SentenceRange&, const SentenceRange&) = default;
};

// The 40 words (without their final full stop, compared case-sensitively)
// after which a full stop does not end a sentence.
std::span<const std::string_view> abbreviations();

// The sentence ranges of paragraph `p`, in order, covering it; ranges that
// hold only white space are included (the caller drops them).
std::vector<SentenceRange> split_sentences(std::string_view p);

}  // namespace tamrow::extract
