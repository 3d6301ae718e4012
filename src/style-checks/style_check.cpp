#include "style-checks/style_check.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <limits>

namespace tamrow::style {

std::string_view severity_word(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "error";
    case StyleSeverity::Warn: return "warn";
    case StyleSeverity::Info: return "info";
  }
  return "error";
}

std::string_view severity_label(StyleSeverity s) {
  switch (s) {
    case StyleSeverity::Error: return "ERROR";
    case StyleSeverity::Warn: return "WARN";
    case StyleSeverity::Info: return "INFO";
  }
  return "ERROR";
}

namespace {

// Links below the root are listed but never entered, so a link that points
// back up the tree cannot make the walk run away. An entry that cannot be
// read (a directory owned by another user, say) is passed over, so that one
// bad corner does not hide the rest of the tree.
fs::WalkOptions walk_options(std::vector<std::string>* skipped) {
  fs::WalkOptions o{.follow_symlinks = false, .include_directories = true};
  o.skip_unreadable = true;
  if (skipped != nullptr) o.on_skip = [skipped](const Error& e) { skipped->push_back(e.message()); };
  return o;
}

}  // namespace

std::vector<Path> walk_entries(const Path& root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(root)) return out;
  out.push_back(root);
  auto entries = fs::walk(root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  out.reserve(entries->size() + 1);
  for (auto& e : *entries) out.push_back(std::move(e.path));
  return out;
}

std::vector<Path> tex_source_paths(const Path& latex_root, std::vector<std::string>* skipped) {
  std::vector<Path> out;
  if (!fs::path_exists(latex_root)) return out;
  auto entries = fs::walk(latex_root, walk_options(skipped));
  if (!entries) {
    if (skipped != nullptr) skipped->push_back(entries.error().message());
    return out;
  }
  for (auto& e : *entries) {
    if (latex_bridge::file_extension(e.path.filename().native()) == "tex")
      out.push_back(std::move(e.path));
  }
  return out;
}

std::optional<std::string> read_text(const Path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

void walk_tex_sources(const Path& latex_root,
                      const std::function<void(const Path&, std::string_view)>& fn) {
  for (const auto& p : tex_source_paths(latex_root)) {
    auto body = read_text(p);
    if (!body) continue;
    fn(p, *body);
  }
}

std::vector<std::vector<StyleFinding>> run_style_checks(const std::vector<const StyleCheck*>& checks,
                                                        const Path& project_root,
                                                        std::size_t workers) {
  std::vector<std::vector<StyleFinding>> results(checks.size());
  std::vector<std::size_t> whole, each, noted;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    switch (checks[c]->scope()) {
      case CheckScope::Project: whole.push_back(c); break;
      case CheckScope::EachFile: each.push_back(c); break;
      case CheckScope::Manuscript: noted.push_back(c); break;
    }
  }
  const Path latex_root = latex_bridge::resolve_latex_root(project_root);
  std::vector<Path> paths;
  if (!each.empty() || !noted.empty()) paths = tex_source_paths(latex_root);
  const std::size_t n_files = paths.size();

  // found[f][k]: the findings of each[k] in file f; notes[m][f]: the notes
  // of noted[m] on file f.
  std::vector<std::vector<std::vector<StyleFinding>>> found(
      n_files, std::vector<std::vector<StyleFinding>>(each.size()));
  std::vector<std::vector<FileNotesPtr>> notes(noted.size());
  for (auto& n : notes) n.resize(n_files);

  // The rules that look at the project as a whole come first, so that the
  // slowest of them (a walk of the whole tree) starts at once; then one
  // task per source file runs every rule that reads sources.
  const std::size_t tasks = whole.size() + n_files;
  const std::size_t threads = std::clamp<std::size_t>(workers, 1, std::max<std::size_t>(tasks, 1));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t t = next++; t < tasks; t = next++) {
      if (t < whole.size()) {
        results[whole[t]] = checks[whole[t]]->run(project_root);
        continue;
      }
      const std::size_t f = t - whole.size();
      auto text = read_text(paths[f]);
      if (!text) continue;
      const Lines lines = source_lines(*text);
      const SourceText source{paths[f], *text, lines};
      for (std::size_t k = 0; k < each.size(); ++k)
        checks[each[k]]->judge_file(project_root, source, found[f][k]);
      for (std::size_t m = 0; m < noted.size(); ++m)
        notes[m][f] = checks[noted[m]]->note_file(project_root, source);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t w = 1; w < threads; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  for (std::size_t k = 0; k < each.size(); ++k) {
    auto& list = results[each[k]];
    for (std::size_t f = 0; f < n_files; ++f)
      std::move(found[f][k].begin(), found[f][k].end(), std::back_inserter(list));
  }
  for (std::size_t m = 0; m < noted.size(); ++m)
    results[noted[m]] = checks[noted[m]]->judge_notes(project_root, latex_root, std::move(notes[m]));
  return results;
}

std::vector<StyleFinding> StyleCheck::run(const Path& project_root) const {
  // A Project rule that gives no run of its own has nothing to say (and
  // the engine would only call back here).
  if (scope() == CheckScope::Project) return {};
  auto results = run_style_checks({this}, project_root, 1);
  return std::move(results.front());
}

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Counting first spares the copies of a growing vector, which for a
  // text of short lines cost more than the cutting itself.
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::uint32_t line_number(std::size_t zero_based_index) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (zero_based_index >= kMax) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(zero_based_index + 1);
}

bool is_comment_line(std::string_view line) {
  auto t = text::trim_start(line);
  return !t.empty() && t.front() == '%';
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool contains_folded(std::string_view hay, std::string_view lower_needle) {
  if (lower_needle.empty()) return true;
  if (hay.size() < lower_needle.size()) return false;
  const char first = lower_needle.front();
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != first_upper) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && lower(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(hay, n)) return true;
  return false;
}

bool BlockSkipper::skip(std::string_view line) {
  for (auto b : begins_) {
    if (contains(line, b)) {
      in_block_ = true;
      return true;
    }
  }
  for (auto e : ends_) {
    if (contains(line, e)) {
      in_block_ = false;
      return true;
    }
  }
  return in_block_;
}

regex::Regex compile_fixed(std::string_view pattern, std::string_view failure_message) {
  auto re = regex::Regex::compile(pattern);
  if (!re) {
    std::string msg = failure_message.empty() ? re.error().to_error().message()
                                              : std::string(failure_message);
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::abort();
  }
  return std::move(*re);
}

std::optional<regex::Match> first_match(const regex::Regex& re, std::string_view subject) {
  auto m = re.find(subject);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::vector<regex::Match> all_matches(const regex::Regex& re, std::string_view subject) {
  auto m = re.find_all(subject);
  if (!m) return {};
  return std::move(*m);
}

std::string replace_all(const regex::Regex& re, std::string_view subject,
                        std::string_view replacement) {
  auto r = re.replace_all(subject, replacement);
  if (!r) return std::string(subject);
  return std::move(*r);
}

std::string_view group_text(const regex::Match& m, std::size_t i) {
  return m.text(i).value_or(std::string_view{});
}

}  // namespace tamrow::style
