// Every style rule that reads .tex sources, over one source of any text
// (whole, and in pieces for the rules that read a large source in pieces),
// and the line fixer over each of its lines and the source fixer over the
// whole. Rules never fail; a finding names its rule and a line of the
// source; the fixers change text only when they count a fix.

#include "base/text.hpp"
#include "check/fix.hpp"
#include "fuzz_budget.hpp"
#include "fuzz_check.hpp"
#include "style-checks/registry.hpp"
#include "style-checks/source_cut.hpp"
#include "style-checks/style_check.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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
  // Every rule over the source whole costs a small multiple of its size.
  const fuzz_budget::Budget budget(size);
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
  budget.check();
  // A rule that reads a large source in pieces finds there what it finds
  // in the source whole, the pieces ending wherever a source may be cut;
  // in a chapter, which rules that leave a main file out do read.
  if (!lines.empty()) {
    const std::filesystem::path chapter = root / "chapter.tex";
    const LineTable table(text, lines);
    std::vector<std::size_t> starts = cut_source(lines, table, 1);
    starts.insert(starts.begin(), 0);
    auto shown = [](const std::vector<StyleFinding>& found) {
      std::vector<std::pair<std::optional<std::uint32_t>, std::string>> out;
      for (const auto& f : found) out.emplace_back(f.line, f.message);
      return out;
    };
    for (const auto& rule : rules()) {
      if (rule->scope() != CheckScope::EachFile) continue;
      auto stream = rule->stream_source(root, chapter);
      if (!stream) continue;
      FindingCollector whole(rule->name(), chapter), pieced(rule->name(), chapter);
      rule->judge_file(root, SourceText{chapter, text, lines, &table}, whole);
      for (std::size_t p = 0; p < starts.size(); ++p) {
        const char* begin = lines[starts[p]].data();
        const char* end = p + 1 < starts.size() ? lines[starts[p + 1]].data() : text.data() + text.size();
        const std::string_view piece(begin, static_cast<std::size_t>(end - begin));
        const Lines piece_lines = source_lines(piece);
        const LineTable piece_table(piece, piece_lines);
        stream->piece(SourceText{chapter, piece, piece_lines, &piece_table}, starts[p], pieced);
      }
      stream->finish(pieced);
      FUZZ_CHECK(shown(pieced.found) == shown(whole.found));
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
