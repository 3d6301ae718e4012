#include "cli/commands/init.hpp"

#include "output/envelope.hpp"
#include "project/workspace_ops.hpp"

#include <fmt/core.h>

#include <system_error>

namespace tamrow::cli::commands {

errors::CmdStatus run_init(const Init& args) {
  std::error_code ec;
  const auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  auto made = project::init_workspace(root, args.name);
  if (!made) return tl::unexpected(errors::CommandError(std::move(made.error())));
  // The same two lines in every output format: this command has no envelope.
  (void)output::write_stdout_line(fmt::format("Initialized Tamrow workspace '{}' at {}\nWorkspace ID: {}\n", args.name,
                                          root.string(), made->workspace_id));  // terminal text is best effort
  return {};
}

}  // namespace tamrow::cli::commands
