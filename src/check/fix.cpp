#include "check/fix.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"
#include "style-checks/includes.hpp"
#include "style-checks/prose.hpp"
#include "style-checks/style_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <vector>
#include <fmt/format.h>
#include <utility>

namespace tamrow::check {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAbbreviationFixes = {{
    {"sigma-algebra", "\\(\\sigma\\)-algebra"},
    {"Q-tensor", "$Q$-tensor"},
    {"P-tensor", "$P$-tensor"},
    {"N-body", "$N$-body"},
    {"Sigma-model", "$\\Sigma$-model"},
}};

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces `from` where the rule reports it: after the start of the line,
// white space or one of , ; : ( [ { and before anything but a word
// character, so "Q-tensors" and "aQ-tensor" stay. `prev` is the character
// of the line before `s` ('\0' at its start).
std::size_t replace_words(std::string& s, std::string_view from, std::string_view to, char prev) {
  std::size_t n = 0;
  std::string out;
  std::size_t pos = 0;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
    const char left = at == 0 ? prev : s[at - 1];
    const bool starts = left == '\0' || left == ' ' || left == '\t' ||
                        std::string_view(",;:([{").find(left) != std::string_view::npos;
    const auto after = at + from.size();
    if (!starts || (after < s.size() && is_word_byte(s[after]))) continue;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = after;
    ++n;
  }
  if (n == 0) return 0;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
  return n;
}

}  // namespace

namespace {

// Each em dash ("---" or U+2014) with the blanks around it becomes a comma
// and one space: "A --- B" and "A---B" both read "A, B"; "----" stays. A dash that ends
// the piece keeps the blanks after it ("A --- % note" stays spaced before
// its comment), or gets one when text that is not prose follows it on the
// line (`A---\cite{k}`).
std::size_t replace_dashes(std::string& s, bool more_follows) {
  std::size_t n = 0;
  std::string out;
  std::size_t pos = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (pos < s.size()) {
    const auto at = std::min(s.find("---", pos), s.find("\xE2\x80\x94", pos));
    if (at == std::string::npos) break;
    if (s[at] == '-' && at + 3 < s.size() && s[at + 3] == '-') {
      // Four dashes or more are no em dash the author meant (a rule, a
      // typo): the run stays as written.
      const auto end = std::min(s.find_first_not_of('-', at), s.size());
      out.append(s, pos, end - pos);
      pos = end;
      continue;
    }
    out.append(s, pos, at - pos);
    while (!out.empty() && blank(out.back())) out.pop_back();
    out.push_back(',');
    pos = at + 3;  // both spellings are three bytes
    const std::size_t blanks = pos;
    while (pos < s.size() && blank(s[pos])) ++pos;
    if (pos < s.size()) out.push_back(' ');
    else if (pos > blanks) out.append(s, blanks, pos - blanks);
    else if (more_follows) out.push_back(' ');
    ++n;
  }
  if (n == 0) return 0;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
  return n;
}

// The prose fixes of one piece of a line: dashes and the abbreviation table.
std::size_t fix_words(std::string& s, char prev, bool more_follows) {
  std::size_t n = replace_dashes(s, more_follows);
  for (const auto& [from, to] : kAbbreviationFixes) n += replace_words(s, from, to, prev);
  return n;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The characters that may follow '"' in a babel shorthand of the languages
// that make '"' active: "a "o "u "s "z "ck "ff "` "' "< "> "- "= "~ "| "".
bool is_shorthand_follower(char c) {
  return is_ascii_letter(c) || std::string_view("`'<>-=~|\"").find(c) != std::string_view::npos;
}

}  // namespace

FixedLine fix_line(std::string_view line, const FixOptions& options, FixState& state,
                   const std::vector<style::LineSpan>& math) {
  FixedLine r;
  r.text.reserve(line.size() + 8);
  // The rules judge the line before its comment and outside what is not
  // prose; the fix rewrites exactly there.
  const std::string_view code = style::strip_tex_comment(line);
  const auto kept = style::non_prose_spans(code, math);
  std::size_t next_kept = 0;
  // The toggle also follows the LaTeX quotes already on the line, so that a
  // quotation opened with `` and closed with a straight quote is closed
  // with '' and not opened a second time.
  bool opening = !state.quote_open;
  std::string prose;  // the current run of prose, not yet fixed
  auto flush = [&](bool more_follows) {
    r.fixes += fix_words(prose, r.text.empty() ? '\0' : r.text.back(), more_follows);
    r.text += prose;
    prose.clear();
  };
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (next_kept < kept.size() && kept[next_kept].begin == i) {
      flush(true);
      const auto end = kept[next_kept++].end;
      r.text.append(code.substr(i, end - i));
      i = end - 1;
      continue;
    }
    const char c = code[i];
    if ((c == '`' || c == '\'') && i + 1 < code.size() && code[i + 1] == c) {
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
    const bool german_mark = i + 1 < code.size() && (code[i + 1] == '`' || code[i + 1] == '\'');
    if (options.babel_shorthands || german_mark) {
      // '"' is active: "a, "s, "` and their kin are letters and quotes of
      // the document's language, and a lone '"' cannot be told from the
      // start of one, so none is rewritten. The shorthand's second
      // character goes with it ("--- is a hyphen shorthand and an en dash).
      // "` and "' are German quotation marks wherever the language is set
      // (a package of the project's own, polyglossia), and no straight
      // quotation anywhere, so they stay whatever the preamble says.
      flush(true);
      r.text.push_back(c);
      if (i + 1 < code.size() && is_shorthand_follower(code[i + 1])) r.text.push_back(code[++i]);
      continue;
    }
    prose += opening ? "``" : "''";
    opening = !opening;
    ++r.fixes;
  }
  flush(false);
  r.text.append(line.substr(code.size()));
  state.quote_open = !opening;
  return r;
}

FixedLine fix_line(std::string_view line, const FixOptions& options) {
  FixState state;
  style::MathTracker tracker;
  std::vector<style::LineSpan> math;
  tracker.next_line(line, math);
  return fix_line(line, options, state, math);
}

FixedLine fix_source(std::string_view text, const FixOptions& options) {
  FixedLine r;
  r.text.reserve(text.size() + 64);
  const auto lines = style::source_lines(text);
  // The blocks the rules skip, found the way they find them.
  const style::LineTable table(text, lines);
  std::vector<std::uint8_t> blocks(lines.size(), 0);
  style::mark_protected_lines(lines, table, 1, blocks);
  FixState state;
  style::MathTracker tracker;
  std::vector<style::LineSpan> math;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (i > 0) r.text.push_back('\n');
    if (blocks[i] != 0) {
      r.text.append(line);
      continue;
    }
    math.clear();
    tracker.next_line(line, math);
    // A quotation left open ends with its paragraph.
    if (style::is_blank_line(line)) state = FixState{};
    if (table.has(i, style::LineTable::kComment)) {
      r.text.append(line);
      continue;
    }
    auto fixed = fix_line(line, options, state, math);
    r.fixes += fixed.fixes;
    r.text.append(fixed.text);
  }
  if (!text.empty() && text.back() == '\n') r.text.push_back('\n');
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

// A source's text, or why the checks pass over it (they skip a source
// that is not UTF-8, over the size cap or not a regular file, and name
// it): the fix pass leaves such a file as it is and names it the same way.
// Any other failed read stops the pass.
struct SourceRead {
  std::string text;
  std::string passed_over;  // empty when the text was read
};

Res<SourceRead> read_source(const std::filesystem::path& path) {
  auto body = fs::read_regular_file(path, fs::kMaxWholeFileBytes, fs::FinalLink::Follow);
  if (!body) {
    if (body.error().sys_errno() == EFBIG)
      return SourceRead{{}, fmt::format("larger than the {} MiB limit", fs::kMaxWholeFileBytes >> 20)};
    // Refused for what it is (a FIFO, a device), never opened for its
    // content: the refusal carries no system error. A directory named like
    // a source is no file to pass over and stops the pass as before.
    if (body.error().sys_errno() == 0 && !fs::is_dir(path)) return SourceRead{{}, body.error().cause()};
    return tl::unexpected(std::move(body.error().context(fmt::format("reading {}", path.string()))));
  }
  if (!text::check_utf8(*body).valid) return SourceRead{{}, "not valid UTF-8"};
  return SourceRead{std::move(*body), {}};
}

}  // namespace

namespace {

// Whether `p` (made canonical) lies in one of `roots` (canonical) or is one.
bool lies_in(const std::filesystem::path& p, const std::vector<std::filesystem::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) {
    const auto rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != "..";
  });
}

}  // namespace

Res<FixPass> apply_style_fixes(const std::filesystem::path& project_root) {
  const auto latex_root = latex_bridge::resolve_latex_root(project_root);
  const auto paths = style::tex_source_paths(latex_root);
  FixPass pass;
  if (paths.empty()) return pass;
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
  // Where a fix may be written: the project and the LaTeX root the user
  // named, as they really are.
  std::vector<std::filesystem::path> homes;
  for (const auto& root : {project_root, latex_root}) {
    std::error_code ec;
    auto real = std::filesystem::canonical(root, ec);
    if (!ec) homes.push_back(std::move(real));
  }
  // A first pass reads and checks every source before any is written, so
  // that a source that cannot be read stops the pass with nothing changed
  // (one the checks pass over is named and left as it is), and the language
  // set-up of the main document is known to every chapter.
  // One file is held at a time.
  FixOptions options;
  for (const auto& path : paths) {
    auto body = read_source(path);
    if (!body) return tl::unexpected(std::move(body.error()));
    if (!body->passed_over.empty()) {
      pass.not_fixed.push_back(UnfixedSource{path, std::move(body->passed_over)});
      continue;
    }
    options.babel_shorthands = options.babel_shorthands || uses_babel_shorthands(body->text);
  }
  for (const auto& path : paths) {
    auto read = read_source(path);
    if (!read) return tl::unexpected(std::move(read.error()));
    if (!read->passed_over.empty()) continue;  // named by the first pass
    auto fixed = fix_source(read->text, options);
    if (fixed.fixes == 0) continue;
    // The manuscript is the user's own work: never truncate it in place.
    // A crash mid-write leaves the old file whole, and its mode is kept.
    // A source that is a link (a chapter shared between papers) is fixed
    // where it lives, so the link stays a link and every paper sees the
    // fix, as long as that is inside the project: a link to anywhere else
    // is not followed with a write. The temporary has a name of its own, so
    // no file of the user's is replaced or removed on the way.
    std::error_code ec;
    const auto real = std::filesystem::canonical(path, ec);
    if (ec)
      return tl::unexpected(Error(fmt::format("writing {}: resolve link: {}", path.string(), ec.message()),
                                  ec.value()));
    if (!lies_in(real, homes)) {
      pass.not_fixed.push_back(
          UnfixedSource{path, fmt::format("a link to {}, outside the project", real.string())});
      continue;
    }
    const auto& target = std::filesystem::is_symlink(path, ec) ? real : path;
    auto written = fs::write_file_atomic(target, fixed.text, fs::AtomicWriteOptions{.keep_existing_mode = true});
    if (!written)
      return tl::unexpected(std::move(written.error().context(fmt::format("writing {}", path.string()))));
    pass.fixes += fixed.fixes;
  }
  return pass;
}

}  // namespace tamrow::check
