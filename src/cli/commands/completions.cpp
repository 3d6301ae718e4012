#include "cli/commands/completions.hpp"

#include "cli/grammar/completions.hpp"
#include "cli/grammar/grammar.hpp"
#include "output/envelope.hpp"

namespace tamrow::cli::commands {

std::string render_completions(CompletionShell shell) {
  return grammar::completion_script(build_root_command(), shell);
}

errors::CmdStatus run_completions(const Completions& args) {
  // A reader that stops early (`tamrow completions bash | head`) is reported
  // like any other failed write rather than passed off as success.
  if (auto st = output::write_stdout_line(render_completions(args.shell)); !st)
    return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
