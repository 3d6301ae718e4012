/*
 * Moves a login key from standard input or the environment into the login record. The sources
 * arrive in a SecretSources, so a caller can substitute its own stream and lookup. Line reading
 * and the process's key source share one input stream, so each continues where the other stopped.
 */
#include "cli/grammar/cite_secret_input.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <istream>

#include <ext/stdio_sync_filebuf.h>

namespace tamrow::cli {

std::istream& standard_input() {
  // `in` keeps a pointer to `buffer`, so `buffer` must be constructed first.
  static __gnu_cxx::stdio_sync_filebuf<char> buffer(stdin);
  static std::istream in(&buffer);
  return in;
}

bool read_input_line(std::string& line) {
  std::fflush(stdout);
  return static_cast<bool>(std::getline(standard_input(), line));
}

SecretSources process_secret_sources() {
  SecretSources s;
  s.in = &standard_input();
  s.in_is_terminal = ::isatty(STDIN_FILENO) == 1;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

tl::expected<void, std::string> take_login_api_key(args::cite::zotero::Login& login,
                                                   const SecretSources& sources) {
  if (login.api_key_stdin) {
    if (sources.in_is_terminal)
      return tl::unexpected(std::string(
          "--api-key-stdin reads a piped key, but standard input is a terminal where the key would "
          "be shown; leave out --api-key to be prompted without echo"));
    std::string line;
    // An empty first line still counts as read and gives an empty key; end of input before any
    // character is an error.
    if (!sources.in || !std::getline(*sources.in, line))
      return tl::unexpected(std::string("--api-key-stdin: standard input held no API key"));
    // A line ended by CRLF arrives as "abc\r" and becomes "abc".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    login.api_key = std::move(line);
    return {};
  }
  if (login.api_key_env) {
    const std::string& name = *login.api_key_env;
    std::optional<std::string> value = sources.getenv ? sources.getenv(name) : std::nullopt;
    if (!value) return tl::unexpected("--api-key-env: environment variable " + name + " is not set");
    login.api_key = std::move(*value);
  }
  return {};
}

}  // namespace tamrow::cli
