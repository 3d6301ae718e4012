/*
 * Turns the argument list into either a settings record or an exit that carries its text and code;
 * nothing here prints or ends the process. One pass from left to right settles the flags and sets
 * the other words aside, and those are judged only after the loop. A help request or a bad flag
 * therefore wins over a bad socket word: `foo --help` gives the help, not a complaint about `foo`.
 * The socket word goes through its own check, which also expands a leading `~` with the home
 * directory the caller passes in.
 */
#include "daemon/process/cli.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace tamrow::daemon {
namespace {

constexpr std::string_view kUsage =
    "Usage: tamrow-daemon [OPTIONS] [SOCKET] [WORKER]\n";

constexpr std::string_view kShortHelp = "Tamrow daemon: REST over a Unix socket, or MCP over stdio with --mcp";

// The long form, for `--help`, differs from the short one, for `-h`, only in its opening
// paragraph; usage, arguments and options are shared.
std::string help_text(bool long_form) {
  std::string s;
  if (long_form) {
    s += "`tamrow-daemon` command-line interface.\n\n"
         "Default mode serves the REST/JSON API over a Unix domain socket. With `--mcp` the process instead speaks "
         "the Model Context Protocol over stdin/stdout, wired to the same in-process engine \xE2\x80\x94 the "
         "transport an MCP client uses when it launches a local server as a child process.\n\n";
  } else {
    s += std::string(kShortHelp) + "\n\n";
  }
  s += kUsage;
  s += "\nArguments:\n"
       "  [SOCKET]  Unix socket to listen on. With `--mcp`, the socket where the session looks for the REST daemon "
       "of its data root, to send its workspace calls to; it also finds that daemon wherever the daemon says it "
       "listens (`<data-root>/daemon.listen`). Default: `$HOME/.tamrow/daemon.sock`\n"
       "  [WORKER]  Path to the `tamrow-pdf-worker` binary. Defaults to `$TAMROW_PDF_WORKER`, else a sibling of the "
       "running daemon binary\n"
       "\nOptions:\n"
       "      --mcp                    Speak MCP over stdio instead of serving the REST API. Logs go to stderr in "
       "this mode\n"
       "      --workspace <WORKSPACE>  In `--mcp` mode, the workspace to bind. Omit to use the sole existing "
       "workspace (or create one if there are none); an error is returned if more than one workspace exists\n"
       "      --tcp                    Serve REST over loopback TCP (`127.0.0.1`) instead of a Unix socket. The "
       "bound port is written to `<data-root>/daemon.port` and a fresh bearer token to `<data-root>/daemon.token`\n"
       "  -h, --help                   Print help\n";
  return s;
}

// Exit code 2 with standard output left empty, so a caller that pipes the output gets no error
// text in it.
CliExit usage_error(const std::string& message) {
  return CliExit{2, "", fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, kUsage)};
}

// Looks at the last path component only and ignores case: `run.d/a.SOCK` counts, `a.sock/b` does
// not. A dot in first place starts a hidden name rather than an extension, so `.sock` gives false
// here.
bool has_sock_extension(std::string_view value) {
  auto slash = value.rfind('/');
  std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
  if (name == "..") return false;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 may be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "sock";
}

}  // namespace

std::variant<std::filesystem::path, std::string> parse_socket_path_arg(
    std::string_view value, const std::optional<std::filesystem::path>& home) {
  // `serve` is refused, while `serve.sock`, `./serve` and `~` pass. An empty value meets none of
  // the three conditions, so past the refusal below there is a first character to read.
  const bool accepted = value.find('/') != std::string_view::npos || has_sock_extension(value) ||
                        (!value.empty() && (value.front() == '~' || value.front() == '.'));
  if (!accepted) {
    return fmt::format(
        "`{0}` is not a socket path. The first positional argument is the Unix socket to listen on, so a bare "
        "word here starts a REST daemon on a socket of that name. Pass `./{0}` if that was meant, `--mcp` for MCP "
        "over stdio, or `--help` for the flags this binary takes.",
        value);
  }
  if (value.front() != '~') return std::filesystem::path(value);
  if (value.size() > 1 && value[1] != '/') {
    return fmt::format("`{}`: only `~` and `~/...` are understood; write the home directory out in full", value);
  }
  if (!home || home->empty()) {
    return fmt::format("`{}` starts with `~` but there is no home directory to expand it to", value);
  }
  // The leading slashes must go: joining a path with an absolute one drops the left side, so
  // `~//x` would become `//x` instead of `x` under the home directory.
  std::string rest(value.substr(1));
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // `~` and `~/` leave nothing to join and give the home directory itself.
  return rest.empty() ? *home : *home / rest;
}

CliParse parse_cli(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& home) {
  Cli cli;
  std::vector<std::string> positionals;
  bool seen_mcp = false, seen_tcp = false, seen_workspace = false, only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first `--` is dropped; every later word, even a second `--` or `--mcp`, is then a
    // positional.
    if (!only_positionals && a == "--") {
      only_positionals = true;
      continue;
    }
    // A lone `-` is one character long and so counts as a positional, not a flag.
    if (!only_positionals && a.size() > 1 && a.front() == '-') {
      // Help returns at once, so order matters: `--help --bogus` prints help, `--bogus --help` is
      // a usage error.
      if (a == "-h") return CliExit{0, help_text(false), ""};
      if (a == "--help") return CliExit{0, help_text(true), ""};
      auto once = [&](bool& seen, const char* name) -> std::optional<CliExit> {
        if (seen) return usage_error(fmt::format("the argument '{}' cannot be used multiple times", name));
        seen = true;
        return std::nullopt;
      };
      if (a == "--mcp") {
        if (auto e = once(seen_mcp, "--mcp")) return *e;
        cli.mcp = true;
      } else if (a == "--tcp") {
        if (auto e = once(seen_tcp, "--tcp")) return *e;
        cli.tcp = true;
      } else if (a == "--workspace" || a.starts_with("--workspace=")) {
        // Both spellings share one seen mark, so `--workspace A --workspace=B` is refused as a
        // repeat.
        if (auto e = once(seen_workspace, "--workspace <WORKSPACE>")) return *e;
        if (a == "--workspace") {
          if (i + 1 >= args.size()) {
            return usage_error("a value is required for '--workspace <WORKSPACE>' but none was supplied");
          }
          // Advancing `i` here consumes the value, which the loop would otherwise take again as a
          // word of its own.
          cli.workspace = args[++i];
        } else {
          cli.workspace = a.substr(std::string_view("--workspace=").size());
        }
      } else {
        return usage_error(fmt::format("unexpected argument '{}' found", a));
      }
      continue;
    }
    positionals.push_back(a);
  }
  // Checked before the socket word is parsed, so with three positionals the extra one is reported
  // even when the first is bad too.
  if (positionals.size() > 2) return usage_error(fmt::format("unexpected argument '{}' found", positionals[2]));
  if (!positionals.empty()) {
    auto parsed = parse_socket_path_arg(positionals[0], home);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      return usage_error(fmt::format("invalid value '{}' for '[SOCKET]': {}", positionals[0], *why));
    }
    cli.socket = std::get<std::filesystem::path>(parsed);
  }
  if (positionals.size() == 2) {
    if (positionals[1].empty()) return usage_error("a value is required for '[WORKER]' but none was supplied");
    cli.worker = std::filesystem::path(positionals[1]);
  }
  return cli;
}

}  // namespace tamrow::daemon
