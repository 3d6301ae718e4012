// Every style rule that reads .tex sources, over one source of any text,
// and the line fixer over each of its lines and the source fixer over the
// whole. Rules never fail; a finding names its rule and a line of the
// source; the fixers change text only when they count a fix.

#include "base/text.hpp"
#include "check/fix.hpp"
#include "fuzz_check.hpp"
#include "style-checks/registry.hpp"
#include "style-checks/style_check.hpp"

#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace tamrow::style;
using tamrow::check::fix_line;
using tamrow::check::fix_source;
using tamrow::check::FixOptions;

const std::vector<StyleCheckPtr>& rules() {
  static const auto all = all_style_checks();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  // The engine hands rules valid UTF-8 only.
  if (!tamrow::text::is_valid_utf8(text)) return 0;
  // No project on disk: rules that look for other files find none.
  const std::filesystem::path root = "/nonexistent/fuzz-project";
  const std::filesystem::path file = root / "main.tex";
  const Lines lines = source_lines(text);
  const SourceText source{file, text, lines};
  for (const auto& rule : rules()) {
    std::vector<StyleFinding> found;
    if (rule->scope() == CheckScope::EachFile) {
      FindingCollector sink(rule->name(), file);
      rule->judge_file(root, source, sink);
      found = std::move(sink.found);
    } else if (rule->scope() == CheckScope::Manuscript) {
      std::vector<FileNotesPtr> notes;
      notes.push_back(rule->note_file(root, source));
      found = rule->judge_notes(root, root, std::move(notes));
    }
    for (const auto& f : found) {
      FUZZ_CHECK(f.check == rule->name());
      if (f.line) FUZZ_CHECK(*f.line >= 1 && *f.line <= lines.size() + 1);
    }
  }
  for (const std::string_view line : lines) {
    for (const bool babel : {false, true}) {
      FixOptions opts;
      opts.babel_shorthands = babel;
      const auto fixed = fix_line(line, opts);
      if (fixed.fixes == 0) FUZZ_CHECK(fixed.text == line);
    }
  }
  // The whole source, math and quotations followed from line to line: with
  // nothing fixed it is its lines joined again, as they were cut.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  if (!text.empty() && text.back() == '\n') joined.push_back('\n');
  for (const bool babel : {false, true}) {
    FixOptions opts;
    opts.babel_shorthands = babel;
    const auto fixed = fix_source(text, opts);
    if (fixed.fixes == 0) FUZZ_CHECK(fixed.text == joined);
  }
  return 0;
}
