#pragma once
// The one sentence reader: where a sentence of prose ends, with one list of
// abbreviations, for plain text and for LaTeX. Claim extraction segments
// documents with it, the citation contexts take the citing sentence from
// it, and the single-sentence-paragraph rule counts with its list.
//
// A ".", "!" or "?" ends a sentence when it is the text's last byte, or
// when ASCII white space follows it and then the end of the text or a
// character that can open a sentence: an uppercase letter, an ASCII digit,
// '"', '(', U+2018 or U+201C; in LaTeX also a command that begins a
// sentence (`\textcite{k} shows`, `\emph{Note}`; not a parenthetical
// citation, which belongs to the sentence before it), inline math, a brace
// and an opening quote "`". A full stop after an abbreviation ("Thm",
// "e.g", "et al", "U.S") never ends one. Anything else, a closing bracket
// or quotation mark right after the terminator included, keeps the
// sentence going, except in LaTeX the braces that close right after it. The cost is linear in the text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::latex_bridge {

// A half-open byte range of the text, untrimmed.
struct SentenceRange {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const SentenceRange&, const SentenceRange&) = default;
};

// The words (without their final full stop, compared case-sensitively)
// after which a full stop does not end a sentence.
std::span<const std::string_view> sentence_abbreviations();
bool is_sentence_abbreviation(std::string_view word);

enum class SentenceSource { plain, latex };

// The sentence ranges of `text`, in order, covering it; ranges that hold
// only white space are included (the caller drops them). For LaTeX, `text`
// is a sentence view (latex_sentence_view) or a text already read so.
std::vector<SentenceRange> split_sentences(std::string_view text, SentenceSource source);

// What the splitter reads in place of one paragraph of LaTeX, as long as
// the paragraph byte for byte so that its ranges hold for both: comments
// are blanks, `~` a space; a line break inside a paragraph is a
// space to TeX and ends no sentence (papers are mostly wrapped by hand),
// unless a line on either side of it opens with a heading, an item, an
// environment's edge or a like command that stands apart from the prose:
// such a line feed stays and ends the sentence. A control symbol such as
// `\!` or `\.`, a full stop, question or exclamation mark inside math
// ($...$, \(...\), \[...\]) or inside a citation command
// (`\citep[p.~2]{k}`) ends none.
std::string latex_sentence_view(std::string_view paragraph);

// The sentence ranges of one LaTeX paragraph, read through its sentence
// view: split at the line feeds the view keeps, then by split_sentences.
// Each range is trimmed of what the view reads as blank; empty ones are
// left out.
std::vector<SentenceRange> latex_paragraph_sentences(std::string_view paragraph);

}  // namespace tamrow::latex_bridge
