/*
 * Runs the project's materialize step on the current directory and reports the outcome. Warnings
 * go to standard error, both those raised during the run through the callback and those collected
 * in the result, so standard output carries just the summary line with the counts.
 */
#include "cli/commands/materialize.hpp"

#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "project/workspace_ops.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

namespace tamrow::cli::commands {

errors::CmdStatus run_materialize() {
  std::error_code ec;
  const auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  // Asked once, ahead of the run, because the callback and the summary share the answer.
  const bool styled = support::styling_enabled();
  auto counts = project::materialize(root, [&](const std::string& key) {
    std::fputs(fmt::format("{} citation {} not in bibliography (skipping cites edge)\n",
                           support::paint("warn:", support::Paint::Yellow, styled), key)
                   .c_str(),
               stderr);
  });
  if (!counts) return tl::unexpected(errors::CommandError(std::move(counts.error())));
  // Sources that could not be read do not fail the command: each gets a warning and the counts are
  // still printed.
  for (const auto& line : counts->not_read)
    std::fputs(fmt::format("{} not read: {}\n", support::paint("warn:", support::Paint::Yellow, styled), line).c_str(),
               stderr);
  (void)output::write_stdout_line(fmt::format("{} {} citations | {} claims | {} edges | {} provenance hyperedges\n",
                                          support::paint("[tamrow]", support::Paint::Green, styled),
                                          counts->citations, counts->claims, counts->cites,
                                          counts->provenance));  // terminal text is best effort
  return {};
}

}  // namespace tamrow::cli::commands
