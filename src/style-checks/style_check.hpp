#pragma once
// The style-rule interface shared by every manuscript check, the finding it
// returns, and the small routines that most rules share: walking the .tex
// sources below the LaTeX root, cutting a text into numbered lines, skipping
// verbatim-like blocks and comment lines, and compiling fixed patterns once.

#include "base/regex.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::style {

using Path = std::filesystem::path;

enum class StyleSeverity : std::uint8_t { Error, Warn, Info };

// "error", "warn", "info".
std::string_view severity_word(StyleSeverity s);
// "ERROR", "WARN", "INFO".
std::string_view severity_label(StyleSeverity s);

struct StyleFinding {
  std::string check;
  Path file;
  std::optional<std::uint32_t> line;
  std::string message;
  StyleSeverity severity = StyleSeverity::Error;
  // How many findings this one counts for in a run's totals: 1, or for the
  // finding that stands in for those of a line past the cap (see
  // kFindingsPerLine) the number it stands in for.
  std::uint32_t weight = 1;

  friend bool operator==(const StyleFinding&, const StyleFinding&) = default;
};

// At most this many findings of one rule on one line are listed; the rest
// of them are one finding that says how many there were, and still count.
inline constexpr std::size_t kFindingsPerLine = 100;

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

// The findings of a run, held compactly: each rule's name and each file's
// path once, a finding as a row of numbers, its message in the text of its
// file's findings (a message a rule repeats on every line is kept once).
struct FindingRow {
  std::uint64_t message_at = 0;  // in texts[text]
  std::uint32_t message_size = 0;
  std::uint32_t text = 0;
  std::uint32_t check = 0;  // in checks
  std::uint32_t file = 0;   // in files
  std::uint32_t line = 0;
  bool has_line = false;
  StyleSeverity severity = StyleSeverity::Error;
  std::uint32_t weight = 1;  // as StyleFinding::weight
};

// One finding of a table, borrowed from it.
struct FindingView {
  std::string_view check;
  const Path* file = nullptr;
  std::uint32_t file_index = 0;  // the same index for the same file
  std::optional<std::uint32_t> line;
  std::string_view message;
  StyleSeverity severity = StyleSeverity::Error;
  std::uint32_t weight = 1;
};

// The rows stay in the blocks they were made in (one per source file, one
// per rule that reads the whole project) and the table's order is a list of
// spans over those blocks. Joining them into one array would write every
// row again into fresh memory, after the workers are done and on one
// thread: on a large manuscript, where a page touched for the first time
// can cost tens of microseconds, that took as long as a third of the rules.
class FindingTable {
 public:
  std::vector<std::string> checks;
  std::vector<Path> files;
  std::vector<std::string> texts;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const FindingRow& row(std::size_t i) const;
  FindingView view(const FindingRow& r) const;
  FindingView operator[](std::size_t i) const;

  // fn(i, row) for the rows [begin, end), in order.
  template <class Fn>
  void each_row(std::size_t begin, std::size_t end, Fn&& fn) const {
    if (begin >= end) return;
    std::size_t s = span_at(begin);
    std::size_t i = begin;
    while (i < end) {
      const Span& sp = spans_[s];
      const auto& block = blocks_[sp.block];
      std::size_t at = sp.begin + (i - starts_[s]);
      const std::size_t stop = sp.begin + std::min<std::size_t>(sp.size, end - starts_[s]);
      for (; at < stop; ++at, ++i) fn(i, block[at]);
      ++s;
    }
  }

  // A block of rows; the index to name it in add_span.
  std::uint32_t add_block(std::vector<FindingRow> rows);
  std::vector<FindingRow>& block(std::uint32_t b) { return blocks_[b]; }
  // Rows [begin, begin + size) of block `b` go next in the table's order.
  void add_span(std::uint32_t b, std::size_t begin, std::size_t size);
  // Drops the rows for which keep(view) is false; the rest keep their order.
  void keep_if(const std::function<bool(const FindingView&)>& keep);
  // Keeps the first `limit` findings of each rule on each line (a file's
  // findings without a line are one line); the next of them becomes one
  // finding that says how many more there were and counts for all of them,
  // and the rest go. The rows keep their order.
  void cap_per_line(std::size_t limit);

 private:
  struct Span {
    std::uint32_t block = 0;
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  // The span holding row i.
  std::size_t span_at(std::size_t i) const;

  std::vector<std::vector<FindingRow>> blocks_;
  std::vector<Span> spans_;
  std::vector<std::size_t> starts_;  // the table index of each span's first row
  std::size_t size_ = 0;
};

// A finding as a one-file table would show it (file_index 0).
FindingView view_of(const StyleFinding& f);
StyleFinding to_finding(const FindingView& v);
std::vector<StyleFinding> to_findings(const FindingTable& table);
FindingTable to_table(const std::vector<StyleFinding>& findings);

// One .tex source read whole: its path and its text, valid UTF-8.
struct TexSource {
  Path path;
  std::string text;
};

// The lines of one text, as source_lines cuts them.
using Lines = std::vector<std::string_view>;

// What many rules ask of every line of one source, found once for all of
// them: which lines are comment lines, which lines the verbatim habit skips
// (a BlockSkipper over kBeginVerbatim and kEndVerbatim), which hold a byte
// outside ASCII, and where each line starts, so that a rule can search the
// whole text for a word at once and learn which lines hold it instead of
// searching every line on its own.
class LineTable {
 public:
  static constexpr std::uint8_t kComment = 1;    // is_comment_line
  static constexpr std::uint8_t kVerbatim = 2;   // skipped by the verbatim habit
  static constexpr std::uint8_t kNonAscii = 4;   // a byte of 0x80 or more

  // `lines` must be source_lines(text) (views into `text`); the table reads
  // them, so they outlive it.
  LineTable(std::string_view text, const Lines& lines) { assign(text, lines); }
  LineTable() = default;
  // The facts of another text, in the memory of the last one: a worker that
  // keeps one table for all its files touches no new memory after its
  // largest file.
  void assign(std::string_view text, const Lines& lines);

  std::size_t size() const { return flags_.size(); }
  std::uint8_t flags(std::size_t line) const { return flags_[line]; }
  bool has(std::size_t line, std::uint8_t flag) const { return (flags_[line] & flag) != 0; }
  // Neither a comment line nor skipped as verbatim: the lines most rules read.
  bool plain(std::size_t line) const { return (flags_[line] & (kComment | kVerbatim)) == 0; }

  // Each "\\begin{" and "\\end{" of the text, in order: its line, which of
  // the two it is, and the rest of its line after the brace (so that
  // "\\begin{proof}" is there when `after` starts with "proof}").
  struct Environment {
    std::size_t line = 0;
    bool ends = false;
    std::string_view after;
  };
  const std::vector<Environment>& environments() const { return environments_; }
  // ORs `begin_bit` into marks[i] for each line i holding "\\begin{<name>}"
  // and `end_bit` for each holding "\\end{<name>}".
  void mark_environment(std::string_view name, std::uint8_t begin_bit, std::uint8_t end_bit,
                        std::vector<std::uint8_t>& marks) const {
    for (const auto& e : environments_)
      if (is_of(e, name)) marks[e.line] |= e.ends ? end_bit : begin_bit;
  }
  // ORs `bit` into marks[i] for each line i the block habit (BlockSkipper)
  // skips over these environments: a line that begins one opens a block,
  // else a line that ends one closes it, and both are skipped with every
  // line between.
  void mark_blocks(std::initializer_list<std::string_view> blocks, std::uint8_t bit,
                   std::vector<std::uint8_t>& marks) const;

  // Line i with its ASCII letters in lower case (the same bytes otherwise).
  // The view is the table's own and holds until the next call: a whole
  // lowered copy of a large text would be one more text's worth of memory
  // for the few rules that ask, a line at a time.
  std::string_view lowered(std::size_t line) const;

  // Calls fn(i) once for each line i that holds `needle` (which holds no line
  // break), in ascending order. Folded: ASCII letters compared without case,
  // `needle` given in lower case (contains_folded on each line).
  template <class Fn>
  void each_line_holding(std::string_view needle, bool folded, Fn&& fn) const {
    std::size_t from = 0;
    std::size_t line = 0;
    while (true) {
      const std::size_t at = folded ? find_folded_from(text_, needle, from) : find_from(text_, needle, from);
      if (at == std::string_view::npos) return;
      line = line_at(at, line);
      if (at + needle.size() <= end(line)) fn(line);
      // One call per line: the search goes on at the next line.
      if (line + 1 >= size()) return;
      from = start(line + 1);
    }
  }
  // ORs `bit` into marks[i] for each line i that holds `needle`; marks has
  // one entry per line.
  void mark(std::string_view needle, bool folded, std::uint8_t bit,
            std::vector<std::uint8_t>& marks) const {
    each_line_holding(needle, folded, [&](std::size_t i) { marks[i] |= bit; });
  }

 private:
  static std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from);
  // The same with ASCII letters compared without case, `needle` in lower case.
  static std::size_t find_folded_from(std::string_view hay, std::string_view needle, std::size_t from);
  // Whether the marker is of environment `name` ("\\begin{name}").
  static bool is_of(const Environment& e, std::string_view name) {
    return e.after.size() > name.size() && e.after[name.size()] == '}' &&
           e.after.substr(0, name.size()) == name;
  }
  static std::size_t next_non_ascii(std::string_view text, std::size_t from);
  // The line holding byte `at`, searching from line `hint` on.
  std::size_t line_at(std::size_t at, std::size_t hint) const;

  // Where line i begins in the text, and where it ends (a dropped '\r'
  // left out): read from the lines themselves, which hold both, rather
  // than kept again at 16 bytes a line.
  std::size_t start(std::size_t i) const {
    return static_cast<std::size_t>((*lines_)[i].data() - text_.data());
  }
  std::size_t end(std::size_t i) const { return start(i) + (*lines_)[i].size(); }

  std::string_view text_;
  const Lines* lines_ = nullptr;
  std::vector<std::uint8_t> flags_;
  std::vector<Environment> environments_;
  mutable std::string lowered_line_;  // the last line lowered()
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

// The engine: the given rules over the project, on up to `workers` threads
// (at least one), in parallel over source files rather than over rules.
// Each .tex source is read, checked and cut into lines once for every rule
// that reads sources, and each worker holds one source at a time. The
// answer holds each rule's findings, in the order of `checks`, each rule's
// in walk order.
//
// With `bytes_per_worker`, no more workers start than there are such
// amounts of source text (at least one): a thread costs more to start than
// a small paper takes to check.
//
// `each_source`, when given, hears every source the rules read (and, when
// no rule reads sources, every source that reads as UTF-8 all the same):
// its index in tex_source_paths order, its path and its text, on the worker
// that read it, so that a caller with its own work on the sources does it
// without reading them a second time.
//
// `skipped_sources`, when given, hears each .tex file below the LaTeX root
// that the rules would have read and could not, in walk order, with why:
// not valid UTF-8, larger than the size cap, not readable, or not a
// regular file (a FIFO, a device, a socket: never opened for its content).
// (A directory whose name ends in ".tex" is no source and is not named.)
using SourceVisitor = std::function<void(std::size_t index, const Path& path, std::string_view text)>;
struct SkippedSource {
  Path file;
  std::string reason;
  friend bool operator==(const SkippedSource&, const SkippedSource&) = default;
};
FindingTable check_style(const std::vector<const StyleCheck*>& checks, const Path& project_root,
                         std::size_t workers, std::size_t bytes_per_worker = 0,
                         const SourceVisitor& each_source = {},
                         std::vector<SkippedSource>* skipped_sources = nullptr);

// The same, each rule's findings on their own.
std::vector<std::vector<StyleFinding>> run_style_checks(const std::vector<const StyleCheck*>& checks,
                                                        const Path& project_root,
                                                        std::size_t workers);

// ---- walking ------------------------------------------------------------------

// Every entry below `root` (root itself first), depth first, a directory
// before its contents, links below the root not entered. A missing root
// gives nothing. An entry that cannot be read is left out (a directory
// that cannot be listed is listed without its contents) and the rest is
// walked; when `skipped` is given it hears one message per such entry.
std::vector<Path> walk_entries(const Path& root, std::vector<std::string>* skipped = nullptr);

// The entries below the LaTeX root whose name has the extension "tex",
// whatever their type (a directory called "x.tex" is listed too, so that
// callers can decide how strict to be about it). Unreadable entries are
// passed over as in walk_entries.
std::vector<Path> tex_source_paths(const Path& latex_root,
                                   std::vector<std::string>* skipped = nullptr);

// Calls `fn(path, text)` for each .tex file below the LaTeX root that reads
// as UTF-8; others are skipped without a message.
void walk_tex_sources(const Path& latex_root,
                      const std::function<void(const Path&, std::string_view)>& fn);

// The whole file when it is a regular file (a link to one is followed)
// that can be read and is valid UTF-8.
std::optional<std::string> read_text(const Path& path);

// ---- lines --------------------------------------------------------------------

// The text cut at line feeds (a carriage return before the feed dropped
// with it); a final line feed does not start an empty line.
std::vector<std::string_view> source_lines(std::string_view text);
// The same cut into `lines`, in the memory it already holds.
void cut_lines(std::string_view text, std::vector<std::string_view>& lines);

// 1-based line numbers are kept in 32 bits; larger counts saturate.
std::uint32_t line_number(std::size_t zero_based_index);

// First character that is not Unicode white space is '%'.
bool is_comment_line(std::string_view line);

bool contains(std::string_view hay, std::string_view needle);
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles);
// `lower_needle` (lower-case ASCII) occurs in `hay` with ASCII letters
// compared without case: the cheap test before a case-blind pattern.
bool contains_folded(std::string_view hay, std::string_view lower_needle);

// The block habit: a begin marker anywhere opens a block (and the line is
// skipped), otherwise an end marker closes it (line skipped), otherwise lines
// inside the block are skipped. One flag for all markers of a rule.
class BlockSkipper {
 public:
  BlockSkipper(std::initializer_list<std::string_view> begins,
               std::initializer_list<std::string_view> ends);
  // True when the line is to be skipped; updates the flag.
  bool skip(std::string_view line);
  void reset() { in_block_ = false; }
  // Whether the lines so far left a block open.
  bool inside() const { return in_block_; }

 private:
  // A marker with its skip table: every line of every file is searched for
  // every marker, and a plain find stops at each backslash of the line.
  struct Marker {
    std::string_view text;
    std::array<std::uint8_t, 256> shift{};
  };
  static Marker marker(std::string_view text);
  static bool found(const Marker& m, std::string_view line);

  std::vector<Marker> begins_;
  std::vector<Marker> ends_;
  bool in_block_ = false;
};

inline constexpr std::string_view kBeginVerbatim = "\\begin{verbatim}";
inline constexpr std::string_view kEndVerbatim = "\\end{verbatim}";

// ---- patterns -----------------------------------------------------------------

// Compiles a pattern that is a fixed text of the program; a failure is a
// programming error and stops the process with `failure_message`, or with
// the compiler's message when none is given. Keep the result in a
// function-local static so it is compiled once and shared by all threads.
regex::Regex compile_fixed(std::string_view pattern, std::string_view failure_message = {});

// The leftmost match, nothing when there is none (or the engine gave up).
std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view subject);
std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view subject);
std::string replace_all(const regex::Regex& re, std::string_view subject,
                        std::string_view replacement);

// Group `i` of the match, or empty.
std::string_view group_text(const regex::Match& m, std::size_t i);

}  // namespace tamrow::style
