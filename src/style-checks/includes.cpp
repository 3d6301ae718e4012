#include "style-checks/includes.hpp"

#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <cstring>
#include <deque>
#include <map>

namespace tamrow::style {
namespace {

// The candidates for one include argument: the name as written and with
// ".tex" added, below the including file's directory, the main document's
// directory and the LaTeX root (LaTeX resolves relative to the directory it
// was started in, which is usually the main document's).
std::vector<Path> candidates(std::string_view arg, const std::vector<Path>& bases) {
  std::string name(text::trim(arg));
  std::vector<Path> out;
  if (name.empty()) return out;
  std::vector<std::string> names{name};
  if (latex_bridge::file_extension(Path(name).filename().native()) != "tex")
    names.push_back(name + ".tex");
  for (const auto& n : names) {
    if (!n.empty() && n.front() == '/') {
      out.push_back(Path(n).lexically_normal());
      continue;
    }
    for (const auto& b : bases) out.push_back((b / n).lexically_normal());
  }
  return out;
}

// Whether `needle` occurs in a whole file's text: memmem skips ahead faster
// than a search that stops at every backslash of a LaTeX source.
bool text_holds(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// Whether a line may hold a reference: every one begins with a backslash
// and "inp" (input, inputfrom), "Inp" (InputIfFileExists), "inc" (include,
// includefrom), "imp" (import), "subf" (subfile) or "subi" (subimport,
// subincludefrom, subinputfrom).
bool may_hold_include(std::string_view line) {
  for (auto at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 1)) {
    const auto rest = line.substr(at + 1);
    if (rest.size() < 3) return false;
    if (rest.starts_with("inp") || rest.starts_with("inc") || rest.starts_with("imp") ||
        rest.starts_with("Inp") || rest.starts_with("subf") || rest.starts_with("subi"))
      return true;
  }
  return false;
}

}  // namespace

std::string_view strip_tex_comment(std::string_view line) {
  // Each backslash escapes the character after it, so a '%' is escaped
  // exactly when the run of backslashes just before it is odd.
  for (auto at = line.find('%'); at != std::string_view::npos; at = line.find('%', at + 1)) {
    std::size_t run = 0;
    while (run < at && line[at - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return line.substr(0, at);
  }
  return line;
}

bool is_main_document(std::string_view text) {
  for (auto line : source_lines(text))
    if (contains(strip_tex_comment(line), "\\documentclass")) return true;
  return false;
}

IncludeNotes note_includes(std::string_view text, const Lines& lines) {
  static const regex::Regex kOne = compile_fixed(
      "\\\\(?:input|include|subfile|InputIfFileExists)\\s*\\{([^{}]+)\\}");
  static const regex::Regex kTwo =
      compile_fixed("\\\\(?:sub)?(?:import|includefrom|inputfrom)\\*?\\s*\\{([^{}]*)\\}\\s*\\{([^{}]+)\\}");
  IncludeNotes notes;
  if (text_holds(text, "\\documentclass")) {
    for (auto line : lines) {
      if (contains(line, "\\documentclass") &&
          contains(strip_tex_comment(line), "\\documentclass")) {
        notes.is_main = true;
        break;
      }
    }
  }
  // What a main document brings in before \begin{document} is set-up
  // (packages, macros, the author block), not text of the paper.
  bool in_body = !notes.is_main || !text_holds(text, "\\begin{document}");
  for (auto raw : lines) {
    if (!in_body) {
      if (!contains(raw, "\\")) continue;
      in_body = contains(strip_tex_comment(raw), "\\begin{document}");
      continue;
    }
    if (!may_hold_include(raw)) continue;
    auto line = strip_tex_comment(raw);
    if (contains(line, "input") || contains(line, "include") || contains(line, "subfile")) {
      for (const auto& m : all_matches(kOne, line))
        notes.refs.push_back(IncludeRef{std::nullopt, std::string(group_text(m, 1))});
    }
    if (contains(line, "import") || contains(line, "from")) {
      for (const auto& m : all_matches(kTwo, line))
        notes.refs.push_back(
            IncludeRef{std::string(text::trim(group_text(m, 1))), std::string(group_text(m, 2))});
    }
  }
  return notes;
}

std::optional<std::set<Path>> included_sources(
    const Path& latex_root, const std::vector<std::pair<Path, const IncludeNotes*>>& files) {
  std::map<Path, const IncludeNotes*> by_path;
  for (const auto& [path, notes] : files) by_path.emplace(path.lexically_normal(), notes);

  std::set<Path> reached;
  std::deque<std::pair<Path, Path>> queue;  // (file, its main document's directory)
  for (const auto& [path, notes] : files) {
    if (!notes->is_main) continue;
    auto p = path.lexically_normal();
    if (reached.insert(p).second) queue.emplace_back(p, p.parent_path());
  }
  if (reached.empty()) return std::nullopt;
  const Path root = latex_root.lexically_normal();
  while (!queue.empty()) {
    // Named copies rather than a structured binding, which the lambda below
    // could not capture under every compiler the project builds with.
    const Path file = queue.front().first;
    const Path main_dir = queue.front().second;
    queue.pop_front();
    const IncludeNotes* notes = by_path.at(file);
    auto reach = [&](std::string_view arg, const std::vector<Path>& bases) {
      for (const auto& c : candidates(arg, bases)) {
        if (!by_path.contains(c)) continue;
        if (reached.insert(c).second) queue.emplace_back(c, main_dir);
        return;
      }
    };
    const std::vector<Path> bases{file.parent_path(), main_dir, root};
    for (const auto& ref : notes->refs) {
      if (!ref.dir) {
        reach(ref.name, bases);
        continue;
      }
      const std::string& dir = *ref.dir;
      std::vector<Path> sub_bases;
      for (const auto& b : bases) sub_bases.push_back(b / dir);
      if (!dir.empty() && dir.front() == '/') sub_bases = {Path(dir)};
      reach(ref.name, sub_bases);
    }
  }
  return reached;
}

}  // namespace tamrow::style
