/*
 * Cleans recognised text and LaTeX by copying each input, a character at a time, into a fresh
 * string and rewriting the places it recognises. clean_ocr_document hands its pages to
 * clean_ocr_pages, which sends text blocks to the hyphen joiner and equation blocks through
 * font-command tightening, script tightening and, when the counts of \left and \right differ, the
 * removal of both. The scanners share small helpers for character length, white space, escapes and
 * brace matching, and no state is kept between calls. A construct that does not match is copied
 * through instead of being rejected.
 */
#include "ocr/clean_up.hpp"

#include "base/text.hpp"

#include <array>
#include <variant>

namespace tamrow::ocr {

namespace {

// The byte length of the UTF-8 character that starts at s[i] (1 for a stray
// byte, so the scans always move on).
std::size_t char_len(std::string_view s, std::size_t i) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail all
  // three comparisons.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (b >= 0xF0) n = 4;
  else if (b >= 0xE0) n = 3;
  else if (b >= 0xC0) n = 2;
  // A character cut off by the end of the text gets only the bytes that remain, so callers can add
  // the result to i without passing s.size(). With 0xE2 as the last byte, n is 3 but 1 is
  // returned.
  return i + n <= s.size() ? n : s.size() - i;
}

// Keeps the payload bits of the lead byte, then shifts in six bits for each further byte. For 0xC2
// 0xA0 the lead gives 2, and (2 << 6) | 0x20 is 0xA0, the no-break space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// The byte length of the White_Space character at s[i], 0 when there is none.
std::size_t space_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const std::size_t n = char_len(s, i);
  return text::is_white_space(decode_at(s, i, n)) ? n : 0;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

std::string remove_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t w = space_len(s, i)) {
      i += w;
      continue;
    }
    const std::size_t n = char_len(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Runs of White_Space become one blank.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t w = space_len(s, i)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
      i += w;
      continue;
    }
    in_run = false;
    const std::size_t n = char_len(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The position of the "}" that closes the group opened just before `from`,
// or npos when the group stays open to the end. A "}" at depth 1 closes;
// deeper ones step back out.
std::size_t matching_brace(std::string_view s, std::size_t from) {
  std::size_t depth = 1;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      // Testing the depth before lowering it keeps it at 1 or more. For "a{b}c}" from 0, the brace
      // at 3 lowers the depth from 2 to 1 and position 5 is returned.
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

// None of these is a prefix of another, so the order of the list does not affect which one
// matches.
constexpr std::array<std::string_view, 10> kFontCommands = {
    "\\operatorname", "\\mathrm", "\\mathbf", "\\mathit", "\\mathsf",
    "\\mathtt",       "\\mathcal", "\\mathbb", "\\mathfrak", "\\bm"};

// Emits the backslash at s[i] and the character after it (a final backslash
// alone); returns the position after them.
std::size_t copy_escape(std::string_view s, std::size_t i, std::string& out) {
  out.push_back('\\');
  if (i + 1 >= s.size()) return s.size();
  const std::size_t n = char_len(s, i + 1);
  out.append(s.substr(i + 1, n));
  return i + 1 + n;
}

// The letter test keeps a longer command from matching: "\leftarrow" is not "\left", while
// "\left(" and a "\left" at the very end are.
bool command_at(std::string_view s, std::size_t i, std::string_view command) {
  if (s.substr(i, command.size()) != command) return false;
  const std::size_t after = i + command.size();
  return after >= s.size() || !is_ascii_letter(s[after]);
}

}  // namespace

std::string dehyphenate_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Skipping two bytes drops the hyphen and the blank; the letter is copied on the next pass. In
    // "exam- ple" the hyphen is at 4, so i goes to 6. A hyphen at the start of the text stays,
    // since out is still empty.
    if (s[i] == '-' && i + 2 < s.size() && s[i + 1] == ' ' && is_lower(s[i + 2]) && !out.empty() &&
        is_lower(out.back())) {
      i += 2;
      continue;
    }
    const std::size_t n = char_len(s, i);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string normalise_font_commands(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      const std::size_t n = char_len(s, i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    bool matched = false;
    for (auto command : kFontCommands) {
      if (s.substr(i, command.size()) != command) continue;
      std::size_t j = i + command.size();
      if (j >= s.size() || is_ascii_letter(s[j])) continue;
      while (std::size_t w = space_len(s, j)) j += w;
      // A command without a braced argument, such as "\mathbf x", falls through to copy_escape and
      // keeps its blank, because i has not moved.
      if (j >= s.size() || s[j] != '{' || j + 1 >= s.size()) continue;
      const std::size_t close = matching_brace(s, j + 1);
      if (close == std::string_view::npos) continue;
      out.append(command);
      out.push_back('{');
      // For "\mathrm { d x }" j is 8 and close is 14, so the argument is " d x " and "dx" is
      // written.
      out += remove_white_space(normalise_font_commands(s.substr(j + 1, close - j - 1)));
      out.push_back('}');
      i = close + 1;
      matched = true;
      break;
    }
    // Taking the backslash and the next character together stops the second backslash of
    // "\\mathrm" from being read as the start of a command.
    if (!matched) i = copy_escape(s, i, out);
  }
  return out;
}

std::string normalise_script_spacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '^' && c != '_') {
      const std::size_t n = char_len(s, i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The blank before the marker was copied on an earlier pass, so it has to be taken back from
    // out.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    out.push_back(c);
    ++i;
    while (std::size_t w = space_len(s, i)) i += w;
    if (i >= s.size()) break;
    if (s[i] != '{') continue;  // the next character goes through the rules above
    out.push_back('{');
    const std::size_t close = matching_brace(s, i + 1);
    // An unclosed group runs to the end of the text; its content is tightened all the same, but no
    // closing brace is added.
    const std::size_t end = close == std::string_view::npos ? s.size() : close;
    const std::string inner = normalise_script_spacing(text::trim(s.substr(i + 1, end - i - 1)));
    // The recursion tightens nested markers but leaves other runs of blanks, hence the collapse.
    // For "x _ { i  j }" inner is "i  j" and the group becomes "{i j}".
    out += text::trim(collapse_white_space(inner));
    if (close == std::string_view::npos) break;
    out.push_back('}');
    i = close + 1;
  }
  return out;
}

std::size_t count_command(std::string_view text, std::string_view command) {
  // An empty command would be found at from again and again without moving it, and the loop would
  // not end.
  if (command.empty()) return 0;
  std::size_t count = 0;
  std::size_t from = 0;
  while ((from = text.find(command, from)) != std::string_view::npos) {
    const std::size_t end = from + command.size();
    if (end >= text.size() || !is_ascii_letter(text[end])) ++count;
    from = end;
  }
  return count;
}

// The consumed count tells a real "." (1) from no known delimiter (0), though both give Dot.
// substr stops at the end of t, so short or empty input fails the comparisons without reading past
// it.
ParsedDelimiter parse_delimiter(std::string_view t) {
  if (t.size() >= 2 && t[0] == '\\') {
    if (t[1] == '{') return {Delimiter::LBrace, 2};
    if (t[1] == '}') return {Delimiter::RBrace, 2};
    if (t[1] == '|') return {Delimiter::DoubleBar, 2};
  }
  if (t.substr(0, 7) == "\\langle") return {Delimiter::LAngle, 7};
  if (t.substr(0, 7) == "\\rangle") return {Delimiter::RAngle, 7};
  if (t.substr(0, 6) == "\\lvert") return {Delimiter::LVert, 6};
  if (t.substr(0, 6) == "\\rvert") return {Delimiter::RVert, 6};
  if (!t.empty()) {
    switch (t[0]) {
      case '(': return {Delimiter::LParen, 1};
      case ')': return {Delimiter::RParen, 1};
      case '.': return {Delimiter::Dot, 1};
      case '/': return {Delimiter::Slash, 1};
      case '[': return {Delimiter::LBracket, 1};
      case ']': return {Delimiter::RBracket, 1};
      case '|': return {Delimiter::Bar, 1};
      default: break;
    }
  }
  return {Delimiter::Dot, 0};
}

// The blank after \langle and \rangle keeps the command name apart from a letter that follows. The
// views point at string literals, so they stay valid after the call.
std::string_view delimiter_text(Delimiter d) {
  switch (d) {
    case Delimiter::LBrace: return "\\{";
    case Delimiter::RBrace: return "\\}";
    case Delimiter::DoubleBar: return "\\|";
    case Delimiter::LAngle: return "\\langle ";
    case Delimiter::RAngle: return "\\rangle ";
    case Delimiter::LVert: return "\\lvert";
    case Delimiter::RVert: return "\\rvert";
    case Delimiter::LParen: return "(";
    case Delimiter::RParen: return ")";
    case Delimiter::Dot: return "";
    case Delimiter::Slash: return "/";
    case Delimiter::LBracket: return "[";
    case Delimiter::RBracket: return "]";
    case Delimiter::Bar: return "|";
  }
  return "";
}

std::string strip_left_right(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      const std::size_t n = char_len(s, i);
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    std::string_view command;
    if (command_at(s, i, "\\left")) command = "\\left";
    else if (command_at(s, i, "\\right")) command = "\\right";
    if (command.empty()) {
      i = copy_escape(s, i, out);
      continue;
    }
    i += command.size();
    // An unlisted delimiter consumes nothing and stays in the input, so "\left\lfloor x" becomes
    // "\lfloor x" on the next pass.
    const ParsedDelimiter d = parse_delimiter(s.substr(i));
    out.append(delimiter_text(d.delimiter));
    i += d.consumed;
  }
  return out;
}

std::string clean_equation_latex(std::string_view latex) {
  // Font commands go first, so a script group around one is tightened with its argument already
  // joined: "x _ { \mathrm { d x } }" becomes "x _ { \mathrm{dx} }" and then "x_{\mathrm{dx}}".
  std::string s = normalise_script_spacing(normalise_font_commands(text::trim(latex)));
  // "\left( a" counts 1 against 0 and becomes "( a"; "\left( a \right)" counts 1 against 1 and
  // keeps both commands.
  if (count_command(s, "\\left") != count_command(s, "\\right")) return strip_left_right(s);
  return s;
}

// Works in place: each cleaner returns a new string, which replaces the field only after the old
// text has been read.
void clean_ocr_pages(std::vector<OcrPage>& pages) {
  for (auto& page : pages)
    for (auto& block : page.blocks) {
      if (auto* t = std::get_if<TextBlock>(&block)) t->text = dehyphenate_text(t->text);
      else if (auto* e = std::get_if<EquationBlock>(&block)) e->latex = clean_equation_latex(e->latex);
    }
}

void clean_ocr_document(OcrDocument& doc) { clean_ocr_pages(doc.pages); }

}  // namespace tamrow::ocr
