#include "check/build.hpp"

#include "base/process.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tamrow::check {
namespace {

Status xelatex(const std::filesystem::path& latex_dir) {
  return proc::run_command_checked(latex_dir, "xelatex", {"-interaction=nonstopmode", "main.tex"});
}

}  // namespace

std::filesystem::path latex_build_dir(const std::filesystem::path& project_root) {
  return project_root / "latex";
}

Status run_latex_passes(const std::filesystem::path& latex_dir,
                        const std::function<void(std::string_view)>& step) {
  step("xelatex pass 1");
  if (auto s = xelatex(latex_dir); !s) return s;
  step("biber");
  // The bibliography pass is best effort: a missing or failing biber only
  // leaves citations unresolved, which the later passes report themselves.
  (void)proc::run_command_checked(latex_dir, "biber", {"main"});
  step("xelatex pass 2");
  if (auto s = xelatex(latex_dir); !s) return s;
  step("xelatex pass 3");
  return xelatex(latex_dir);
}

}  // namespace tamrow::check
