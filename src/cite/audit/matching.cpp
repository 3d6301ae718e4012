/*
 * Decides whether titles and author names written in different ways mean the same thing. Text is
 * first reduced by normalize_for_matching to lower-case ASCII letters, digits and single spaces,
 * and the title and author keys are built from that form. titles_match and authors_match then
 * compare keys, with some allowance for missing subtitles, articles, given names and shortened
 * author lists. strip_title_markup stands apart: it cleans a title for display and keeps its case,
 * accents and punctuation.
 */
#include "cite/audit/matching.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace tamrow::cite::audit {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Searching resumes after the inserted text, so a replacement is not itself replaced. `from` must
// not be empty, or find would go on succeeding without end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string remove_spaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// LaTeX commands: a backslash and the letters after it go, and so does the
// white space that ends a command name (as TeX itself swallows it).
std::string drop_latex_commands(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && is_ascii_letter(s[j])) ++j;
    const bool named = j > i + 1;
    i = j;
    while (named && i < s.size()) {
      const text::Decoded d = text::decode_next(s, i);
      if (!(d.valid && text::is_white_space(d.cp))) break;
      i += d.length;
    }
  }
  return out;
}

// Unicode gives these letters no decomposition, so NFD would leave them whole and the mapping
// would turn them into spaces. An empty result means the character is kept as it is.
std::string_view transliteration(char32_t c) {
  switch (c) {
    case 0x00C6: return "Ae";
    case 0x00E6: return "ae";
    case 0x00D0: return "D";
    case 0x00F0: return "d";
    case 0x00D8: return "O";
    case 0x00F8: return "o";
    case 0x00DE: return "Th";
    case 0x00FE: return "th";
    case 0x00DF: return "ss";
    case 0x0131: return "i";
    case 0x0141: return "L";
    case 0x0142: return "l";
    case 0x0152: return "Oe";
    case 0x0153: return "oe";
    default: return {};
  }
}

// These vanish instead of becoming a space, so accent commands and braces do not split a word:
// Schr{\"o}dinger reads "schrodinger". A hyphen is not among them and does separate words.
bool is_dropped_ascii(char32_t c) {
  switch (c) {
    case '"': case '$': case '\'': case '=': case '\\': case '^': case '`': case '{': case '}': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string collapse_white_space(std::string_view t) { return join(text::split_white_space(t), " "); }

// Nothing is put in a tag's place, so "H<sub>2</sub>O" becomes "H2O".
std::string strip_markup_tags(std::string_view s) {
  std::string out;
  bool in_tag = false;
  for (char c : s) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string markup_tag_name(std::string_view inside) {
  while (inside.starts_with('/')) inside.remove_prefix(1);
  // Cut before looking for the colon, since attributes can contain colons too: "mml:math
  // xmlns:mml=..." is first cut to "mml:math", then to "math".
  inside = inside.substr(0, inside.find_first_of("\t\n /"));
  if (const auto colon = inside.rfind(':'); colon != std::string_view::npos) inside.remove_prefix(colon + 1);
  return text::ascii_lower(inside);
}

std::string strip_title_markup(std::string_view s) {
  // Pass 1: a formula keeps its text, set apart from its neighbours.
  std::string pass1;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = s.find('<', pos);
    const auto gt = lt == std::string_view::npos ? lt : s.find('>', lt + 1);
    if (gt == std::string_view::npos) {
      pass1 += s.substr(pos);
      break;
    }
    const std::string_view inside = s.substr(lt + 1, gt - lt - 1);
    // Tags other than an opening math tag are copied for now; the second pass removes them.
    if (inside.starts_with('/') || markup_tag_name(inside) != "math") {
      pass1 += s.substr(pos, gt + 1 - pos);
      pos = gt + 1;
      continue;
    }
    pass1 += s.substr(pos, lt - pos);
    if (inside.ends_with('/')) {
      pass1 += ' ';
      pos = gt + 1;
      continue;
    }
    std::size_t search = gt + 1;
    std::size_t close_lt = std::string_view::npos, close_gt = std::string_view::npos;
    for (;;) {
      const auto l2 = s.find('<', search);
      const auto g2 = l2 == std::string_view::npos ? l2 : s.find('>', l2 + 1);
      if (g2 == std::string_view::npos) break;
      const std::string_view in2 = s.substr(l2 + 1, g2 - l2 - 1);
      if (in2.starts_with('/') && markup_tag_name(in2) == "math") {
        close_lt = l2;
        close_gt = g2;
        break;
      }
      search = g2 + 1;
    }
    // Without a closing tag the opening one is treated like any other tag, and the scan goes on
    // right behind it.
    if (close_lt == std::string_view::npos) {
      pass1 += s.substr(lt, gt + 1 - lt);
      pos = gt + 1;
      continue;
    }
    // The spaces keep a formula from running into its neighbours: "of<math><mi>x</mi></math>in"
    // gives "of x in". Doubled spaces are collapsed at the end.
    pass1 += ' ';
    pass1 += strip_markup_tags(s.substr(gt + 1, close_lt - gt - 1));
    pass1 += ' ';
    pos = close_gt + 1;
  }

  // Tags go before entities are decoded; in the other order the '<' from "&lt;" would be taken for
  // the start of a tag.
  std::string out = strip_markup_tags(pass1);
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&apos;", "'");
  replace_all(out, "&#x2019;", "\u2019");
  // Last, so that "&amp;lt;" becomes the literal text "&lt;".
  replace_all(out, "&amp;", "&");
  return collapse_white_space(out);
}

// The order of steps matters: transliteration comes before NFD, and NFD splits an accented letter
// into a base letter and a combining mark that the mapping can drop. "Erdős–Rényi" becomes "erdos
// renyi", the dash turning into a space.
std::string normalize_for_matching(std::string_view input) {
  const std::string no_tags = strip_markup_tags(drop_latex_commands(input));
  std::string translit;
  for (std::size_t i = 0; i < no_tags.size();) {
    const text::Decoded d = text::decode_next(no_tags, i);
    const std::string_view t = d.valid ? transliteration(d.cp) : std::string_view{};
    if (!t.empty())
      translit += t;
    else
      translit.append(no_tags, i, d.length);
    i += d.length;
  }
  const std::string decomposed = text::nfd(translit);
  std::string mapped;
  for (std::size_t i = 0; i < decomposed.size();) {
    const text::Decoded d = text::decode_next(decomposed, i);
    i += d.length;
    const char32_t c = d.cp;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (is_dropped_ascii(c) || (c >= 0x0300 && c <= 0x036F)) {
      // removed without a trace, so "na\"ive" and "naïve" read alike
    } else {
      mapped.push_back(' ');
    }
  }
  return collapse_white_space(mapped);
}

// One leading article is removed while the spaces are still there, so "Theory" keeps its first
// letters. Joining the words afterwards makes "The Data Base" and "Database" share the key
// "database".
std::string title_match_key(std::string_view title) {
  std::string m = normalize_for_matching(title);
  if (m.size() >= 4 && m.starts_with("the "))
    m.erase(0, 4);
  else if (m.size() >= 3 && m.starts_with("an "))
    m.erase(0, 3);
  else if (m.size() >= 2 && m.starts_with("a "))
    m.erase(0, 2);
  return remove_spaces(std::move(m));
}

bool titles_match(std::string_view a, std::string_view b) {
  const std::string ka = title_match_key(a);
  const std::string kb = title_match_key(b);
  if (ka == kb) return true;
  const std::string& shorter = ka.size() <= kb.size() ? ka : kb;
  const std::string& longer = ka.size() <= kb.size() ? kb : ka;
  // Accepts a title whose subtitle is missing on one side. The minimum of 30 characters keeps a
  // short title such as "Introduction" from matching every longer one that begins with it.
  if (shorter.size() >= 30 && longer.starts_with(shorter)) return true;
  auto without_the = [](std::string_view t) {
    const std::string m = normalize_for_matching(t);
    std::string out;
    for (std::string_view w : text::split_white_space(m))
      if (w != "the") out += w;
    return out;
  };
  // The last try ignores "the" anywhere, so "History of the World" matches "History of World". A
  // title with no other word must not match this way, hence the test for empty.
  const std::string wa = without_the(a);
  return !wa.empty() && wa == without_the(b);
}

// "Knuth, Donald E." and "Donald E. Knuth" both give surname "knuth" and initials d and e. With a
// comma the part before the first one is the surname; without one it is the last word, and a
// single word is a surname without initials.
AuthorKey author_match_key(std::string_view name) {
  std::string_view family, given;
  if (const auto comma = name.find(','); comma != std::string_view::npos) {
    family = name.substr(0, comma);
    given = name.substr(comma + 1);
  } else {
    const std::string_view t = text::trim(name);
    // The last white-space character splits given names from the family name.
    std::size_t split = std::string_view::npos, split_len = 0;
    for (std::size_t i = 0; i < t.size();) {
      const text::Decoded d = text::decode_next(t, i);
      if (d.valid && text::is_white_space(d.cp)) {
        split = i;
        split_len = d.length;
      }
      i += d.length;
    }
    if (split == std::string_view::npos) {
      family = t;
    } else {
      family = t.substr(split + split_len);
      given = t.substr(0, split);
    }
  }
  AuthorKey key;
  key.surname = remove_spaces(normalize_for_matching(family));
  // Kept in a named variable because the words below are views into it.
  const std::string given_text = normalize_for_matching(given);
  for (std::string_view w : text::split_white_space(given_text)) key.initials.push_back(w.front());
  return key;
}

namespace {

// Surnames must be equal. If either side has no initials the surname decides; otherwise one shared
// initial is enough, so "Knuth, D." matches "Knuth, Donald E.".
bool keys_match(const AuthorKey& entry, const AuthorKey& fetched) {
  if (entry.surname != fetched.surname) return false;
  if (entry.initials.empty() || fetched.initials.empty()) return true;
  for (char i : entry.initials)
    if (std::find(fetched.initials.begin(), fetched.initials.end(), i) != fetched.initials.end()) return true;
  return false;
}

// The caller must make sure that offset + n stays within entry and n within fetched; nothing is
// checked here.
bool runs_match(const std::vector<AuthorKey>& entry, std::size_t offset, const std::vector<AuthorKey>& fetched,
                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!keys_match(entry[offset + i], fetched[i])) return false;
  return true;
}

// Dots are removed before commas, so "et al.," still ends in a dot after both loops, which is why
// "et al." is compared as well.
bool is_et_al_marker(std::string_view name) {
  std::string_view t = text::trim(name);
  while (t.ends_with('.')) t.remove_suffix(1);
  while (t.ends_with(',')) t.remove_suffix(1);
  t = text::trim(t);
  if (t.empty()) return false;
  const std::string lower = text::ascii_lower(t);
  return lower == "et al" || lower == "et al." || lower == "others" || lower == "and others";
}

}  // namespace

// A closing "et al." in the entry is not counted as an author. After that, a fetched list no
// longer than the entry's may match any consecutive stretch of it, while a longer one has to begin
// with the entry's authors. If either side has no names left, the result is false.
bool authors_match(const std::vector<std::string>& entry_names, const std::vector<std::string>& fetched_names) {
  if (fetched_names.empty()) return false;
  std::size_t entry_count = entry_names.size();
  if (entry_count > 0 && is_et_al_marker(entry_names.back())) --entry_count;

  std::vector<AuthorKey> entry, fetched;
  for (std::size_t i = 0; i < entry_count; ++i) entry.push_back(author_match_key(entry_names[i]));
  for (const std::string& n : fetched_names) fetched.push_back(author_match_key(n));

  if (entry.size() == fetched.size() && runs_match(entry, 0, fetched, entry.size())) return true;
  if (fetched.size() <= entry.size()) {
    // With four entry authors and two fetched, offsets 0, 1 and 2 are tried. Adding the sizes
    // instead of subtracting them avoids unsigned wrap-around.
    for (std::size_t off = 0; off + fetched.size() <= entry.size(); ++off)
      if (runs_match(entry, off, fetched, fetched.size())) return true;
    return false;
  }
  if (!entry.empty()) {
    for (std::size_t i = 0; i < entry.size(); ++i)
      if (!keys_match(entry[i], fetched[i])) return false;
    return true;
  }
  return false;
}

}  // namespace tamrow::cite::audit
