#include "style-checks/line_table.hpp"

#include "base/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace tamrow::style {

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  cut_lines(text, lines);
  return lines;
}

namespace {

// Calls emit(line) for each line of the text, as cut_lines cuts them.
template <class Emit>
void each_cut_line(std::string_view text, Emit&& emit) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t start = 0;
  auto cut_at = [&](std::size_t feed) {
    std::size_t end = feed;
    if (end > start && s[end - 1] == '\r') --end;
    emit(std::string_view(s + start, end - start));
    start = feed + 1;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // Line feeds sixteen bytes at a time: a search call per line costs more
  // than the line when lines are short.
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 16 <= n; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), feed)));
    for (; mask != 0; mask &= mask - 1) cut_at(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
#endif
  for (; i < n; ++i)
    if (s[i] == '\n') cut_at(i);
  // A last line without a line feed keeps whatever it ends with.
  if (start < n) emit(std::string_view(s + start, n - start));
}

std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
         (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

void cut_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  // Counting first spares the copies of a growing vector, which for a
  // text of short lines cost more than the cutting itself.
  lines.reserve(count_lines(text));
  each_cut_line(text, [&](std::string_view line) { lines.push_back(line); });
}

void cut_lines(std::string_view text, std::vector<std::string_view>& lines, std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, text.size() / (std::size_t{1} << 20) + 1);
  if (threads == 1) return cut_lines(text, lines);
  // Stretches of about equal size, each ending just after a line feed (the
  // last at the text's end), so that each holds whole lines.
  std::vector<std::size_t> ends;
  for (std::size_t k = 1; k < threads; ++k) {
    const std::size_t from = std::max(text.size() * k / threads, ends.empty() ? 0 : ends.back());
    const std::size_t feed = text.find('\n', from);
    if (feed == std::string_view::npos) break;
    ends.push_back(feed + 1);
  }
  ends.push_back(text.size());
  const std::size_t stretches = ends.size();
  auto stretch = [&](std::size_t k) {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return text.substr(begin, ends[k] - begin);
  };
  auto in_parallel = [&](const auto& fn) {
    std::vector<std::thread> pool;
    for (std::size_t k = 1; k < stretches; ++k) pool.emplace_back([&, k] { fn(k); });
    fn(0);
    for (auto& t : pool) t.join();
  };
  std::vector<std::size_t> first(stretches + 1, 0);
  in_parallel([&](std::size_t k) { first[k + 1] = count_lines(stretch(k)); });
  for (std::size_t k = 0; k < stretches; ++k) first[k + 1] += first[k];
  lines.resize(first[stretches]);
  in_parallel([&](std::size_t k) {
    std::size_t at = first[k];
    each_cut_line(stretch(k), [&](std::string_view line) { lines[at++] = line; });
  });
}

std::uint32_t line_number(std::size_t zero_based_index) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (zero_based_index >= kMax) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(zero_based_index + 1);
}

bool is_comment_line(std::string_view line) {
  // Most lines start with a printable ASCII byte, which is no white space:
  // the line is a comment exactly when that byte is '%'.
  if (!line.empty() && line.front() > ' ' && line.front() < 0x7f) return line.front() == '%';
  const auto t = text::trim_start(line);
  return !t.empty() && t.front() == '%';
}

void LineTable::assign_slice(const LineTable& whole, std::size_t first, std::string_view text, const Lines& lines) {
  text_ = text;
  lines_ = &lines;
  const std::size_t n = lines.size();
  flags_.assign(whole.flags_.begin() + static_cast<std::ptrdiff_t>(first),
                whole.flags_.begin() + static_cast<std::ptrdiff_t>(first + n));
  const auto by_line = [](const Environment& e, std::size_t line) { return e.line < line; };
  const auto from = std::lower_bound(whole.environments_.begin(), whole.environments_.end(), first, by_line);
  const auto to = std::lower_bound(from, whole.environments_.end(), first + n, by_line);
  environments_.assign(from, to);
  for (auto& e : environments_) e.line -= first;
}

void LineTable::assign(std::string_view text, const Lines& lines) {
  text_ = text;
  lines_ = &lines;
  environments_.clear();
  const std::size_t n = lines.size();
  flags_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (is_comment_line(lines[i])) flags_[i] = kComment;
  // Lines with a byte outside ASCII, found from the bytes themselves: most
  // texts have few or none.
  for (std::size_t at = next_non_ascii(text, 0), line = 0; at != std::string_view::npos;) {
    line = line_at(at, line);
    flags_[line] |= kNonAscii;
    if (line + 1 >= n) break;
    at = next_non_ascii(text, start(line + 1));
  }

  // Every environment marker, found with two searches of the whole text.
  std::size_t begins = 0;
  for (const bool ends : {false, true}) {
    const std::string_view marker = ends ? "\\end{" : "\\begin{";
    std::size_t line = 0;
    for (std::size_t at = find_from(text, marker, 0); at != std::string_view::npos;
         at = find_from(text, marker, at + marker.size())) {
      line = line_at(at, line);
      const std::size_t from = at + marker.size();
      if (from > end(line)) continue;
      environments_.push_back(Environment{line, ends, text.substr(from, end(line) - from)});
    }
    if (!ends) begins = environments_.size();
  }
  std::inplace_merge(environments_.begin(), environments_.begin() + static_cast<std::ptrdiff_t>(begins),
                     environments_.end(), [](const Environment& a, const Environment& b) {
                       return a.after.data() < b.after.data();
                     });

  mark_blocks({"verbatim"}, kVerbatim, flags_);
}

void LineTable::mark_blocks(std::initializer_list<std::string_view> blocks, std::uint8_t bit,
                            std::vector<std::uint8_t>& marks) const {
  auto mark = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) marks[i] |= bit;
  };
  bool inside = false;
  std::size_t opened = 0;  // the line that opened the block we are inside
  // The markers come in text order; those of one line are judged together.
  for (std::size_t k = 0; k < environments_.size();) {
    const std::size_t line = environments_[k].line;
    bool begins = false, ends = false;
    for (; k < environments_.size() && environments_[k].line == line; ++k) {
      const Environment& e = environments_[k];
      for (auto name : blocks)
        if (is_of(e, name)) (e.ends ? ends : begins) = true;
    }
    if (begins) {
      if (!inside) opened = line;
      inside = true;
    } else if (ends) {
      mark(inside ? opened : line, line);
      inside = false;
    }
  }
  if (inside) mark(opened, marks.size() - 1);
}

std::size_t LineTable::next_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (const int high = _mm_movemask_epi8(block); high != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
  }
#endif
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return std::string_view::npos;
}

std::size_t LineTable::find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  if (n == 0) return from;
  const char* s = hay.data();
  const std::size_t size = hay.size();
#if defined(__SSE2__)
  // Sixteen places at a time: a place is looked at only when two bytes of
  // the needle (its last, and its first unless that is a backslash, which
  // starts every command) stand where they belong. A plain find stops at
  // every byte equal to the needle's first.
  if (n >= 2) {
    const std::size_t p0 = (needle[0] == '\\' && n > 2) ? 1 : 0;
    const std::size_t p1 = n - 1;
    const __m128i first = _mm_set1_epi8(needle[p0]);
    const __m128i last = _mm_set1_epi8(needle[p1]);
    std::size_t i = from;
    for (; i + p1 + 16 <= size; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p0));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(s + at, needle.data(), n) == 0) return at;
        mask &= mask - 1;
      }
    }
    from = i;
  }
#endif
  const void* at = ::memmem(s + from, size - from, needle.data(), n);
  if (at == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(at) - s);
}

std::string_view LineTable::lowered(std::size_t line) const {
  // The thread's own: rules on several threads read one table at once.
  thread_local std::string lowered_line;
  lowered_line.assign((*lines_)[line]);
  for (char& c : lowered_line) c = text::ascii_lower(c);
  return lowered_line;
}

std::size_t LineTable::find_folded_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  if (n == 0) return from;
  const char* s = hay.data();
  const std::size_t size = hay.size();
  auto matches_at = [&](std::size_t at) {
    for (std::size_t k = 0; k < n; ++k)
      if (text::ascii_lower(s[at + k]) != needle[k]) return false;
    return true;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // As find_from, on two bytes of the needle; a lower-case letter of the
  // needle stands for itself and its capital, which differ in one bit.
  if (n >= 2) {
    const std::size_t p1 = n - 1;
    auto lane = [](char c) {
      const bool letter = c >= 'a' && c <= 'z';
      return std::pair{_mm_set1_epi8(letter ? char(0x20) : char(0)), _mm_set1_epi8(c)};
    };
    const auto [fold0, first] = lane(needle[0]);
    const auto [fold1, last] = lane(needle[p1]);
    for (; i + p1 + 16 <= size; i += 16) {
      const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), fold0);
      const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + p1)), fold1);
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (matches_at(at)) return at;
        mask &= mask - 1;
      }
    }
  }
#endif
  for (; i + n <= size; ++i)
    if (matches_at(i)) return i;
  return std::string_view::npos;
}

std::size_t LineTable::line_at(std::size_t at, std::size_t hint) const {
  const char* p = text_.data() + at;
  const auto& lines = *lines_;
  // Most searches land a few lines past the last one: the steps from the
  // hint double until they pass the place, and only that stretch is halved.
  std::size_t lo = hint, hi = hint + 1;  // line lo starts at or before p
  for (std::size_t step = 1; hi < lines.size() && lines[hi].data() <= p; step *= 2) {
    lo = hi;
    hi = lo + step;
  }
  hi = std::min(hi, lines.size());
  auto it = std::upper_bound(lines.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                             lines.begin() + static_cast<std::ptrdiff_t>(hi), p,
                             [](const char* q, std::string_view l) { return q < l.data(); });
  return static_cast<std::size_t>(it - lines.begin()) - 1;
}


}  // namespace tamrow::style
