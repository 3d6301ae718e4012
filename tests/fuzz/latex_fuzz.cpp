// The LaTeX tokenizer, the object recognizer and the citation and marker
// scanners over any bytes. None may fail; every offset they hand back must
// lie inside the text, in order, and a brace group must end past its start.

#include "fuzz_check.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "latex-bridge/latex_extract/recognizer.hpp"
#include "latex-bridge/latex_extract/tokens.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <algorithm>

using namespace tamrow::latex_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);

  std::size_t last = 0;
  for (const auto& t : tokenize_latex(text)) {
    FUZZ_CHECK(t.start <= t.end && t.end <= text.size());
    FUZZ_CHECK(t.start >= last);
    last = t.end;
  }
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] != '{') continue;
    if (auto g = match_brace_group(text, pos)) {
      FUZZ_CHECK(g->end > pos + 1 && g->end <= text.size());
      FUZZ_CHECK(g->content.size() == g->end - pos - 2);
    }
  }

  RecognizerState state;
  const FileExtraction ex = recognize_latex_objects(state, "fuzz.tex", text);
  for (const auto& issue : ex.issues) FUZZ_CHECK(issue.start <= issue.end && issue.end <= text.size());

  (void)scan_tex_file(text);
  (void)scan_aux_file(text);
  (void)split_marker_list(text);

  for (const auto& occ : collect_cite_occurrences(text, "fuzz.tex"))
    FUZZ_CHECK(occ.byte_start <= occ.byte_end && occ.byte_end <= text.size());
  for (const auto& c : extract_cite_contexts(text, "fuzz.tex"))
    FUZZ_CHECK(c.start <= c.end && c.end <= text.size());
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const auto& use : scan_cite_keys(text, "fuzz.tex")) FUZZ_CHECK(use.line >= 1 && use.line <= lines);
  const std::string_view kept = strip_tex_comment(text);
  FUZZ_CHECK(kept.size() <= text.size() && kept.data() == text.data());
  return 0;
}
