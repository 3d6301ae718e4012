#include "style-checks/style_check.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "latex-bridge/project.hpp"

#include <sys/stat.h>

#include <cstdio>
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

TexSources read_tex_sources(const Path& latex_root) {
  TexSources out{latex_root, {}};
  for (auto& p : tex_source_paths(latex_root)) {
    auto body = read_text(p);
    if (!body) continue;
    out.files.push_back(TexSource{std::move(p), std::move(*body)});
  }
  return out;
}

void walk_tex_sources(const TexSources& sources,
                      const std::function<void(const Path&, std::string_view)>& fn) {
  for (const auto& f : sources.files) fn(f.path, f.text);
}

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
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
