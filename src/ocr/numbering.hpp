#pragma once
// The numbers that citations point at (Theorem 3.1, equation (12), Figure
// 4b), found in the text of each block and kept as its label, so that a
// numbered statement, equation or figure of a transcript can be looked up.

#include "ocr/document.hpp"

#include <vector>

namespace tamrow::ocr {

// For each block: a text block that opens with a theorem-like heading gets
// "Lemma 2.3a"; an equation gets its \tag, else its trailing "(3.12)"; a
// figure gets the number of its caption ("4b" for "FIG. 04B"). A block whose
// text carries no number keeps its label; tables are never touched.
void assign_block_labels(std::vector<OcrPage>& pages);

// Clean-up followed by labelling: what the web-page ingest runs on the
// documents it builds.
void clean_and_label_pages(std::vector<OcrPage>& pages);

}  // namespace tamrow::ocr
