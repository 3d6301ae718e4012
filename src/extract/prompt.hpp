#pragma once
// The claim-detection prompt handed to the outside agent: the instructions
// (what a checkable factual claim is, the ten claim types and the tie
// breaks between them, the answer format that `answer-batch` accepts) and
// the pending requests of a batch. The program never sends it anywhere.

#include "extract/batch.hpp"

#include <string>
#include <string_view>

namespace tamrow::extract {

// The built-in instructions, version "extract-v1", ending with a line feed.
std::string_view extract_prompt_text();

// The instructions, then "\n## Requests\n\n" and one block per pending
// request in batch order.
std::string render_extract_prompt(const ExtractBatch& batch);

}  // namespace tamrow::extract
