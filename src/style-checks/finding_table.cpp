/*
 * Holds findings as compact rows and turns them into borrowed views or owned findings on demand.
 * Table order is a list of spans over blocks of rows, and starts_ holds the table index at which
 * each span begins. Filtering and capping compact the rows of a span in place, then rebuild
 * spans_, starts_ and size_ through add_span, so indexes shift while order stays. LineRunCap folds
 * surplus rows as they are gathered; cap_per_line later writes the message for them.
 */
#include "style-checks/finding_table.hpp"

#include "style-checks/table_builder.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <unordered_map>

namespace tamrow::style {

std::string_view severity_word(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "error";
    case StyleSeverity::Warn: return "warn";
    case StyleSeverity::Info: return "info";
  }
  // Reached only by a value outside the enumerators, which counts as an error.
  return "error";
}

std::string_view severity_label(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "ERROR";
    case StyleSeverity::Warn: return "WARN";
    case StyleSeverity::Info: return "INFO";
  }
  return "ERROR";
}

std::size_t FindingTable::span_at(std::size_t i) const {
  // The last span that starts at or before i (no span is empty).
  auto it = std::upper_bound(starts_.begin(), starts_.end(), i);
  // With starts_ {0, 3, 5} and i = 4, the first larger start is at index 2, so span 1 holds the
  // row. i must be below size(): on an empty table the subtraction would wrap.
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

const FindingRow& FindingTable::row(std::size_t i) const {
  const std::size_t s = span_at(i);
  const Span& sp = spans_[s];
  return blocks_[sp.block][sp.begin + (i - starts_[s])];
}

// The view borrows from checks, files and texts, so it must not outlive a change to them.
FindingView FindingTable::view(const FindingRow& r) const {
  FindingView v;
  v.check = checks[r.check];
  v.file = &files[r.file];
  v.file_index = r.file;
  if (r.has_line) v.line = r.line;
  v.message = std::string_view(texts[r.text]).substr(r.message_at, r.message_size);
  v.severity = r.severity;
  v.weight = r.weight;
  return v;
}

FindingView FindingTable::operator[](std::size_t i) const { return view(row(i)); }

std::uint32_t FindingTable::add_block(std::vector<FindingRow> rows) {
  blocks_.push_back(std::move(rows));
  return static_cast<std::uint32_t>(blocks_.size() - 1);
}

void FindingTable::add_span(std::uint32_t b, std::size_t begin, std::size_t size) {
  // Skipping empty spans keeps starts_ strictly increasing, which span_at relies on.
  if (size == 0) return;
  spans_.push_back(Span{b, begin, size});
  starts_.push_back(size_);
  size_ += size;
}

void FindingTable::keep_if(const std::function<bool(const FindingView&)>& keep) {
  std::vector<Span> spans = std::move(spans_);
  spans_.clear();
  starts_.clear();
  size_ = 0;
  for (auto sp : spans) {
    auto& block = blocks_[sp.block];
    std::size_t kept = sp.begin;
    // kept never passes at, so no row is overwritten before it has been judged. Dropped rows
    // remain in the block, outside its new span.
    for (std::size_t at = sp.begin; at < sp.begin + sp.size; ++at)
      if (keep(view(block[at]))) block[kept++] = block[at];
    add_span(sp.block, sp.begin, kept - sp.begin);
  }
}

FindingView view_of(const StyleFinding& f) {
  return FindingView{f.check, &f.file, 0, f.line, f.message, f.severity, f.weight};
}

StyleFinding to_finding(const FindingView& v) {
  return StyleFinding{std::string(v.check), *v.file, v.line, std::string(v.message), v.severity, v.weight};
}

std::vector<StyleFinding> to_findings(const FindingTable& table) {
  std::vector<StyleFinding> out;
  out.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) out.push_back(to_finding(table[i]));
  return out;
}

namespace {

// What the cap counts findings by: a rule, a file and a line.
struct LineKey {
  std::uint32_t check = 0, file = 0, line = 0;
  bool has_line = false;
  static LineKey of(const FindingRow& r) { return {r.check, r.file, r.line, r.has_line}; }
  friend bool operator==(const LineKey&, const LineKey&) = default;
  std::uint64_t hash() const {
    std::uint64_t h = (std::uint64_t{check} << 32) ^ file;
    // The shift leaves the low bit to has_line, and widening first keeps the top bit of line.
    h = h * 0x9E3779B97F4A7C15ULL ^ (std::uint64_t{line} << 1 | (has_line ? 1 : 0));
    return h * 0xBF58476D1CE4E5B9ULL;
  }
};
struct LineKeyHash {
  std::size_t operator()(const LineKey& k) const { return static_cast<std::size_t>(k.hash()); }
};

}  // namespace

void FindingTable::cap_per_line(std::size_t limit) {
  // With no more rows than the limit, no key can exceed it.
  if (size_ <= limit) return;
  // Rules give a line's findings together and their lines in order, so
  // counting runs of one key is exact and costs nothing per line; a rule
  // that comes back to a line it left is counted by key instead.
  bool in_order = true, over = false;
  {
    std::optional<LineKey> last;
    std::size_t run = 0;
    each_row(0, size_, [&](std::size_t, const FindingRow& r) {
      const auto k = LineKey::of(r);
      if (last && *last == k) {
        over = over || ++run > limit;
        return;
      }
      // Within one rule and file, a row without a line sorts before those with one; a step
      // backwards means a key may return.
      if (last && last->check == k.check && last->file == k.file &&
          (last->has_line > k.has_line || (last->has_line == k.has_line && last->line > k.line)))
        in_order = false;
      last = k;
      run = 1;
    });
  }
  // Out of order, the work goes on even when no single run is over, since several runs of one key
  // may add up past the limit.
  if (in_order && !over) return;

  // The row past the limit stays in its place as the stand-in; its message
  // and its weight are written once all it stands in for is counted.
  struct StandIn {
    std::uint32_t block = 0;
    std::size_t at = 0;
    std::uint64_t hidden = 0;
    StyleSeverity severity = StyleSeverity::Info;
  };
  struct Seen {
    std::uint64_t count = 0;
    std::size_t stand_in = 0;
  };
  std::vector<StandIn> stand_ins;
  std::unordered_map<LineKey, Seen, LineKeyHash> by_key;  // out of order only
  std::optional<LineKey> run_key;
  Seen run;
  std::vector<Span> spans = std::move(spans_);
  spans_.clear();
  starts_.clear();
  size_ = 0;
  for (const auto sp : spans) {
    auto& block = blocks_[sp.block];
    std::size_t kept = sp.begin;
    for (std::size_t at = sp.begin; at < sp.begin + sp.size; ++at) {
      const FindingRow r = block[at];
      const auto k = LineKey::of(r);
      Seen* seen = &run;
      if (!in_order) {
        seen = &by_key[k];
      } else if (!run_key || !(*run_key == k)) {
        run_key = k;
        run = Seen{};
      }
      const std::uint64_t ordinal = seen->count++;
      if (ordinal < limit) {
        block[kept++] = r;
        continue;
      }
      if (ordinal == limit) {
        seen->stand_in = stand_ins.size();
        stand_ins.push_back(StandIn{sp.block, kept, 0, r.severity});
        block[kept++] = r;
      }
      auto& st = stand_ins[seen->stand_in];
      // Adding weights rather than rows keeps what LineRunCap already folded into a row.
      st.hidden += r.weight;
      // Error is the smallest enumerator, so the minimum is the gravest severity.
      st.severity = std::min(st.severity, r.severity);
    }
    add_span(sp.block, sp.begin, kept - sp.begin);
  }

  const auto text = static_cast<std::uint32_t>(texts.size());
  texts.emplace_back();
  std::string& messages = texts.back();
  for (const auto& st : stand_ins) {
    FindingRow& r = blocks_[st.block][st.at];
    r.message_at = messages.size();
    fmt::format_to(std::back_inserter(messages),
                   "{} more findings of this rule on this line are not listed (at most {} are listed per rule and line)",
                   st.hidden, limit);
    r.message_size = static_cast<std::uint32_t>(messages.size() - r.message_at);
    r.text = text;
    r.severity = st.severity;
    // The weight saturates at 32 bits, while the message gives the full count.
    r.weight = static_cast<std::uint32_t>(std::min<std::uint64_t>(st.hidden, std::numeric_limits<std::uint32_t>::max()));
  }
}

bool LineRunCap::folds(std::vector<FindingRow>& rows, const FindingRow& r) {
  const bool same = in_run_ && check_ == r.check && file_ == r.file && has_line_ == r.has_line && line_ == r.line;
  if (!same) {
    in_run_ = true;
    check_ = r.check;
    file_ = r.file;
    line_ = r.line;
    has_line_ = r.has_line;
    count_ = 0;
  }
  // Once the run is full, r goes into the row at last_kept_. If that index is past the end of
  // rows, r is kept instead and becomes the row to count into.
  if (count_ > limit_ && last_kept_ < rows.size()) {
    FindingRow& kept = rows[last_kept_];
    const std::uint64_t weight = std::uint64_t{kept.weight} + r.weight;
    kept.weight = static_cast<std::uint32_t>(std::min<std::uint64_t>(weight, std::numeric_limits<std::uint32_t>::max()));
    kept.severity = std::min(kept.severity, r.severity);
    return true;
  }
  if (++count_ > limit_) last_kept_ = rows.size();
  return false;
}

FindingTable to_table(const std::vector<StyleFinding>& findings) {
  FindingTable t;
  TableBuilder b(t);
  for (const auto& f : findings) b.add(f);
  b.close_span();
  return t;
}

}  // namespace tamrow::style
