#include "check/build.hpp"

#include "base/process.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tamrow::check {
namespace {

// "exit status: 1", or the signal that ended the child.
std::string status_text(const proc::RunResult& r) {
  if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
  if (r.signal != 0) return fmt::format("signal: {} ({})", r.signal, r.signal_name);
  return r.describe();
}

// Runs a program in the LaTeX directory with the user's terminal as its
// standard streams. Compilers can hang on broken input only when
// interactive, and they are run non-interactively, so no time limit is set.
Status run_checked(const std::string& program, std::vector<std::string> args,
                   const std::filesystem::path& cwd) {
  proc::RunOptions o;
  o.argv.push_back(program);
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = cwd;
  o.stdin_mode = proc::Input::Inherit;
  o.stdout_mode = proc::Output::Inherit;
  o.stderr_mode = proc::Output::Inherit;
  auto r = proc::run(o);
  if (!r) {
    Error e = r.error().error;
    return tl::unexpected(std::move(e.context(fmt::format("spawn {}", program))));
  }
  if (!r->success()) return failf("{} exited {}", program, status_text(*r));
  return {};
}

Status xelatex(const std::filesystem::path& latex_dir) {
  return run_checked("xelatex", {"-interaction=nonstopmode", "main.tex"}, latex_dir);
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
  (void)run_checked("biber", {"main"}, latex_dir);
  step("xelatex pass 2");
  if (auto s = xelatex(latex_dir); !s) return s;
  step("xelatex pass 3");
  return xelatex(latex_dir);
}

}  // namespace tamrow::check
