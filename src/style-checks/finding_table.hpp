#pragma once
// The findings of a run: a finding, its severity, and the compact table
// the engine gathers them in (rows of numbers over the blocks the workers
// made, messages kept once per source), with the cap on findings per line.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Bounds a rule's findings on one line while they are gathered, so that a
// line of millions of findings costs no more than the cap will list: of a
// run of rows of one rule, file and line, the first `limit` + 1 are kept and
// each later one is counted into the last kept (its weight, and the least
// severity), which cap_per_line then makes the stand-in. Capping what it
// keeps gives exactly what capping every row would. Rows of a line that
// come back after other lines start a new run; the cap counts them all.
class LineRunCap {
 public:
  explicit LineRunCap(std::size_t limit = kFindingsPerLine) : limit_(limit) {}
  // True when r was counted into a row already in `rows`; false when the
  // caller is to append r to `rows` next.
  bool folds(std::vector<FindingRow>& rows, const FindingRow& r);

 private:
  std::size_t limit_;
  bool in_run_ = false;
  std::uint32_t check_ = 0, file_ = 0, line_ = 0;
  bool has_line_ = false;
  std::size_t count_ = 0;     // rows of the run so far
  std::size_t last_kept_ = 0;  // in rows, once the run is full
};

// A finding as a one-file table would show it (file_index 0).
FindingView view_of(const StyleFinding& f);
StyleFinding to_finding(const FindingView& v);
std::vector<StyleFinding> to_findings(const FindingTable& table);
FindingTable to_table(const std::vector<StyleFinding>& findings);

}  // namespace tamrow::style
