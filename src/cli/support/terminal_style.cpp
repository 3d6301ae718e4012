/*
 * Decides from three environment variables and the terminal whether output is styled, and wraps
 * words in ANSI escape sequences. The decision depends only on the values passed in; a cached
 * wrapper supplies the real process state, and the painting takes the outcome as a plain flag.
 */
#include "cli/support/terminal_style.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tamrow::cli::support {

bool styling_rule(const std::optional<std::string>& clicolor_force, const std::optional<std::string>& no_color,
                  const std::optional<std::string>& clicolor, bool stdout_is_tty) {
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  return stdout_is_tty && !(clicolor && *clicolor == "0");
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

bool styling_enabled() {
  // Evaluated on the first call and kept for the life of the process; later changes to the
  // environment or to stdout have no effect.
  static const bool enabled =
      styling_rule(env("CLICOLOR_FORCE"), env("NO_COLOR"), env("CLICOLOR"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

std::string paint(std::string_view word, Paint p, bool styled) {
  if (!styled) return std::string(word);
  std::string_view code;
  switch (p) {
    case Paint::Bold: code = "1"; break;
    case Paint::Dim: code = "2"; break;
    case Paint::Red: code = "31"; break;
    case Paint::Green: code = "32"; break;
    case Paint::Yellow: code = "33"; break;
    case Paint::Cyan: code = "36"; break;
    case Paint::BoldRed: code = "1;31"; break;
    case Paint::BoldGreen: code = "1;32"; break;
    case Paint::BoldYellow: code = "1;33"; break;
    case Paint::BoldCyan: code = "1;36"; break;
  }
  std::string out = "\x1b[";
  // Red around "x" gives ESC[31mxESC[0m.
  out += code;
  out += 'm';
  out += word;
  out += "\x1b[0m";
  return out;
}

}  // namespace tamrow::cli::support
