#pragma once
// `tamrow claude-plugin-path`: stages the Claude Code plug-in directory under
// the data root (the MCP registration of `tamrow-daemon --mcp` and the
// "backed-research" skill with its page-locator script) and prints its path,
// and nothing else, whatever the output format. Files whose content is
// already right are not rewritten, so running it again changes nothing.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

// The skill text and the locator script, compiled in from the files in
// src/cli/commands/plugin/.
std::string_view plugin_skill_text();
std::string_view plugin_locate_script();

// The plug-in manifest (.claude-plugin/plugin.json).
std::string plugin_manifest_text();

// The MCP registration (.mcp.json) naming `daemon_program`.
std::string plugin_mcp_text(std::string_view daemon_program);

// `tamrow-daemon` beside the running program when that is a regular file,
// else the bare name for the assistant to find on its search path.
std::string daemon_program_for(const std::optional<std::filesystem::path>& running_program);

// Writes the four files under <data_root>/claude-plugin and gives that
// directory. The first failing write ends it; earlier files stay.
Res<std::filesystem::path> stage_claude_plugin(const std::filesystem::path& data_root,
                                               std::string_view daemon_program);

// The command: resolves the data root, stages the plug-in, prints the path.
errors::CmdStatus run_claude_plugin_path();

}  // namespace tamrow::cli::commands
