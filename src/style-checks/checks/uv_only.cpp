// Python dependencies are managed with uv (pyproject.toml + uv.lock); the
// files of other tools are reported wherever they appear in the project.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kUvOnlyName = "uv_only";

bool ignored_component(std::string_view c) {
  if (!text::is_valid_utf8(c)) return false;
  return c == ".git" || c == "node_modules" || c == "target" || c.rfind(".venv", 0) == 0 ||
         c.rfind("venv", 0) == 0;
}

// Only the part of the path below the project root counts: a project that
// itself lives in, say, ~/venvs/ or ~/work/target/ is still checked.
bool ignored(const Path& relative) {
  for (const auto& component : relative)
    if (ignored_component(component.native())) return true;
  return false;
}

void judge(const Path& path, std::vector<StyleFinding>& out) {
  std::string last = path.filename().native();
  if (!text::is_valid_utf8(last)) return;
  for (std::string_view forbidden :
       {"Pipfile", "environment.yml", "requirements.txt", "environment.yaml"}) {
    if (last != forbidden) continue;
    out.push_back(detail::finding(
        kUvOnlyName, path, std::nullopt,
        fmt::format("forbidden Python config '{}'; use uv with pyproject.toml + uv.lock",
                    forbidden)));
  }
}

class UvOnly final : public StyleCheck {
 public:
  std::string_view name() const override { return kUvOnlyName; }

  std::vector<StyleFinding> run(const Path& project_root) const override {
    std::vector<StyleFinding> out;
    if (!fs::path_exists(project_root)) return out;
    judge(project_root, out);
    fs::WalkOptions o{.follow_symlinks = false, .include_directories = true};
    // An unreadable corner of the tree is passed over; the rest is checked.
    o.skip_unreadable = true;
    // Dependency trees and virtual environments are neither reported nor
    // entered, which also spares walking them.
    o.descend = [](const fs::WalkEntry& e) { return !ignored(e.relative); };
    auto entries = fs::walk(project_root, o);
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (ignored(e.relative)) continue;
      judge(e.path, out);
    }
    return out;
  }
};

}  // namespace

StyleCheckPtr make_uv_only() { return std::make_shared<UvOnly>(); }

}  // namespace tamrow::style
