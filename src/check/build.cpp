// `tamrow build`: the style checks as a gate, three xelatex passes with
// biber after the first, and the checks again on the fresh log.
#include "check/command.hpp"

#include "base/process.hpp"
#include "base/text.hpp"
#include "style-checks/style_check.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tamrow::check {
namespace {

void say(std::string_view line) {
  std::lock_guard<std::recursive_mutex> lock(cli::io::stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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

}  // namespace

cli::errors::CmdStatus run_build_command() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(cli::errors::CommandError(Error(ec.message(), ec.value())));
  const auto latex = cwd / "latex";
  if (!style::path_exists(latex))
    return tl::unexpected(cli::errors::CommandError(
        Error(fmt::format("no latex/ directory at {}", text::from_utf8_lossy(cwd.native())))));

  say("[tamrow] pre-build checks");
  if (auto s = run_style_check_command(StyleCheckOptions{}); !s)
    return tl::unexpected(std::move(s.error()).context("style checks failed before build"));

  say("[tamrow] xelatex pass 1");
  if (auto s = run_checked("xelatex", {"-interaction=nonstopmode", "main.tex"}, latex); !s)
    return tl::unexpected(cli::errors::CommandError(std::move(s.error())));
  say("[tamrow] biber");
  // The bibliography pass is best effort: a missing or failing biber only
  // leaves citations unresolved, which the later passes report themselves.
  (void)run_checked("biber", {"main"}, latex);
  say("[tamrow] xelatex pass 2");
  if (auto s = run_checked("xelatex", {"-interaction=nonstopmode", "main.tex"}, latex); !s)
    return tl::unexpected(cli::errors::CommandError(std::move(s.error())));
  say("[tamrow] xelatex pass 3");
  if (auto s = run_checked("xelatex", {"-interaction=nonstopmode", "main.tex"}, latex); !s)
    return tl::unexpected(cli::errors::CommandError(std::move(s.error())));

  say("[tamrow] post-build overfull check");
  if (auto s = run_style_check_command(StyleCheckOptions{}); !s) return s;
  say(fmt::format("[tamrow] build OK -> {}", text::from_utf8_lossy((latex / "main.pdf").native())));
  return {};
}

}  // namespace tamrow::check
