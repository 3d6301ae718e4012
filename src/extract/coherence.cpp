/*
 * Compares each number in a text with the length of the list announced after it. The text is cut
 * into pieces at sentence punctuation, and each number from 2 up in a piece is tried on its own. A
 * cue such as a colon or "include" must follow closely; the words after it, up to the end of the
 * piece or line, form the region whose items are counted. A pair is reported only when at least
 * two items were found and the count differs from the number.
 */
#include "extract/coherence.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "extract/files.hpp"
#include "extract/patterns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace tamrow::extract {

namespace {

// Matches 2 to 999. A 1 is left out, as is a longer digit run, because the word boundaries must
// enclose the whole number.
const regex::Regex& digits_pattern() {
  static const regex::Regex re = compile_fixed(R"(\b([2-9]|[1-9]\d{1,2})\b)");
  return re;
}
const regex::Regex& words_pattern() {
  static const regex::Regex re =
      compile_fixed(R"((?i)\b(two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\b)");
  return re;
}
const regex::Regex& cue_pattern() {
  static const regex::Regex re = compile_fixed("(?i)(?:are|include|including|such as|namely)\\s|[:\u2014]");
  return re;
}

// The order carries the value: a word's index plus 2 is its number, so "four" at index 2 gives 4.
// Keep it in step with the alternatives of the pattern above.
constexpr std::array<std::string_view, 11> kNumberWords = {"two",   "three", "four",   "five", "six",   "seven",
                                                           "eight", "nine",  "ten", "eleven", "twelve"};

// start and end are byte offsets into the piece, not into the whole text.
struct Cardinal {
  std::uint32_t value = 0;
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_piece_end(char c) { return c == '.' || c == '!' || c == '?' || c == ';'; }

// Each piece keeps its closing mark, and blank pieces are dropped. The views point into the given
// text, which must outlive them.
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_piece_end(text[i])) continue;
    const std::string_view piece = text::trim(text.substr(start, i + 1 - start));
    if (!piece.empty()) out.push_back(piece);
    start = i + 1;
  }
  const std::string_view rest = text::trim(text.substr(std::min(start, text.size())));
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::vector<Cardinal> cardinals_of(std::string_view piece) {
  std::vector<Cardinal> out;
  for (const auto& m : all_matches(digits_pattern(), piece)) {
    const std::string_view t = m.str();
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) continue;  // digits outside ASCII
    out.push_back({v, std::string(t), m.span().begin, m.span().end});
  }
  for (const auto& m : all_matches(words_pattern(), piece)) {
    const std::string lower = text::ascii_lower(m.str());
    const auto it = std::find(kNumberWords.begin(), kNumberWords.end(), lower);
    if (it == kNumberWords.end()) continue;
    out.push_back({static_cast<std::uint32_t>(it - kNumberWords.begin()) + 2, std::string(m.str()), m.span().begin,
                   m.span().end});
  }
  // Digits and words were collected in two passes; sorting by end offset puts the findings back in
  // reading order.
  std::stable_sort(out.begin(), out.end(), [](const Cardinal& a, const Cardinal& b) { return a.end < b.end; });
  return out;
}

struct Conjunction {
  std::size_t start = 0;
  std::size_t length = 0;
};

// The last " and ", " or " or " & " in the region, by start position.
std::optional<Conjunction> last_conjunction(std::string_view region) {
  std::optional<Conjunction> best;
  for (std::string_view needle : {std::string_view(" and "), std::string_view(" or "), std::string_view(" & ")}) {
    const auto at = region.rfind(needle);
    if (at == std::string_view::npos) continue;
    // The needles are tried in turn, so a later one replaces the best only if it starts no
    // earlier. In "a or b and c" the " and " found first stays.
    if (!best || at >= best->start) best = Conjunction{at, needle.size()};
  }
  return best;
}

// Empty parts are kept, so "a,,b" on "," gives three; the caller filters out those without
// content.
std::vector<std::string> split_on(const std::vector<std::string>& parts, std::string_view sep) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    std::size_t pos = 0;
    while (true) {
      const auto at = p.find(sep, pos);
      if (at == std::string::npos) {
        out.push_back(p.substr(pos));
        break;
      }
      out.push_back(p.substr(pos, at - pos));
      pos = at + sep.size();
    }
  }
  return out;
}

std::string replace_all_text(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a replacement from being searched again, so the loop
    // ends even if it contains the searched text.
    pos += to.size();
  }
  return s;
}

bool has_alphanumeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = text::decode_next(s, i);
    if (d.valid && text::is_alphanumeric(d.cp)) return true;
    // Advancing by the decoded length, also for invalid bytes, keeps the scan moving through the
    // string.
    i += d.length;
  }
  return false;
}

}  // namespace

std::uint32_t count_list_items(std::string_view region) {
  // Built by count and character, since a plain "\0" literal would convert to an empty string.
  // With it, "cost, speed, and size" becomes two parts at the comma, and the second splits at the
  // NUL, giving 3 items.
  const std::string sep(1, '\0');
  std::string s = replace_all_text(std::string(region), ", and ", sep);
  s = replace_all_text(std::move(s), ", or ", sep);
  std::vector<std::string> parts{s};
  parts = split_on(parts, ",");
  parts = split_on(parts, sep);
  parts = split_on(parts, " and ");
  parts = split_on(parts, " & ");
  std::uint64_t n = 0;
  for (const auto& p : parts)
    if (has_alphanumeric(text::trim(p))) ++n;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<CountMismatch> find_count_mismatches(std::string_view text) {
  std::vector<CountMismatch> out;
  for (const std::string_view piece : pieces_of(text)) {
    const std::size_t len = piece.size();
    for (const Cardinal& c : cardinals_of(piece)) {
      // Only the 40 bytes after the number are searched for a cue, so a distant colon is not tied
      // to it. The match offset is relative to this window, hence the added c.end below.
      const std::string_view window = text::truncate_bytes(piece.substr(c.end), 40);
      auto cue = cue_pattern().find(window);
      if (!cue || !*cue) continue;
      const std::size_t begin = c.end + (*cue)->span().end;
      if (begin >= len) continue;
      std::size_t stop = begin;
      while (stop < len && !is_piece_end(piece[stop]) && piece[stop] != '\n') ++stop;
      const std::string_view region = piece.substr(begin, stop - begin);
      const std::size_t s = region.size();
      std::size_t u = s;
      // A comma after the last conjunction is taken as the start of a trailing clause, so counting
      // stops there. "Four risks: fire, flood and theft, all insured." counts 3 items, not 4, and
      // is reported as 4 against 3.
      if (const auto conj = last_conjunction(region)) {
        const auto comma = region.find(',', conj->start + conj->length);
        if (comma != std::string_view::npos) u = comma;
      } else if (const auto comma = region.find(','); comma != std::string_view::npos) {
        u = comma;
      }
      const std::uint32_t listed = count_list_items(region.substr(0, u));
      if (listed < 2 || listed == c.value) continue;
      // The snippet uses the full region length s, not the cut u, so it still shows a trailing
      // clause that was left out of the count.
      out.push_back(
          {c.value, listed, c.text, std::string(text::trim(piece.substr(c.start, begin + s - c.start)))});
    }
  }
  return out;
}

Res<std::vector<CountMismatch>> run_coherence(const fs::Path& file) {
  auto text = read_utf8_file(file);
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("reading {}", fs::display(file))));
  return find_count_mismatches(*text);
}

}  // namespace tamrow::extract
