#pragma once
// The style-rule interface shared by every manuscript check: where a rule
// puts its findings, the source it is handed, the notes of a rule that
// judges the manuscript as a whole, and the rule itself. The helpers the
// rules share come with it: the findings (finding_table.hpp), the walk of
// the sources (walk.hpp), the lines (line_table.hpp) and the text and
// pattern helpers (text_match.hpp); the engine is engine.hpp.

#include "style-checks/finding_table.hpp"
#include "style-checks/line_table.hpp"
#include "style-checks/text_match.hpp"
#include "style-checks/walk.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

// Where a rule puts the findings of one source. The engine knows which rule
// and which file they belong to, so a finding costs its line and its message
// and nothing that every finding of the file shares is copied for each.
class FindingSink {
 public:
  virtual ~FindingSink() = default;
  virtual void add(std::optional<std::uint32_t> line, std::string_view message,
                   StyleSeverity severity = StyleSeverity::Error) = 0;
};

// A sink that keeps whole findings of one rule in one file, for callers
// that run a rule by hand.
class FindingCollector final : public FindingSink {
 public:
  FindingCollector(std::string_view check, const Path& file) : check_(check), file_(file) {}
  void add(std::optional<std::uint32_t> line, std::string_view message,
           StyleSeverity severity = StyleSeverity::Error) override {
    found.push_back(StyleFinding{std::string(check_), file_, line, std::string(message), severity});
  }
  std::vector<StyleFinding> found;

 private:
  std::string check_;
  Path file_;
};

// One .tex source as the engine hands it to the rules: read, checked for
// UTF-8 and cut into lines once for all of them.
struct SourceText {
  const Path& file;  // the LaTeX root joined with the path below it
  std::string_view text;
  const Lines& lines;
  // The facts of `lines`, when the caller made them; a rule that needs them
  // and finds none makes its own.
  const LineTable* table = nullptr;
};

// What a rule that judges the manuscript as a whole keeps of one file: a
// small summary, so that no more than one file's text need be held at once.
struct FileNotes {
  virtual ~FileNotes() = default;
};
using FileNotesPtr = std::unique_ptr<FileNotes>;

// Where a rule that judges the manuscript as a whole puts its findings. A
// finding in one of the sources names it by its index among the notes (its
// place in walk order), so that the engine keeps it as a row of numbers and
// its message, without a path and a rule name of its own on the one thread
// that joins the notes.
class NotesSink {
 public:
  // Findings of one source whose messages stand end to end in one text,
  // as a rule may write them on the worker that read the source: the k-th
  // has line lines[k] and its message ends at ends[k].
  struct Batch {
    std::string messages;
    std::vector<std::uint32_t> lines;
    std::vector<std::size_t> ends;
    void add(std::uint32_t line) {
      lines.push_back(line);
      ends.push_back(messages.size());
    }
  };

  virtual ~NotesSink() = default;
  virtual void add(std::size_t source, std::optional<std::uint32_t> line, std::string_view message,
                   StyleSeverity severity = StyleSeverity::Error) = 0;
  // A finding anywhere else (or built whole).
  virtual void add(const StyleFinding& finding) = 0;
  // A batch, in order; a sink may keep its text rather than copy it.
  virtual void add(std::size_t source, Batch&& batch, StyleSeverity severity = StyleSeverity::Error) {
    std::size_t begin = 0;
    for (std::size_t k = 0; k < batch.lines.size(); ++k) {
      add(source, batch.lines[k], std::string_view(batch.messages).substr(begin, batch.ends[k] - begin),
          severity);
      begin = batch.ends[k];
    }
  }
};

// A rule's reading of one large source handed to it piece by piece, in
// file order, on one thread at a time, so that what the rule carries from
// line to line (a proof open, a heading seen, a paragraph that goes on)
// crosses from one piece to the next without the whole text being held.
// Each piece is whole lines ending with a blank line outside every
// environment but the document, display, verbatim or protected block and
// brace group (cut_source). The findings name the source's own lines.
class SourceStream {
 public:
  virtual ~SourceStream() = default;
  // The next piece; its line i is line `first + i` of the source (from 0),
  // numbered line_number(first + i) in a finding.
  virtual void piece(const SourceText& piece, std::size_t first, FindingSink& out) = 0;
  // After the last piece.
  virtual void finish(FindingSink& /*out*/) {}
  // Manuscript rules, once finished: the notes note_file would give for
  // the source whole.
  virtual FileNotesPtr take_notes() { return nullptr; }
};
using SourceStreamPtr = std::unique_ptr<SourceStream>;

// How much of the project a rule looks at.
enum class CheckScope {
  Project,     // anything in the project (run() does it all)
  EachFile,    // each .tex source on its own (judge_file)
  Manuscript,  // every .tex source, through per-file notes (note_file, judge_notes)
};

// One style rule. Objects are immutable after construction and shared
// between threads; nothing a rule does fails: whatever it cannot read
// simply gives fewer findings.
class StyleCheck {
 public:
  virtual ~StyleCheck() = default;
  virtual std::string_view name() const = 0;
  virtual CheckScope scope() const { return CheckScope::Project; }
  // EachFile rules: whether a large source judged in pieces gives the same
  // findings as the source whole, each piece ending with a blank line
  // outside every environment, display and verbatim or protected block
  // (cut_source): true for a rule that judges each line, or each paragraph
  // a blank line ends, on its own. A rule that carries what it read across
  // such a line (a heading seen, a permission given, the document's body,
  // a paragraph that goes on past a display) keeps the default, and the
  // engine runs it over the whole source.
  virtual bool cut_safe() const { return false; }
  // EachFile rules that are not cut_safe, and Manuscript rules: a reading
  // of `file` piece by piece that gives the findings of judge_file (or the
  // notes of note_file) for the source whole, in the same order. A rule
  // that gives none (null) has a large source read whole for it.
  virtual SourceStreamPtr stream_source(const Path& /*project_root*/, const Path& /*file*/) const {
    return nullptr;
  }
  // The rule on its own over the project. Rules that read .tex sources get
  // this from the engine (one thread); Project rules give their own.
  virtual std::vector<StyleFinding> run(const Path& project_root) const;
  // EachFile rules: the findings of one source, handed to `out`. Called on
  // any thread; the engine joins the findings in walk order.
  virtual void judge_file(const Path& /*project_root*/, const SourceText& /*source*/,
                          FindingSink& /*out*/) const {}
  // Manuscript rules: the notes of one source (nothing to keep: null),
  // called on any thread, then the findings from every source's notes in
  // walk order (null for a source that could not be read or held nothing).
  virtual FileNotesPtr note_file(const Path& /*project_root*/,
                                 const SourceText& /*source*/) const {
    return nullptr;
  }
  virtual std::vector<StyleFinding> judge_notes(const Path& /*project_root*/,
                                                const Path& /*latex_root*/,
                                                std::vector<FileNotesPtr> /*notes*/) const {
    return {};
  }
  // The same findings, in the same order, handed to `out`; what the engine
  // calls. A rule with many findings gives this and answers judge_notes
  // from it.
  virtual void judge_notes_into(const Path& project_root, const Path& latex_root,
                                std::vector<FileNotesPtr> notes, NotesSink& out) const {
    for (const auto& f : judge_notes(project_root, latex_root, std::move(notes))) out.add(f);
  }
};

using StyleCheckPtr = std::shared_ptr<const StyleCheck>;

}  // namespace tamrow::style
