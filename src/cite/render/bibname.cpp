#include "cite/render/bibname.hpp"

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

bool is_spacing_command(std::u32string_view word) {
  return word == U"relax" || word == U"protect";
}

// Applies the accent `mark` to the argument read at `pos`.
std::size_t apply_accent(const std::u32string& chars, std::size_t pos, char32_t mark,
                         std::string& out) {
  auto arg = read_latex_argument(chars, pos);
  std::u32string arg32 = to_chars32(arg.text);
  std::u32string composed;
  if (arg32.empty()) {
    composed.push_back(mark);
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

// The year a year or date field gives: the whole value when it is a
// number, else the four digits it begins with ("2020-05-01", "2020a",
// "{2020}"); none for anything else.
std::optional<std::uint32_t> parse_year(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != '{' && c != '}') s.push_back(c);
  if (auto whole = parse_u32_field(s)) return whole;
  const std::string_view t = text::trim(s);
  if (t.size() >= 4 && std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
      (t.size() == 4 || t[4] < '0' || t[4] > '9'))
    return parse_u32_field(t.substr(0, 4));
  return std::nullopt;
}

// "Title: Subtitle", or the title alone when there is no subtitle.
std::string with_subtitle(std::string title, const std::optional<std::string>& subtitle) {
  if (!subtitle || text::trim(*subtitle).empty()) return title;
  if (text::trim(title).empty()) return *subtitle;
  return title + ": " + *subtitle;
}

EntryType entry_type_of(std::string_view bib_type) {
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

// One name as the library keeps it. "First Last" stays in that order unless
// its last word is a protected group of several words ("Jon {Van Dyke}"),
// which is then written "Van Dyke, Jon" so that the family name stays whole.
std::string library_name(std::string_view trimmed) {
  if (is_fully_braced(trimmed)) return std::string(trimmed);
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

Metadata bib_record_to_metadata(const latex_bridge::BibEntry& record) {
  Metadata m;
  m.type = entry_type_of(record.entry_type);
  // biblatex keeps the subtitle apart; the work's title is both.
  m.title = with_subtitle(field_of(record, "title").value_or(""), field_of(record, "subtitle"));

  auto author = field_of(record, "author");
  if (author && !text::trim(*author).empty()) {
    m.authors = split_bib_names(*author);
  } else if (auto editor = field_of(record, "editor")) {
    m.authors = split_bib_names(*editor);
  }

  if (auto y = field_of(record, "year")) m.year = parse_year(*y);
  // biblatex writes the date instead: "2020-05-01", "2020/2021", "2020~".
  if (!m.year)
    if (auto d = field_of(record, "date")) m.year = parse_year(*d);
  if (auto e = field_of(record, "edition")) m.edition = parse_u32_field(*e);
  m.series = field_of(record, "series");
  m.volume = field_of(record, "volume");
  m.number = field_of(record, "number");
  m.pages = field_of(record, "pages");
  m.publisher = field_of(record, "publisher");
  m.address = field_of(record, "address");
  if (!m.address) m.address = field_of(record, "location");
  m.journal = field_of(record, "journal");
  if (!m.journal) m.journal = field_of(record, "journaltitle");
  m.booktitle = field_of(record, "booktitle");
  if (m.booktitle) m.booktitle = with_subtitle(*m.booktitle, field_of(record, "booksubtitle"));
  m.isbn = field_of(record, "isbn");
  m.issn = field_of(record, "issn");
  m.doi = field_of(record, "doi");
  m.arxiv_id = bib_arxiv_id(record);
  m.url = field_of(record, "url");
  m.eid = field_of(record, "eid");
  m.langid = field_of(record, "langid");
  return m;
}

std::optional<std::string> bib_arxiv_id(const latex_bridge::BibEntry& record) {
  auto eprint = field_of(record, "eprint");
  if (!eprint || text::trim(*eprint).empty()) return std::nullopt;
  std::optional<std::string> says = field_of(record, "eprinttype");
  if (!says || text::trim(*says).empty()) says = field_of(record, "archiveprefix");
  if (says && !text::trim(*says).empty())
    return text::ascii_lower(text::trim(*says)) == "arxiv" ? eprint : std::nullopt;
  return looks_like_arxiv_id(*eprint) ? eprint : std::nullopt;
}

bool looks_like_arxiv_id(std::string_view raw) {
  std::string_view s = text::trim(raw);
  if (s.size() > 6 && text::ascii_lower(s.substr(0, 6)) == "arxiv:") s.remove_prefix(6);
  auto digits = [](std::string_view d) {
    if (d.empty()) return false;
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  auto version_ok = [&](std::string_view rest) { return rest.empty() || (rest[0] == 'v' && digits(rest.substr(1))); };
  // New scheme: YYMM.NNNN or YYMM.NNNNN, with an optional version.
  if (s.size() >= 9 && digits(s.substr(0, 4)) && s[4] == '.') {
    std::size_t n = 5;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    const std::size_t count = n - 5;
    const int month = (s[2] - '0') * 10 + (s[3] - '0');
    if ((count == 4 || count == 5) && month >= 1 && month <= 12) return version_ok(s.substr(n));
    return false;
  }
  // Old scheme: archive(.SUBJ)/YYMMNNN.
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  for (char c : s.substr(0, slash))
    if (!((c >= 'a' && c <= 'z') || c == '-' || c == '.' || (c >= 'A' && c <= 'Z'))) return false;
  const std::string_view num = s.substr(slash + 1);
  if (num.size() < 7 || !digits(num.substr(0, 7))) return false;
  return version_ok(num.substr(7));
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

namespace tamrow::cite {

namespace {

bool is_container(std::string_view t) {
  for (std::string_view c : {"book", "mvbook", "collection", "mvcollection", "proceedings", "mvproceedings",
                             "reference", "mvreference", "periodical"})
    if (t == c) return true;
  return false;
}

bool is_part(std::string_view t) {
  for (std::string_view c : {"inbook", "bookinbook", "suppbook", "incollection", "suppcollection", "inproceedings",
                             "conference", "inreference", "chapter"})
    if (t == c) return true;
  return false;
}

// Fields that belong to the record that names them, never to its children.
bool never_inherited(std::string_view name) {
  for (std::string_view c : {"ids", "crossref", "xref", "xdata", "entryset", "entrysubtype", "execute", "label",
                             "options", "presort", "related", "relatedoptions", "relatedstring", "relatedtype",
                             "shorthand", "shorthandintro", "sortkey"})
    if (name == c) return true;
  return false;
}

// Where a parent's title goes in the child: "book" for a part of a book or
// proceedings, "main" for a volume of a multi-volume work, "journal" for an
// article of a periodical; empty when titles are inherited as they stand.
std::string_view title_prefix(std::string_view parent, std::string_view child) {
  if (parent == "periodical") return "journal";
  if (is_container(parent) && is_part(child)) return "book";
  if (parent.starts_with("mv") && is_container(child)) return "main";
  return {};
}

void inherit(latex_bridge::BibEntry& child, const latex_bridge::BibEntry& parent) {
  const std::string_view prefix =
      title_prefix(text::ascii_lower(parent.entry_type), text::ascii_lower(child.entry_type));
  // `date` and `year` are one datum in two spellings: a child with either
  // has its own date.
  const bool dated = child.fields.contains("date") || child.fields.contains("year");
  for (const auto& [name, value] : parent.fields) {
    if (never_inherited(name)) continue;
    if (dated && (name == "date" || name == "year" || name == "month")) continue;
    std::string target = name;
    if (!prefix.empty()) {
      if (name == "title" || name == "subtitle" || name == "titleaddon") {
        target = std::string(prefix) + name;
      } else if (name == "shorttitle" || name == "sorttitle" || name == "indextitle" || name == "indexsorttitle") {
        continue;
      }
    }
    child.fields.try_emplace(std::move(target), value);
  }
}

std::string split_next(std::string_view& list) {
  const std::size_t comma = list.find(',');
  std::string_view item = list.substr(0, comma);
  list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  return text::ascii_lower(text::trim(item));
}

}  // namespace

std::vector<latex_bridge::BibEntry> resolve_bib_inheritance(std::vector<latex_bridge::BibEntry> records) {
  std::map<std::string, std::size_t, std::less<>> by_key;
  for (std::size_t i = 0; i < records.size(); ++i) by_key.try_emplace(text::ascii_lower(records[i].key), i);

  // Copies first, so that a parent's own inheritance does not depend on the
  // order of the file, and a cycle cannot loop.
  const std::vector<latex_bridge::BibEntry> as_written = records;
  auto find = [&](const std::string& key) -> const latex_bridge::BibEntry* {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : &as_written[it->second];
  };
  for (auto& r : records) {
    if (auto x = r.fields.find("xdata"); x != r.fields.end()) {
      std::string_view list = x->second;
      while (!list.empty()) {
        const std::string key = split_next(list);
        if (const auto* data = find(key))
          for (const auto& [name, value] : data->fields) r.fields.try_emplace(name, value);
      }
    }
  }
  const std::vector<latex_bridge::BibEntry> with_data = records;
  for (auto& r : records) {
    auto c = r.fields.find("crossref");
    if (c == r.fields.end()) continue;
    auto it = by_key.find(text::ascii_lower(text::trim(c->second)));
    if (it == by_key.end() || &records[it->second] == &r) continue;
    const latex_bridge::BibEntry& parent = with_data[it->second];
    inherit(r, parent);
    // A grandparent (a volume of a multi-volume work) gives what the parent lacked.
    if (auto g = parent.fields.find("crossref"); g != parent.fields.end()) {
      auto gi = by_key.find(text::ascii_lower(text::trim(g->second)));
      if (gi != by_key.end() && gi->second != it->second) inherit(r, with_data[gi->second]);
    }
  }
  std::erase_if(records, [](const latex_bridge::BibEntry& r) {
    const std::string t = text::ascii_lower(r.entry_type);
    return t == "set" || t == "xdata";
  });
  return records;
}

}  // namespace tamrow::cite
