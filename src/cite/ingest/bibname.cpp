#include "cite/ingest/bibname.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

namespace tamrow::cite {

namespace {

std::u32string to_chars32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode_next(s, pos);
    out.push_back(d.cp);
    pos += d.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// Accent commands: the character or letter after the backslash and the
// combining mark it puts after the first character of its argument.
constexpr std::array<std::pair<char32_t, char32_t>, 15> kAccents = {{
    {U'`', U'\u0300'},
    {U'\'', U'\u0301'},
    {U'^', U'\u0302'},
    {U'~', U'\u0303'},
    {U'"', U'\u0308'},
    {U'=', U'\u0304'},
    {U'.', U'\u0307'},
    {U'u', U'\u0306'},
    {U'v', U'\u030C'},
    {U'H', U'\u030B'},
    {U'r', U'\u030A'},
    {U'c', U'\u0327'},
    {U'k', U'\u0328'},
    {U'd', U'\u0323'},
    {U'b', U'\u0331'},
}};

// Letter commands: a word after the backslash that stands for one letter.
// The eth, thorn, barred d and eng of the T1 encoding are here so that
// `\dh` is not read as a dot below an h.
constexpr std::array<std::pair<std::u32string_view, char32_t>, 21> kLetters = {{
    {U"ss", U'\u00DF'},
    {U"ae", U'\u00E6'},
    {U"AE", U'\u00C6'},
    {U"oe", U'\u0153'},
    {U"OE", U'\u0152'},
    {U"aa", U'\u00E5'},
    {U"AA", U'\u00C5'},
    {U"o", U'\u00F8'},
    {U"O", U'\u00D8'},
    {U"l", U'\u0142'},
    {U"L", U'\u0141'},
    {U"i", U'\u0131'},
    {U"j", U'\u0237'},
    {U"dh", U'\u00F0'},
    {U"DH", U'\u00D0'},
    {U"th", U'\u00FE'},
    {U"TH", U'\u00DE'},
    {U"dj", U'\u0111'},
    {U"DJ", U'\u0110'},
    {U"ng", U'\u014B'},
    {U"NG", U'\u014A'},
}};

// One-character commands that stand for their own character in running
// text: `\&` is an ampersand, not a command that swallows the next letter.
bool is_escaped_text_char(char32_t c) {
  return c == U'&' || c == U'%' || c == U'#' || c == U'_' || c == U'$' || c == U'{' || c == U'}';
}

std::optional<char32_t> accent_mark(std::u32string_view command) {
  if (command.size() != 1) return std::nullopt;
  for (const auto& [c, mark] : kAccents)
    if (c == command[0]) return mark;
  return std::nullopt;
}

std::optional<char32_t> letter_of(std::u32string_view command) {
  for (const auto& [word, letter] : kLetters)
    if (word == command) return letter;
  return std::nullopt;
}

std::string decode_chars(const std::u32string& chars);

// Commands that only style the text they are given: without a group after
// them they still take a character as their argument, or nothing.
bool is_styling_command(std::u32string_view word) {
  if (word.starts_with(U"text")) return true;
  for (std::u32string_view w : {U"emph", U"mbox", U"hbox", U"url", U"uppercase", U"lowercase", U"MakeUppercase",
                                U"MakeLowercase", U"ensuremath", U"mathrm", U"mathit", U"mathbf"})
    if (word == w) return true;
  return false;
}

bool is_spacing_command(std::u32string_view word) {
  return word == U"relax" || word == U"protect";
}

// Applies the accent `mark` to the argument read at `pos`. An accent with
// nothing to act on (`\'{}`) is dropped: a combining mark on its own would
// land on whatever letter came before it. A dot below with nothing under it
// (`Ragnhei{\d}ur`) is an eth whose command lost its h on the way (`\dh`
// cut short): it stays the letter d rather than leave a hole in the name.
std::size_t apply_accent(const std::u32string& chars, std::size_t pos, char32_t mark,
                         std::string& out) {
  auto arg = read_latex_argument(chars, pos);
  std::u32string arg32 = to_chars32(arg.text);
  std::u32string composed;
  if (arg32.empty()) {
    if (mark == U'\u0323') out.push_back('d');
    return arg.next;
  } else {
    // An accent over a dotless i or j is how TeX writes an accented i or j.
    const char32_t base = arg32[0] == U'\u0131' ? U'i' : arg32[0] == U'\u0237' ? U'j' : arg32[0];
    composed.push_back(base);
    composed.push_back(mark);
    composed.append(arg32, 1);
  }
  out += text::nfc(to_utf8(composed));
  return arg.next;
}

std::size_t replace_by_argument(const std::u32string& chars, std::size_t pos, std::string& out) {
  auto arg = read_latex_argument(chars, pos);
  out += arg.text;
  return arg.next;
}

std::string decode_chars(const std::u32string& chars) {
  const std::size_t to = chars.size();
  std::string out;
  std::size_t i = 0;
  while (i < to) {
    const char32_t c = chars[i];
    if (c == U'{' || c == U'}') {
      ++i;
      continue;
    }
    if (c != U'\\') {
      text::append_utf8(out, c);
      ++i;
      continue;
    }
    if (i + 1 >= to) {
      // A backslash with nothing after it is no text.
      ++i;
      continue;
    }
    const char32_t next = chars[i + 1];
    if (!is_ascii_letter(next)) {
      // A one-character command: an accent symbol, an escaped special
      // character (`\&`), a spacing command, or something else that
      // stands for nothing in a name and gives way to its argument.
      const std::u32string_view command(&chars[i + 1], 1);
      i += 2;
      if (auto mark = accent_mark(command)) {
        i = apply_accent(chars, i, *mark, out);
      } else if (is_escaped_text_char(next)) {
        text::append_utf8(out, next);
      } else if (next == U' ' || next == U',' || next == U';' || next == U':' || next == U'~') {
        out.push_back(' ');
      } else if (next == U'-' || next == U'/' || next == U'!') {
        // A hyphenation point, an italic correction, a negative space.
      } else {
        i = replace_by_argument(chars, i, out);
      }
      continue;
    }
    std::size_t end = i + 1;
    while (end < to && is_ascii_letter(chars[end])) ++end;
    std::u32string_view word(&chars[i + 1], end - (i + 1));
    if (auto letter = letter_of(word)) {
      text::append_utf8(out, *letter);
      i = end;
      // `\ss{}` is the usual way to end the command word before a letter.
      if (i + 1 < to && chars[i] == U'{' && chars[i + 1] == U'}') i += 2;
      continue;
    }
    if (auto mark = accent_mark(word)) {
      i = apply_accent(chars, end, *mark, out);
      continue;
    }
    if (is_spacing_command(word)) {
      // `{\relax Ma}`: commands that typeset nothing; the blank that ends
      // the command word goes with it.
      i = end;
      while (i < to && text::is_white_space(chars[i])) ++i;
      continue;
    }
    if (auto mark = accent_mark(word.substr(0, 1))) {
      // `\vS`: the accent letter runs into its argument without a space.
      i = apply_accent(chars, i + 2, *mark, out);
      continue;
    }
    // A command we do not know gives way to its argument (`\textbf{Bold}`);
    // one that takes none (`\TeX{}`, `{\LaTeX}`) is text of the name and
    // stays as written, where dropping it would leave a hole.
    std::size_t after = end;
    while (after < to && text::is_white_space(chars[after])) ++after;
    const bool empty_group = after + 1 < to && chars[after] == U'{' && chars[after + 1] == U'}';
    if ((after < to && chars[after] == U'{' && !empty_group) || is_styling_command(word)) {
      i = replace_by_argument(chars, end, out);
      continue;
    }
    out += to_utf8(std::u32string_view(&chars[i], end - i));
    i = end;
    if (empty_group && after == end) {
      out += "{}";
      i = end + 2;
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_bib_number(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_bib_year(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != '{' && c != '}') s.push_back(c);
  if (auto whole = parse_bib_number(s)) return whole;
  const std::string_view t = text::trim(s);
  if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
      (t.size() == 4 || t[4] < '0' || t[4] > '9'))
    return parse_bib_number(t.substr(0, 4));
  return std::nullopt;
}

EntryType bib_entry_type(std::string_view bib_type) {
  const std::string t = text::ascii_lower(bib_type);
  if (t == "article") return EntryType::article;
  if (t == "book" || t == "mvbook" || t == "collection" || t == "mvcollection" || t == "proceedings" ||
      t == "mvproceedings" || t == "reference" || t == "mvreference")
    return EntryType::book;
  if (t == "inproceedings" || t == "conference") return EntryType::inproceedings;
  if (t == "preprint" || t == "unpublished") return EntryType::preprint;
  if (t == "online") return EntryType::online;
  if (t == "thesis" || t == "phdthesis" || t == "mastersthesis") return EntryType::thesis;
  if (t == "techreport" || t == "report") return EntryType::techreport;
  return EntryType::misc;
}

LatexArgument read_latex_argument(const std::u32string& chars, std::size_t pos) {
  while (pos < chars.size() && text::is_white_space(chars[pos])) ++pos;
  if (pos >= chars.size()) return {"", pos};
  // A closing brace ends the group the command stands in: there is no
  // argument, and the brace is not one.
  if (chars[pos] == U'}') return {"", pos};
  if (chars[pos] == U'{') {
    int depth = 1;
    std::size_t end = pos + 1;
    while (end < chars.size()) {
      if (chars[end] == U'{') {
        ++depth;
      } else if (chars[end] == U'}' && --depth == 0) {
        break;
      }
      ++end;
    }
    // The group is a name of its own: a command at its end cannot reach
    // past the closing brace for an argument.
    std::string inner = decode_chars(chars.substr(pos + 1, end - (pos + 1)));
    return {std::move(inner), end < chars.size() ? end + 1 : end};
  }
  if (chars[pos] == U'\\' && pos + 1 < chars.size() && is_ascii_letter(chars[pos + 1])) {
    // `\'\i`: the argument is a letter command such as the dotless i.
    std::size_t end = pos + 1;
    while (end < chars.size() && is_ascii_letter(chars[end])) ++end;
    if (auto letter = letter_of(std::u32string_view(&chars[pos + 1], end - (pos + 1)))) {
      std::string one;
      text::append_utf8(one, *letter);
      return {std::move(one), end};
    }
  }
  std::string one;
  text::append_utf8(one, chars[pos]);
  return {std::move(one), pos + 1};
}

std::string decode_latex_name(std::string_view name) {
  const std::u32string chars = to_chars32(name);
  return decode_chars(chars);
}

namespace {

// Ties, dashes and blanks of decoded text outside mathematics.
void append_prose(std::string& out, std::string_view decoded) {
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const char c = decoded[i];
    if (c == '~' || text::is_ascii_white_space(c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (c == '-' && decoded.substr(i).starts_with("---")) {
      out += "\u2014";
      i += 2;
    } else if (c == '-' && decoded.substr(i).starts_with("--")) {
      out += "\u2013";
      i += 1;
    } else {
      out.push_back(c);
    }
  }
}

// Where the mathematics that begins at `i` (at a `$` or `\(`) ends: just
// past its closing delimiter, or the end of the text when it never closes.
std::size_t math_end(std::string_view s, std::size_t i) {
  if (s[i] == '\\') {
    const auto close = s.find("\\)", i + 2);
    return close == std::string_view::npos ? s.size() : close + 2;
  }
  const bool display = s.substr(i).starts_with("$$");
  for (std::size_t j = i + (display ? 2 : 1); j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] == '$') return display && j + 1 < s.size() && s[j + 1] == '$' ? j + 2 : j + 1;
  }
  return s.size();
}

}  // namespace

std::string decode_latex_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t prose = 0;
  auto flush = [&](std::size_t to) {
    if (to > prose) append_prose(out, decode_latex_name(value.substr(prose, to - prose)));
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool opens_math = c == '$' || (c == '\\' && i + 1 < value.size() && value[i + 1] == '(');
    if (c == '\\' && !opens_math) {
      ++i;  // an escaped character (`\$`) opens nothing
      continue;
    }
    if (!opens_math) continue;
    flush(i);
    const std::size_t end = math_end(value, i);
    out.append(value.substr(i, end - i));
    prose = end;
    i = end - 1;
  }
  flush(value.size());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool is_fully_braced(std::string_view value) {
  const std::string_view s = text::trim(value);
  if (s.empty() || s.front() != '{' || s.back() != '}') return false;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      --depth;
      if (depth == 0) return i + 1 == s.size();
    }
  }
  return false;
}

namespace {

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '~'; }

// The words of a name at brace depth 0, each with its braces.
std::vector<std::string_view> top_level_words(std::string_view name) {
  std::vector<std::string_view> words;
  int depth = 0;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    if (depth == 0 && is_ascii_blank(c)) {
      if (start != std::string_view::npos) words.push_back(name.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) words.push_back(name.substr(start));
  return words;
}

bool has_top_level_comma(std::string_view name) {
  int depth = 0;
  for (char c : name) {
    if (c == '{') ++depth;
    if (c == '}' && depth > 0) --depth;
    if (c == ',' && depth == 0) return true;
  }
  return false;
}

// The pieces of `s` between commas outside braces.
std::vector<std::string_view> top_level_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') ++depth;
    if (s[i] == '}' && depth > 0) --depth;
    if (s[i] == ',' && depth == 0) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// biblatex's extended name form, `family=Heuvel, given=Charles, prefix=van
// den, useprefix=false`, as the one name "van den Heuvel, Charles"; none
// when the name is not written that way.
std::optional<std::string> extended_form_name(std::string_view name) {
  std::optional<std::string> family, given, prefix, suffix;
  for (const auto part : top_level_parts(name)) {
    const std::string_view p = text::trim(part);
    const std::size_t eq = p.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string key = text::ascii_lower(text::trim(p.substr(0, eq)));
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
      return std::nullopt;
    std::string value = decode_latex_name(text::trim(p.substr(eq + 1)));
    if (key == "family") family = std::move(value);
    else if (key == "given") given = std::move(value);
    else if (key == "prefix") prefix = std::move(value);
    else if (key == "suffix") suffix = std::move(value);
    // Initials (`given-i`) and `useprefix` change how the name is printed,
    // not who it names.
  }
  if (!family && !given) return std::nullopt;
  std::string out;
  if (prefix && !prefix->empty()) out = *prefix + " ";
  out += family.value_or("");
  if (suffix && !suffix->empty()) out += ", " + *suffix;
  if (given && !given->empty()) out += (out.empty() ? "" : ", ") + *given;
  return out;
}

// One name as the library keeps it. "First Last" stays in that order unless
// its last word is a protected group of several words ("Jon {Van Dyke}"),
// which is then written "Van Dyke, Jon" so that the family name stays whole.
// A name braced whole (a body such as `{The \LaTeX{} Project Team}`) stays
// as written, braces and all: its author protected every letter of it.
std::string library_name(std::string_view trimmed) {
  if (is_fully_braced(trimmed)) return std::string(trimmed);
  if (auto extended = extended_form_name(trimmed)) return std::move(*extended);
  if (!has_top_level_comma(trimmed)) {
    const auto words = top_level_words(trimmed);
    if (words.size() > 1) {
      const std::string last = decode_latex_name(words.back());
      if (is_fully_braced(words.back()) && last.find(' ') != std::string::npos) {
        const std::size_t given_end = static_cast<std::size_t>(words[words.size() - 2].end() - trimmed.begin());
        return last + ", " + decode_latex_name(trimmed.substr(0, given_end));
      }
    }
  }
  return decode_latex_name(trimmed);
}

}  // namespace

std::vector<std::string> split_bib_names(std::string_view value) {
  // Names are separated by the word "and" (in any letter case) between
  // blanks outside braces, whatever the blanks are: a line break often
  // stands where a space would.
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && is_ascii_blank(c) && i + 4 < value.size() && text::ascii_lower(value.substr(i + 1, 3)) == "and" &&
               is_ascii_blank(value[i + 4])) {
      pieces.push_back(value.substr(start, i - start));
      i += 4;
      start = i;
    }
  }
  pieces.push_back(value.substr(start));

  std::vector<std::string> names;
  for (const auto piece : pieces) {
    const std::string_view trimmed = text::trim(piece);
    if (trimmed.empty()) continue;
    std::string name = library_name(trimmed);
    if (!text::trim(name).empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string normalise_match_key_text(std::string_view in) {
  // Step 1 on bytes: every character that matters here is ASCII.
  std::string stripped;
  stripped.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '$' || c == '{' || c == '}') continue;
    if (c == '\\') {
      while (i + 1 < in.size() && is_ascii_letter(static_cast<unsigned char>(in[i + 1]))) ++i;
      continue;
    }
    stripped.push_back(c);
  }
  const std::string lower = text::to_lower(stripped);
  std::string out;
  bool gap = false;
  for (char c : lower) {
    if (is_ascii_alnum(static_cast<unsigned char>(c))) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

EntryMatchKey entry_match_key(const Metadata& metadata) {
  EntryMatchKey k;
  k.title = normalise_match_key_text(metadata.title);
  if (!metadata.authors.empty()) {
    const std::string& first = metadata.authors.front();
    std::string_view surname;
    if (auto comma = first.find(','); comma != std::string::npos) {
      surname = text::trim(std::string_view(first).substr(0, comma));
    } else {
      auto words = text::split_white_space(first);
      surname = words.empty() ? std::string_view(first) : words.back();
    }
    k.surname = normalise_match_key_text(surname);
  }
  k.year = metadata.year;
  return k;
}

}  // namespace tamrow::cite
