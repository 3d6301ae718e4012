// The LaTeX tokenizer, the object recognizer, the include walk and the
// citation and marker scanners over any bytes. None may fail; every offset
// they hand back must lie inside the text, in order, and a brace group must
// end past its start; and together they cost no more time and heap than a
// small multiple of the input (fuzz_budget.hpp).

#include "fuzz_budget.hpp"
#include "fuzz_check.hpp"
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "latex-bridge/latex_extract/recognizer.hpp"
#include "latex-bridge/latex_extract/tokens.hpp"
#include "latex-bridge/tex_scanner.hpp"

#include <algorithm>

using namespace tamrow::latex_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const fuzz_budget::Budget budget(size);

  std::size_t last = 0;
  for (const auto& t : tokenize_latex(text)) {
    FUZZ_CHECK(t.start <= t.end && t.end <= text.size());
    FUZZ_CHECK(t.start >= last);
    last = t.end;
    // The tokenizer's groups are the groups match_brace_group reads.
    if (t.kind == LatexTokenKind::Group) {
      const auto g = match_brace_group(text, t.start);
      FUZZ_CHECK(g && g->end == t.end && t.text && g->content == *t.text);
    }
  }
  // One read on its own costs up to the rest of the text: a few of them.
  std::size_t braces = 0;
  for (std::size_t pos = text.find('{'); pos != std::string_view::npos && braces < 16; pos = text.find('{', pos + 1)) {
    ++braces;
    if (auto g = match_brace_group(text, pos)) {
      FUZZ_CHECK(g->end > pos + 1 && g->end <= text.size());
      FUZZ_CHECK(g->content.size() == g->end - pos - 2);
    }
  }
  for_each_include_target(text, [&](const std::string& target, std::uint64_t depth) {
    FUZZ_CHECK(target.size() < text.size() && depth <= ExtractionLimits{}.max_depth);
  });

  RecognizerState state;
  const FileExtraction ex = recognize_latex_objects(state, "fuzz.tex", text);
  for (const auto& issue : ex.issues) FUZZ_CHECK(issue.start <= issue.end && issue.end <= text.size());

  (void)scan_tex_file(text);
  (void)scan_aux_file(text);
  (void)split_marker_list(text);

  const CiteOccurrences occurrences = collect_cite_occurrences(text, "fuzz.tex");
  for (const auto& occ : occurrences) FUZZ_CHECK(occ.byte_start <= occ.byte_end && occ.byte_end <= text.size());
  const CitationSites sites = extract_citation_sites(text);
  // One occurrence for each site, at its place, with its keys.
  FUZZ_CHECK(occurrences.size() == sites.size());
  auto inside = [&](std::string_view part) {
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
  };
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const CitationSite c = sites[i];
    FUZZ_CHECK(c.start < c.end && c.end <= text.size() && !c.keys.empty());
    // Context views lie inside the text.
    FUZZ_CHECK(inside(c.context.sentence) && inside(c.context.paragraph));
    const CiteOccurrence occ = occurrences[i];
    FUZZ_CHECK(occ.byte_start == c.start && occ.byte_end == c.end && occ.keys == c.keys);
    FUZZ_CHECK(occ.macro_name == c.command && occ.section_path == c.context.section_path);
  }
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const auto& use : scan_cite_keys(text, "fuzz.tex")) FUZZ_CHECK(use.line >= 1 && use.line <= lines);
  const std::string_view kept = strip_tex_comment(text);
  FUZZ_CHECK(kept.size() <= text.size() && kept.data() == text.data());
  budget.check();
  return 0;
}
