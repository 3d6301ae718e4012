/*
 * Turns manuscript text into typed markers by matching known macro names as prefixes: at
 * backslashes in .tex text, at the start of each trimmed line in .aux text. The matching table row
 * gives a Kind; for kinds with arguments, group_count says how many brace groups to read and build
 * moves their contents into the variant. A name whose groups cannot be read gives no marker, and
 * the scan goes on. Nothing is kept between calls, and the markers own their strings.
 */
#include "latex-bridge/tex_scanner.hpp"

#include "base/text.hpp"

#include <array>
#include <optional>

namespace tamrow::latex_bridge {
namespace {


bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks out whole-line comments but keeps the line count.
std::string drop_comment_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view body = text::trim(line);
    // trim_ws also removes leading white space; the first non-blank decides.
    if (!body.empty() && body.front() == '%') {
      // Only the line feed of a comment line survives, so a brace group that runs across one holds
      // an empty line there. A comment on an unterminated last line leaves nothing.
      if (nl != std::string_view::npos) out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

struct Groups {
  std::vector<std::string> args;
  std::size_t end = 0;  // just past the last closing brace
};

// Brace groups right after a macro name: ASCII blanks may precede each group;
// anything else, or a group that never closes, fails the read.
std::optional<Groups> read_tex_brace_groups(std::string_view s, std::size_t pos, int count) {
  Groups g;
  for (int n = 0; n < count; ++n) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    // This test also settles where the macro name ends: \claims{a} starts with \claim, but the
    // next character is "s", so the read fails.
    if (pos >= s.size() || s[pos] != '{') return std::nullopt;
    int depth = 1;
    std::size_t i = pos + 1;
    for (; i < s.size(); ++i) {
      if (s[i] == '{') ++depth;
      else if (s[i] == '}' && --depth == 0) break;
    }
    if (i >= s.size()) return std::nullopt;
    // Only the outer braces are dropped. With a count of 2, {a}{b{c}} gives "a" and "b{c}", as
    // depth runs 1, 2, 1, 0 over the second group.
    g.args.emplace_back(s.substr(pos + 1, i - pos - 1));
    pos = i + 1;
  }
  g.end = pos;
  return g;
}

// The .aux flavour: Unicode blanks, and a last group left open at the end of
// the line is accepted with what it holds.
std::optional<std::vector<std::string>> read_brace_groups(std::string_view s, int count) {
  std::vector<std::string> args;
  std::size_t pos = 0;
  for (int n = 0; n < count; ++n) {
    while (pos < s.size()) {
      const auto dec = text::decode_next(s, pos);
      if (!text::is_white_space(dec.cp)) break;
      pos += dec.length;
    }
    if (pos >= s.size() || s[pos] != '{') return std::nullopt;
    int depth = 1;
    std::size_t i = pos + 1;
    for (; i < s.size(); ++i) {
      if (s[i] == '{') ++depth;
      else if (s[i] == '}' && --depth == 0) break;
    }
    args.emplace_back(s.substr(pos + 1, std::min(i, s.size()) - pos - 1));
    // After an unclosed group this lies beyond the end of s, so asking for one more group fails.
    // That is why only the last group may be left open.
    pos = i + 1;
  }
  return args;
}

// The common key of both name tables, tying a spelling to its argument count and marker type. A
// new value needs a case in build, and one in group_count unless it takes a single group.
enum class Kind { Claim, Novel, Theorem, NumVerify, SketchPermitted, HandDrawn, Reaffirm, Formalize, Uses };

// Each count must cover the highest index build reads for that kind, because build checks no
// bounds: Theorem reads a[3], so it needs 4. The default serves SketchPermitted, Reaffirm and
// Formalize.
int group_count(Kind k) {
  switch (k) {
    case Kind::Claim:
    case Kind::Novel:
    case Kind::NumVerify:
      return 3;
    case Kind::Theorem:
      return 4;
    case Kind::Uses:
      return 2;
    case Kind::HandDrawn:
      return 0;
    default:
      return 1;
  }
}

// Expects group_count(k) strings in a and moves them out, so the caller must not read them
// afterwards. A list argument may split into nothing; the marker is still made.
ManuscriptMarker build(Kind k, std::vector<std::string>& a) {
  switch (k) {
    case Kind::Claim:
      return marker::Claim{std::move(a[0]), std::move(a[1]), split_marker_list(a[2])};
    case Kind::Novel:
      return marker::Novel{std::move(a[0]), std::move(a[1]), std::move(a[2])};
    case Kind::Theorem:
      return marker::Theorem{std::move(a[0]), std::move(a[1]), split_marker_list(a[2]), std::move(a[3])};
    case Kind::NumVerify:
      return marker::NumVerify{std::move(a[0]), std::move(a[1]), std::move(a[2])};
    case Kind::SketchPermitted:
      return marker::SketchPermitted{std::move(a[0])};
    case Kind::HandDrawn:
      return marker::HandDrawn{};
    case Kind::Reaffirm:
      return marker::Reaffirm{std::move(a[0])};
    case Kind::Formalize:
      return marker::Formalize{std::move(a[0])};
    case Kind::Uses:
      return marker::Uses{std::move(a[0]), split_marker_list(a[1])};
  }
  return marker::HandDrawn{};
}

struct Macro {
  // Includes the leading backslash, since it is compared with text that begins there.
  std::string_view name;
  Kind kind;
};

// Tried in this order at every backslash.
constexpr std::array<Macro, 9> kTexMacros = {{{"\\claim", Kind::Claim},
                                             {"\\novel", Kind::Novel},
                                             {"\\tamrowthm", Kind::Theorem},
                                             {"\\numverify", Kind::NumVerify},
                                             {"\\sketchpermitted", Kind::SketchPermitted},
                                             {"\\handdrawn", Kind::HandDrawn},
                                             {"\\reaffirm", Kind::Reaffirm},
                                             {"\\tamrowuses", Kind::Uses},
                                             {"\\formalize", Kind::Formalize}}};

// No name here is a prefix of another, so at most one row fits a line and the order does not
// change the result. Kind::Uses has no row, so that marker comes from .tex text alone.
constexpr std::array<Macro, 8> kAuxRecords = {{{"\\tamrow@claim", Kind::Claim},
                                              {"\\tamrow@novel", Kind::Novel},
                                              {"\\tamrow@thm", Kind::Theorem},
                                              {"\\tamrow@numverify", Kind::NumVerify},
                                              {"\\tamrow@sketchpermitted", Kind::SketchPermitted},
                                              {"\\tamrow@handdrawn", Kind::HandDrawn},
                                              {"\\tamrow@reaffirm", Kind::Reaffirm},
                                              {"\\tamrow@formalize", Kind::Formalize}}};

// From one of these the .tex scan skips to the next line, so the \claim in
// \newcommand{\claim}[3]{...} is not taken for a use.
constexpr std::array<std::string_view, 5> kDefinitions = {
    "\\newcommand", "\\renewcommand", "\\providecommand", "\\DeclareRobustCommand", "\\def"};

// Tells whether a macro name goes on at pos, as in \handdrawnbox, which TeX reads as one longer
// name. The end of the text counts as no letter.
bool letter_follows(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  const char32_t cp = text::decode_next(s, pos).cp;
  return (cp < 0x80 && ((cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'))) || text::is_alphabetic(cp);
}

}  // namespace

std::vector<std::string> split_marker_list(std::string_view arg) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With "a," the last pass starts at arg.size() and sees an empty piece, which is dropped; pos
  // then moves beyond the size and ends the loop.
  while (pos <= arg.size()) {
    std::size_t comma = arg.find(',', pos);
    if (comma == std::string_view::npos) comma = arg.size();
    auto piece = text::trim(arg.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

std::vector<ManuscriptMarker> scan_tex_file(std::string_view raw) {
  const std::string text = drop_comment_lines(raw);
  const std::string_view s = text;
  std::vector<ManuscriptMarker> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      ++i;
      continue;
    }
    const std::string_view rest = s.substr(i);
    bool definition = false;
    for (auto d : kDefinitions) definition = definition || rest.starts_with(d);
    if (definition) {
      std::size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
      continue;
    }
    // The fallback when no macro matches or its groups cannot be read. It guarantees progress and
    // lets a marker inside a broken one still be found.
    std::size_t next = i + 1;
    for (const auto& m : kTexMacros) {
      if (!rest.starts_with(m.name)) continue;
      const std::size_t after = i + m.name.size();
      if (m.kind == Kind::HandDrawn) {
        // With no brace group to mark the end of the name, the next character has to decide.
        if (!letter_follows(s, after)) {
          out.push_back(marker::HandDrawn{});
          next = after;
        }
        break;
      }
      if (auto g = read_tex_brace_groups(s, after, group_count(m.kind))) {
        out.push_back(build(m.kind, g->args));
        // Resuming after the last group leaves a macro inside an argument as part of that string,
        // with no marker of its own.
        next = g->end;
      }
      break;
    }
    i = next;
  }
  return out;
}

std::vector<ManuscriptMarker> scan_aux_file(std::string_view text) {
  std::vector<ManuscriptMarker> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    for (const auto& r : kAuxRecords) {
      if (!line.starts_with(r.name)) continue;
      // A record short of groups is dropped, and the break below limits each line to one marker.
      if (auto args = read_brace_groups(line.substr(r.name.size()), group_count(r.kind))) {
        out.push_back(build(r.kind, *args));
      }
      break;
    }
  }
  return out;
}

}  // namespace tamrow::latex_bridge
