#pragma once
// The daemon's command line: `[SOCKET] [WORKER] [--mcp] [--workspace ID]
// [--tcp]`, parsed into a plain record, or the exit a bad line or a help
// request calls for.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::daemon {

struct Cli {
  std::optional<std::filesystem::path> socket;
  std::optional<std::filesystem::path> worker;
  bool mcp = false;
  std::optional<std::string> workspace;
  bool tcp = false;
};

// What the process does instead of running: print `out` on standard
// output and `err` on standard error, and exit with `code`.
struct CliExit {
  int code = 0;
  std::string out;
  std::string err;
};

using CliParse = std::variant<Cli, CliExit>;

// `args` excludes the program name. `home` expands a leading "~/".
CliParse parse_cli(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& home);

// The SOCKET argument as a path, or the reason it is refused. A word
// without a slash, a ".sock" name or a leading "~" or "." is taken for a
// mistyped subcommand. "~" and "~/..." are expanded with `home`; "~user"
// forms and a "~" without a home are refused, so no directory named "~" is
// ever created.
std::variant<std::filesystem::path, std::string> parse_socket_path_arg(
    std::string_view value, const std::optional<std::filesystem::path>& home);

}  // namespace tamrow::daemon
