#include "cite/render/bibname.hpp"

#include "base/text.hpp"

#include <array>
#include <charconv>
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
constexpr std::array<std::pair<std::u32string_view, char32_t>, 13> kLetters = {{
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
}};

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

// Applies the accent `mark` to the argument read at `pos`.
std::size_t apply_accent(const std::u32string& chars, std::size_t pos, char32_t mark,
                         std::string& out) {
  auto arg = read_latex_argument(chars, pos);
  std::u32string arg32 = to_chars32(arg.text);
  std::u32string composed;
  if (arg32.empty()) {
    composed.push_back(mark);
  } else {
    composed.push_back(arg32[0]);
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
      out.push_back('\\');
      ++i;
      continue;
    }
    const char32_t next = chars[i + 1];
    if (!is_ascii_letter(next)) {
      // A one-character command: an accent symbol, or something like `\&`
      // that stands for nothing in a name and gives way to its argument.
      const std::u32string_view command(&chars[i + 1], 1);
      i += 2;
      if (auto mark = accent_mark(command)) {
        i = apply_accent(chars, i, *mark, out);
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
    if (auto mark = accent_mark(word.substr(0, 1))) {
      // `\vS`: the accent letter runs into its argument without a space.
      i = apply_accent(chars, i + 2, *mark, out);
      continue;
    }
    i = replace_by_argument(chars, end, out);
  }
  return out;
}

// An unsigned 32-bit decimal with an optional leading plus sign, nothing else.
std::optional<std::uint32_t> parse_u32_field(std::string_view raw) {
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

EntryType entry_type_of(std::string_view bib_type) {
  const std::string t = text::ascii_lower(bib_type);
  if (t == "article") return EntryType::article;
  if (t == "book") return EntryType::book;
  if (t == "inproceedings" || t == "conference") return EntryType::inproceedings;
  if (t == "preprint" || t == "unpublished") return EntryType::preprint;
  if (t == "online") return EntryType::online;
  if (t == "thesis" || t == "phdthesis" || t == "mastersthesis") return EntryType::thesis;
  if (t == "techreport") return EntryType::techreport;
  return EntryType::misc;
}

std::optional<std::string> field_of(const latex_bridge::BibEntry& r, const std::string& name) {
  auto it = r.fields.find(name);
  if (it == r.fields.end()) return std::nullopt;
  return it->second;
}

}  // namespace

LatexArgument read_latex_argument(const std::u32string& chars, std::size_t pos) {
  while (pos < chars.size() && text::is_white_space(chars[pos])) ++pos;
  if (pos >= chars.size()) return {"", pos};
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
  std::string one;
  text::append_utf8(one, chars[pos]);
  return {std::move(one), pos + 1};
}

std::string decode_latex_name(std::string_view name) {
  const std::u32string chars = to_chars32(name);
  return decode_chars(chars);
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

std::vector<std::string> split_bib_names(std::string_view value) {
  // Braces and the separator are ASCII, so scanning bytes finds exactly the
  // character positions; the only non-ASCII concern is white space, and a
  // separator must begin with a literal space anyway.
  std::vector<std::string> pieces;
  std::string current;
  int depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ' ' && value.substr(i, 5) == " and ") {
      pieces.push_back(std::move(current));
      current.clear();
      i += 4;
      continue;
    }
    current.push_back(c);
  }
  pieces.push_back(std::move(current));

  std::vector<std::string> names;
  for (const auto& piece : pieces) {
    const std::string_view trimmed = text::trim(piece);
    if (trimmed.empty()) continue;
    if (is_fully_braced(trimmed)) {
      names.emplace_back(trimmed);
    } else {
      names.push_back(decode_latex_name(trimmed));
    }
  }
  return names;
}

Metadata bib_record_to_metadata(const latex_bridge::BibEntry& record) {
  Metadata m;
  m.type = entry_type_of(record.entry_type);
  m.title = field_of(record, "title").value_or("");

  auto author = field_of(record, "author");
  if (author && !text::trim(*author).empty()) {
    m.authors = split_bib_names(*author);
  } else if (auto editor = field_of(record, "editor")) {
    m.authors = split_bib_names(*editor);
  }

  if (auto y = field_of(record, "year")) m.year = parse_u32_field(*y);
  if (auto e = field_of(record, "edition")) m.edition = parse_u32_field(*e);
  m.series = field_of(record, "series");
  m.volume = field_of(record, "volume");
  m.number = field_of(record, "number");
  m.pages = field_of(record, "pages");
  m.publisher = field_of(record, "publisher");
  m.address = field_of(record, "address");
  m.journal = field_of(record, "journal");
  m.booktitle = field_of(record, "booktitle");
  m.isbn = field_of(record, "isbn");
  m.issn = field_of(record, "issn");
  m.doi = field_of(record, "doi");
  m.arxiv_id = field_of(record, "eprint");
  m.url = field_of(record, "url");
  m.eid = field_of(record, "eid");
  m.langid = field_of(record, "langid");
  return m;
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
