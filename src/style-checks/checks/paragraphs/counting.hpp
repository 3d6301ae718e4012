#pragma once
// Counting the sentences of one paragraph of LaTeX prose: on a reduced copy
// of it, where inline mathematics and commands with their argument are a
// placeholder, other command names and braces are gone, and a full stop
// after an abbreviation of the sentence reader ends no sentence.

#include <cstddef>
#include <memory>
#include <string_view>

namespace tamrow::style::paragraphs {

// Counts paragraph after paragraph in the same buffers.
class SentenceCounter {
 public:
  SentenceCounter();
  ~SentenceCounter();
  SentenceCounter(const SentenceCounter&) = delete;
  SentenceCounter& operator=(const SentenceCounter&) = delete;

  // The number of sentences of the paragraph: the full stops, '!' and '?'
  // of its reduced text, less those after an abbreviation, and the words
  // after the last of them when there are any: a sentence that a display
  // interrupted ("the mask is defined as:" before an equation) is a
  // sentence whether or not a full stop follows the display. A paragraph
  // with no terminator at all (a heading, a caption, a fragment) counts
  // none.
  std::size_t count(std::string_view paragraph);
  // Whether the reduced text of the paragraph counted last holds a word
  // that begins with a letter: layout alone ("\vskip 0.3in ]") is no prose.
  bool had_words() const;

  // The reduced text and its buffers; known only to the counting itself.
  struct Reducer;

 private:
  std::unique_ptr<Reducer> reducer_;
};

}  // namespace tamrow::style::paragraphs
