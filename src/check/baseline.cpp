/*
 * Records known style findings as text keys and tells which findings are not among them. Rendering
 * turns findings into one key per line, reading turns such text back into a set, and
 * is_outside_baseline looks a finding up in it. All of them build keys through baseline_key, so a
 * change to its format stops existing baseline files from matching.
 */
#include "check/baseline.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::check {

// Yields text such as "src/a.cpp:12:name"; a finding without a line gets 0 in that place.
std::string baseline_key(const std::filesystem::path& file, std::optional<std::uint32_t> line,
                         std::string_view check) {
  return fmt::format("{}:{}:{}", text::from_utf8_lossy(file.native()), line.value_or(0), check);
}

namespace {

std::string key_with(const std::filesystem::path& file, const style::FindingView& f) {
  return baseline_key(file, f.line, f.check);
}

}  // namespace

std::string finding_baseline_key(const style::FindingView& f,
                                 const std::filesystem::path& project_root) {
  const auto& file = *f.file;
  // A relative path can be formed only when both paths are absolute or both are relative. The work
  // is lexical, so the disk is not consulted and symbolic links are not followed.
  if (!project_root.empty() && file.is_absolute() == project_root.is_absolute()) {
    auto rel = file.lexically_normal().lexically_relative(project_root.lexically_normal());
    // A first component of ".." means the file lies outside the root, and it then keeps its path
    // as given. Comparing components rather than text lets a directory named "..x" count as
    // inside.
    if (!rel.empty() && *rel.begin() != "..") return key_with(rel, f);
  }
  return key_with(file, f);
}

std::string finding_baseline_key(const style::StyleFinding& f,
                                 const std::filesystem::path& project_root) {
  return finding_baseline_key(style::view_of(f), project_root);
}

bool is_outside_baseline(const StyleBaselineSet& baseline, const style::FindingView& f,
                         const std::filesystem::path& project_root) {
  if (baseline.empty()) return true;
  // Both forms are tried, so a baseline holding the path as the finding gives it matches as well
  // as one relative to the root.
  return !baseline.contains(finding_baseline_key(f, project_root)) &&
         !baseline.contains(key_with(*f.file, f));
}

bool is_outside_baseline(const StyleBaselineSet& baseline, const style::StyleFinding& f,
                         const std::filesystem::path& project_root) {
  return is_outside_baseline(baseline, style::view_of(f), project_root);
}

Res<StyleBaselineSet> read_style_baseline(const std::filesystem::path& path) {
  auto body = fs::read_file(path);
  if (!body) return tl::unexpected(std::move(body.error().context(fmt::format("reading baseline {}", path.string()))));
  StyleBaselineSet keys;
  std::string_view rest = *body;
  while (!rest.empty()) {
    // A last line without a line feed is still read: substr then takes all that remains, and
    // `rest` becomes empty to end the loop.
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace(line);
  }
  return keys;
}

std::string render_style_baseline(const std::vector<style::StyleFinding>& findings,
                                  const std::filesystem::path& project_root,
                                  std::size_t* distinct_keys) {
  return render_style_baseline(style::to_table(findings), project_root, distinct_keys);
}

// Findings that share file, line and check collapse into one key, so the count can be lower than
// the number of findings. `distinct_keys` may be null when the caller does not need it.
std::string render_style_baseline(const style::FindingTable& findings,
                                  const std::filesystem::path& project_root,
                                  std::size_t* distinct_keys) {
  StyleBaselineSet keys;
  for (std::size_t i = 0; i < findings.size(); ++i)
    keys.insert(finding_baseline_key(findings[i], project_root));
  if (distinct_keys != nullptr) *distinct_keys = keys.size();
  // The reader skips blank lines, so this lone line feed reads back as an empty set.
  if (keys.empty()) return "\n";
  std::string out;
  for (const auto& k : keys) {
    out += k;
    out += '\n';
  }
  return out;
}

}  // namespace tamrow::check
