// Python dependencies are managed with uv (pyproject.toml + uv.lock); the
// files of other tools are reported wherever they appear in the project.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "uv_only";

bool ignored_component(std::string_view c) {
  if (!text::is_valid_utf8(c)) return false;
  return c == ".git" || c == "node_modules" || c == "target" || c.rfind(".venv", 0) == 0 ||
         c.rfind("venv", 0) == 0;
}

bool ignored(const Path& p) {
  for (const auto& component : p)
    if (ignored_component(component.native())) return true;
  return false;
}

class UvOnly final : public StyleCheck {
 public:
  std::string_view name() const override { return kName; }

  std::vector<StyleFinding> run(const Path& project_root) const override {
    std::vector<StyleFinding> out;
    for (const auto& entry : walk_entries(project_root)) {
      if (ignored(entry)) continue;
      std::string last = entry.filename().native();
      if (!text::is_valid_utf8(last)) continue;
      for (std::string_view forbidden :
           {"Pipfile", "environment.yml", "requirements.txt", "environment.yaml"}) {
        if (last != forbidden) continue;
        out.push_back(detail::finding(
            kName, entry, std::nullopt,
            fmt::format("forbidden Python config '{}'; use uv with pyproject.toml + uv.lock",
                        forbidden)));
      }
    }
    return out;
  }
};

}  // namespace

StyleCheckPtr make_uv_only() { return std::make_shared<UvOnly>(); }

}  // namespace tamrow::style
