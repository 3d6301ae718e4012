/*
 * Stages a plug-in directory under the data root and prints where it is. The run resolves the data
 * root, works out which daemon program the plug-in should start, writes the manifest, the server
 * registration and the skill files, and prints the path only once all of them are in place. A
 * failure at any step returns before the path is printed, so a reader of that line can rely on a
 * complete directory.
 */
#include "cli/commands/claude_plugin_path.hpp"

#include "base/json_value.hpp"
#include "base/text.hpp"
#include "output/envelope.hpp"
#include "file-routines/file_routines.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <sys/stat.h>

namespace tamrow::cli::commands {

std::string plugin_manifest_text() {
  // The ordered type keeps the keys as listed here. The version is the program's own, so the text
  // differs after a version change and the staged manifest is replaced.
  json::ordered_json manifest = json::object({
      {"$schema", "https://json.schemastore.org/claude-code-plugin-manifest.json"},
      {"name", "tamrow"},
      {"version", output::kTamrowVersion},
      {"description",
       "Checks whether the claims in technical writing are backed by their sources. Registers the Tamrow MCP "
       "toolset and the backed-research skill in one step."},
      {"author", json::object({{"name", "Tamrow"}, {"email", "hello@tamrow.dev"}})},
      {"homepage", "https://tamrow.dev"},
      {"skills", json::ordered_json::array({"./skills"})},
  });
  return json::write(manifest, json::Style::Pretty) + "\n";
}

std::string plugin_mcp_text(std::string_view daemon_program) {
  json::json registration = json::json::object();
  // Indexing a missing key creates it, so the nested objects need no setup of their own.
  registration["mcpServers"]["tamrow"]["command"] = std::string(daemon_program);
  registration["mcpServers"]["tamrow"]["args"] = json::json::array({"--mcp"});
  return json::write(registration, json::Style::Pretty) + "\n";
}

// For a program at /opt/bin/tamrow this gives /opt/bin/tamrow-daemon if that is a regular file.
// Otherwise, or when the running program is not known, it gives the bare name, which leaves the
// lookup to whoever starts it.
std::string daemon_program_for(const std::optional<std::filesystem::path>& running_program) {
  if (running_program) {
    const auto beside = running_program->parent_path() / "tamrow-daemon";
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a directory of that
    // name does not.
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return text::from_utf8_lossy(beside.native());
  }
  return "tamrow-daemon";
}

Res<std::filesystem::path> stage_claude_plugin(const std::filesystem::path& data_root,
                                               std::string_view daemon_program) {
  const auto dir = data_root / "claude-plugin";
  const std::pair<std::filesystem::path, std::string> files[] = {
      {dir / ".claude-plugin/plugin.json", plugin_manifest_text()},
      {dir / ".mcp.json", plugin_mcp_text(daemon_program)},
      {dir / "skills/backed-research/SKILL.md", std::string(plugin_skill_text())},
      {dir / "skills/backed-research/scripts/locate.py", std::string(plugin_locate_script())},
  };
  // The first failed write ends the call with its error; files written before it stay where they
  // are.
  for (const auto& [path, content] : files)
    if (auto st = file_routines::write_if_changed(path, content); !st) return tl::unexpected(st.error());
  return dir;
}

errors::CmdStatus run_claude_plugin_path() {
  auto root = paths::resolve_data_root();
  if (!root) return tl::unexpected(errors::CommandError(root.error()));
  auto dir = stage_claude_plugin(*root, daemon_program_for(paths::current_exe()));
  if (!dir) return tl::unexpected(errors::CommandError(dir.error()));
  // A marketplace entry reads this one line as the plug-in's location, so
  // it is plain text in every output format.
  if (auto st = output::write_stdout_line(text::from_utf8_lossy(dir->native()) + "\n"); !st)
    return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
