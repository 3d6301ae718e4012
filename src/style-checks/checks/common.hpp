#pragma once
// Helpers private to the rule implementations.

#include "base/text.hpp"
#include "latex-bridge/project.hpp"
#include "style-checks/style_check.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tamrow::style::detail {

inline StyleFinding finding(std::string_view check, const Path& file,
                            std::optional<std::uint32_t> line, std::string message,
                            StyleSeverity severity = StyleSeverity::Error) {
  return StyleFinding{std::string(check), file, line, std::move(message), severity};
}

inline Path latex_root_of(const Path& project_root) {
  return latex_bridge::resolve_latex_root(project_root);
}

// The last path component as text (empty when the path has none).
inline std::string file_name_of(const Path& p) { return p.filename().native(); }

// A rule that judges each .tex source below the LaTeX root on its own; the
// subclass looks at one file at a time, its lines already cut and their
// facts found.
class TexFileCheck : public StyleCheck {
 public:
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& source, FindingSink& out) const override {
    if (source.table != nullptr) return scan(source.file, source.lines, *source.table, out);
    // A caller that made no table: the lines are cut again from the text,
    // since the table finds lines by their place in it.
    const Lines lines = source_lines(source.text);
    const LineTable table(source.text, lines);
    scan(source.file, lines, table, out);
  }

 protected:
  virtual void scan(const Path& file, const Lines& lines, const LineTable& table,
                    FindingSink& out) const = 0;
};

// A TexFileCheck whose scan carries `State` from line to line, and so
// across the cut lines of a large source: the same scan reads a source
// whole (from a fresh state) or piece by piece (the state handed on), and
// `first` is the index in the source of the lines' first line.
template <class State>
class StreamedTexCheck : public StyleCheck {
 public:
  CheckScope scope() const override { return CheckScope::EachFile; }
  void judge_file(const Path&, const SourceText& source, FindingSink& out) const override {
    State state{};
    if (source.table != nullptr) {
      scan(source.file, source.lines, *source.table, 0, state, out);
      return;
    }
    // A caller that made no table: the lines are cut again from the text,
    // since the table finds lines by their place in it.
    const Lines lines = source_lines(source.text);
    const LineTable table(source.text, lines);
    scan(source.file, lines, table, 0, state, out);
  }
  SourceStreamPtr stream_source(const Path&, const Path& file) const override {
    return std::make_unique<Stream>(*this, file);
  }

 protected:
  virtual void scan(const Path& file, const Lines& lines, const LineTable& table, std::size_t first,
                    State& state, FindingSink& out) const = 0;

 private:
  class Stream final : public SourceStream {
   public:
    Stream(const StreamedTexCheck& rule, const Path& file) : rule_(rule), file_(file) {}
    void piece(const SourceText& piece, std::size_t first, FindingSink& out) override {
      if (piece.table != nullptr) return rule_.scan(file_, piece.lines, *piece.table, first, state_, out);
      const LineTable table(piece.text, piece.lines);
      rule_.scan(file_, piece.lines, table, first, state_, out);
    }

   private:
    const StreamedTexCheck& rule_;
    Path file_;
    State state_{};
  };
};

// Marks, one per line, that a rule sets from the lines holding its words;
// the buffer is the thread's own and is reused from file to file.
inline std::vector<std::uint8_t>& line_marks(std::size_t lines) {
  thread_local std::vector<std::uint8_t> marks;
  marks.assign(lines, 0);
  return marks;
}

// Hands `out` a formatted message without a string of its own per finding.
template <class... Args>
void add_formatted(FindingSink& out, std::uint32_t line, StyleSeverity severity,
                   fmt::format_string<Args...> format, Args&&... args) {
  thread_local fmt::memory_buffer buffer;
  buffer.clear();
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  out.add(line, std::string_view(buffer.data(), buffer.size()), severity);
}

}  // namespace tamrow::style::detail
