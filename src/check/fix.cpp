#include "check/fix.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"
#include "style-checks/style_check.hpp"

#include <array>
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

FixedLine fix_line(std::string_view line) {
  FixedLine r{std::string(line), 0};
  r.fixes += replace_every(r.text, "---", ", ");
  r.fixes += replace_every(r.text, "\xE2\x80\x94", ", ");
  for (const auto& [from, to] : kAbbreviationFixes) r.fixes += replace_every(r.text, from, to);
  if (r.text.find('"') == std::string::npos) return r;
  std::string out;
  out.reserve(r.text.size() + 8);
  // The toggle also follows the LaTeX quotes already on the line, so that a
  // quotation opened with `` and closed with a straight quote is closed
  // with '' and not opened a second time.
  bool opening = true;
  for (std::size_t i = 0; i < r.text.size(); ++i) {
    char c = r.text[i];
    if ((c == '`' || c == '\'') && i + 1 < r.text.size() && r.text[i + 1] == c) {
      opening = c == '\'';
      out.push_back(c);
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '"' || (i > 0 && r.text[i - 1] == '\\')) {
      out.push_back(c);
      continue;
    }
    out += opening ? "``" : "''";
    opening = !opening;
    ++r.fixes;
  }
  r.text = std::move(out);
  return r;
}

Res<std::size_t> apply_style_fixes(const std::filesystem::path& project_root) {
  std::size_t total = 0;
  for (const auto& path : style::tex_source_paths(latex_bridge::resolve_latex_root(project_root))) {
    auto body = fs::read_file(path);
    if (!body) return tl::unexpected(std::move(body.error().context(fmt::format("reading {}", path.string()))));
    if (auto check = text::check_utf8(*body); !check.valid)
      return tl::unexpected(Error(fmt::format("reading {}: stream did not contain valid UTF-8",
                                              path.string()),
                                  EILSEQ));
    std::string out;
    out.reserve(body->size() + 64);
    std::size_t fixes = 0;
    bool protected_block = false;
    auto lines = style::source_lines(*body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (i > 0) out.push_back('\n');
      if (style::contains_any(line, {"\\begin{verbatim}", "\\begin{lstlisting}",
                                     "\\begin{tikzpicture}", "\\begin{tikzcd}"})) {
        protected_block = true;
        out.append(line);
      } else if (style::contains_any(line, {"\\end{verbatim}", "\\end{lstlisting}",
                                            "\\end{tikzpicture}", "\\end{tikzcd}"})) {
        protected_block = false;
        out.append(line);
      } else if (protected_block || style::is_comment_line(line)) {
        out.append(line);
      } else {
        auto fixed = fix_line(line);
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
