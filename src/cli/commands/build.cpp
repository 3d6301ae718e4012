// `tamrow build`: the style checks as a gate, the LaTeX passes, and the
// checks again on the fresh log.
#include "cli/commands/build.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "check/build.hpp"
#include "cli/commands/check.hpp"
#include "cli/io/context.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace tamrow::cli::commands {
namespace {

void say(std::string_view line) {
  std::lock_guard<std::recursive_mutex> lock(io::stdout_lock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

errors::CmdStatus run_build_command() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  const auto latex = check::latex_build_dir(cwd);
  if (!fs::path_exists(latex))
    return tl::unexpected(errors::CommandError(
        Error(fmt::format("no latex/ directory at {}", text::from_utf8_lossy(cwd.native())))));

  say("[tamrow] pre-build checks");
  if (auto s = run_style_check_command(StyleCheckOptions{}); !s)
    return tl::unexpected(std::move(s.error()).context("style checks failed before build"));

  auto passes = check::run_latex_passes(latex, [](std::string_view step) { say(fmt::format("[tamrow] {}", step)); });
  if (!passes) return tl::unexpected(errors::CommandError(std::move(passes.error())));

  say("[tamrow] post-build overfull check");
  if (auto s = run_style_check_command(StyleCheckOptions{}); !s) return s;
  say(fmt::format("[tamrow] build OK -> {}", text::from_utf8_lossy((latex / "main.pdf").native())));
  return {};
}

}  // namespace tamrow::cli::commands
