#include "check/fix.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/style_check.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <vector>
#include <fmt/format.h>
#include <utility>

namespace tamrow::check {
namespace {

// The environments whose bodies are code, pictures or text kept verbatim.
style::BlockSkipper protected_blocks() {
  return style::BlockSkipper(
      {"\\begin{verbatim}", "\\begin{Verbatim}", "\\begin{lstlisting}", "\\begin{minted}",
       "\\begin{comment}", "\\begin{tikzpicture}", "\\begin{tikzcd}"},
      {"\\end{verbatim}", "\\end{Verbatim}", "\\end{lstlisting}", "\\end{minted}",
       "\\end{comment}", "\\end{tikzpicture}", "\\end{tikzcd}"});
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAbbreviationFixes = {{
    {"sigma-algebra", "\\(\\sigma\\)-algebra"},
    {"Q-tensor", "$Q$-tensor"},
    {"P-tensor", "$P$-tensor"},
    {"N-body", "$N$-body"},
    {"Sigma-model", "$\\Sigma$-model"},
}};

std::size_t replace_every(std::string& s, std::string_view from, std::string_view to) {
  std::size_t n = 0;
  std::string out;
  std::size_t pos = 0;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, pos)) {
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
  return n;
}

}  // namespace

namespace {

// The prose fixes of one piece of a line: dashes and the abbreviation table.
std::size_t fix_words(std::string& s) {
  std::size_t n = replace_every(s, "---", ", ");
  n += replace_every(s, "\xE2\x80\x94", ", ");
  for (const auto& [from, to] : kAbbreviationFixes) n += replace_every(s, from, to);
  return n;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters that may follow '"' in a babel shorthand of the languages
// that make '"' active: "a "o "u "s "z "ck "ff "` "' "< "> "- "= "~ "| "".
bool is_shorthand_follower(char c) {
  return is_ascii_letter(c) || std::string_view("`'<>-=~|\"").find(c) != std::string_view::npos;
}

// Position just past the brace group opening at `open` (nested groups
// counted, escaped braces skipped); the end of the line when it does not
// close there.
std::size_t past_group(std::string_view s, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '{') ++depth;
    else if (s[i] == '}' && --depth == 0) return i + 1;
  }
  return s.size();
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// Commands whose argument is a link target or code, never prose.
constexpr std::array<std::string_view, 4> kTargetCommands = {"url", "href", "nolinkurl", "path"};
// Commands whose argument runs from a delimiter to its next occurrence.
constexpr std::array<std::string_view, 2> kInlineVerbatim = {"verb", "lstinline"};

// Where the non-prose span starting with the command at `at` (its
// backslash) ends, or nothing when the command's text is prose.
std::optional<std::size_t> protected_end(std::string_view line, std::size_t at) {
  std::size_t q = at + 1;
  while (q < line.size() && is_ascii_letter(line[q])) ++q;
  const auto name = line.substr(at + 1, q - at - 1);
  if (std::find(kInlineVerbatim.begin(), kInlineVerbatim.end(), name) != kInlineVerbatim.end()) {
    if (q < line.size() && line[q] == '*') ++q;
    if (q < line.size() && line[q] == '[') {  // \lstinline[style]|...|
      auto close = line.find(']', q);
      if (close == std::string_view::npos) return line.size();
      q = close + 1;
    }
    if (q >= line.size()) return line.size();
    if (line[q] == '{') return past_group(line, q);
    auto close = line.find(line[q], q + 1);
    return close == std::string_view::npos ? line.size() : close + 1;
  }
  if (std::find(kTargetCommands.begin(), kTargetCommands.end(), name) != kTargetCommands.end()) {
    auto open = skip_blanks(line, q);
    if (open >= line.size() || line[open] != '{') return std::nullopt;
    // Only the target: the text of \href{target}{text} is prose.
    return past_group(line, open);
  }
  return std::nullopt;
}

}  // namespace

FixedLine fix_line(std::string_view line, const FixOptions& options) {
  FixedLine r;
  r.text.reserve(line.size() + 8);
  // The toggle also follows the LaTeX quotes already on the line, so that a
  // quotation opened with `` and closed with a straight quote is closed
  // with '' and not opened a second time.
  bool opening = true;
  std::string prose;  // the current run of prose, not yet fixed
  auto flush = [&] {
    r.fixes += fix_words(prose);
    r.text += prose;
    prose.clear();
  };
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '%') break;  // a comment runs to the end of the line
    if (c == '\\') {
      if (auto end = protected_end(line, i)) {
        flush();
        r.text.append(line.substr(i, *end - i));
        i = *end - 1;
        continue;
      }
      // An escaped character (\%, a \" accent, \-) is never a quote, a
      // comment or part of a dash.
      flush();
      r.text.push_back(c);
      if (i + 1 < line.size()) r.text.push_back(line[++i]);
      continue;
    }
    if ((c == '`' || c == '\'') && i + 1 < line.size() && line[i + 1] == c) {
      opening = c == '\'';
      prose.push_back(c);
      prose.push_back(c);
      ++i;
      continue;
    }
    if (c != '"') {
      prose.push_back(c);
      continue;
    }
    if (options.babel_shorthands) {
      // '"' is active: "a, "s, "` and their kin are letters and quotes of
      // the document's language, and a lone '"' cannot be told from the
      // start of one, so none is rewritten. The shorthand's second
      // character goes with it ("--- is a hyphen shorthand and an en dash).
      flush();
      r.text.push_back(c);
      if (i + 1 < line.size() && is_shorthand_follower(line[i + 1])) r.text.push_back(line[++i]);
      continue;
    }
    prose += opening ? "``" : "''";
    opening = !opening;
    ++r.fixes;
  }
  flush();
  r.text.append(line.substr(i));
  return r;
}

namespace {

// Languages whose babel support makes '"' a shorthand prefix.
constexpr std::array<std::string_view, 22> kShorthandLanguages = {
    "german",   "ngerman", "austrian", "naustrian", "swissgerman", "nswissgerman",
    "dutch",    "afrikaans", "danish", "finnish",   "swedish",     "icelandic",
    "estonian", "czech",   "slovak",   "russian",   "ukrainian",   "bulgarian",
    "serbian",  "portuges", "brazil",  "catalan"};

bool names_shorthand_language(std::string_view s) {
  for (auto lang : kShorthandLanguages) {
    for (auto at = s.find(lang); at != std::string_view::npos; at = s.find(lang, at + 1)) {
      const bool starts = at == 0 || !is_ascii_letter(s[at - 1]);
      const auto after = at + lang.size();
      const bool ends = after >= s.size() || !is_ascii_letter(s[after]);
      if (starts && ends) return true;
    }
  }
  return false;
}

// True when some source loads babel (or the old german packages) with a
// language that makes '"' a shorthand, or switches to one. Chapters rarely
// load packages themselves, so the answer holds for the whole manuscript.
bool uses_babel_shorthands(std::string_view body) {
  for (auto line : style::source_lines(body)) {
    auto code = style::strip_tex_comment(line);
    if (!style::contains_any(code, {"\\usepackage", "\\selectlanguage", "\\foreignlanguage",
                                    "otherlanguage", "\\RequirePackage", "\\documentclass"}))
      continue;
    if (names_shorthand_language(code)) return true;
  }
  return false;
}

}  // namespace

namespace {

Res<std::string> read_source(const std::filesystem::path& path) {
  auto body = fs::read_file(path);
  if (!body) return tl::unexpected(std::move(body.error().context(fmt::format("reading {}", path.string()))));
  if (auto check = text::check_utf8(*body); !check.valid)
    return tl::unexpected(Error(
        fmt::format("reading {}: stream did not contain valid UTF-8", path.string()), EILSEQ));
  return std::move(*body);
}

}  // namespace

Res<std::size_t> apply_style_fixes(const std::filesystem::path& project_root) {
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  const auto paths = style::tex_source_paths(latex_root);
  if (paths.empty()) return std::size_t{0};
  // One fix pass at a time per manuscript. The lock file lives only while
  // the pass runs; under it, a temporary of a source older than the lock
  // was left by a pass that died before its rename, and is removed.
  auto lock = fs::lock_exclusive_transient(latex_root / kFixLockName);
  if (!lock) return tl::unexpected(std::move(lock.error().context("lock the manuscript for fixing")));
  const auto locked_at = std::chrono::system_clock::now();
  std::set<std::filesystem::path> dirs;
  for (const auto& path : paths) dirs.insert(path.parent_path());
  for (const auto& dir : dirs) {
    (void)fs::sweep_stale_temporaries(dir, locked_at,
                                      [](std::string_view target) { return target.ends_with(".tex"); });
  }
  // A first pass reads and checks every source before any is written, so
  // that a source that cannot be read stops the pass with nothing changed,
  // and the language set-up of the main document is known to every chapter.
  // One file is held at a time.
  FixOptions options;
  for (const auto& path : paths) {
    auto body = read_source(path);
    if (!body) return tl::unexpected(std::move(body.error()));
    options.babel_shorthands = options.babel_shorthands || uses_babel_shorthands(*body);
  }
  std::size_t total = 0;
  for (const auto& path : paths) {
    auto read = read_source(path);
    if (!read) return tl::unexpected(std::move(read.error()));
    const std::string* body = &*read;
    std::string out;
    out.reserve(body->size() + 64);
    std::size_t fixes = 0;
    auto blocks = protected_blocks();
    auto lines = style::source_lines(*body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (i > 0) out.push_back('\n');
      // Outside a block, a marker in a comment opens nothing ("50\% of x %
      // see \begin{verbatim}" is prose); inside one, '%' is text of the
      // block and only the end marker counts.
      if (blocks.skip(blocks.inside() ? line : style::strip_tex_comment(line)) ||
          style::is_comment_line(line)) {
        out.append(line);
      } else {
        auto fixed = fix_line(line, options);
        fixes += fixed.fixes;
        out.append(fixed.text);
      }
    }
    if (!body->empty() && body->back() == '\n') out.push_back('\n');
    if (fixes == 0) continue;
    // The manuscript is the user's own work: never truncate it in place.
    // A crash mid-write leaves the old file whole, and its mode is kept.
    // A source that is a link (a chapter shared between papers) is fixed
    // where it lives, so the link stays a link and every paper sees the fix.
    // The temporary has a name of its own, so no file of the user's is
    // replaced or removed on the way.
    std::error_code ec;
    const auto target = std::filesystem::is_symlink(path, ec)
                            ? std::filesystem::canonical(path, ec)
                            : path;
    if (ec)
      return tl::unexpected(Error(fmt::format("writing {}: resolve link: {}", path.string(), ec.message()),
                                  ec.value()));
    auto written = fs::write_file_atomic(
        target, out, fs::AtomicWriteOptions{.keep_existing_mode = true});
    if (!written)
      return tl::unexpected(std::move(written.error().context(fmt::format("writing {}", path.string()))));
    total += fixes;
  }
  return total;
}

}  // namespace tamrow::check
