#pragma once
// The API key of `cite zotero login` from where the command line says it is:
// `--api-key` itself, the first line of standard input (`--api-key-stdin`),
// or an environment variable (`--api-key-env VAR`). No message here ever
// holds the key.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/grammar/cite.hpp"

namespace tamrow::cli {

struct SecretSources {
  std::istream* in = nullptr;        // standard input
  bool in_is_terminal = false;       // typed input would be echoed
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The real process's standard input and environment.
SecretSources process_secret_sources();

// The process's standard input as a stream that reads through stdio as
// std::cin does, built on first use: a program with <iostream> in any of
// its files constructs the standard streams at every start, read or not.
std::istream& standard_input();

// The next line of standard input without its "\n", as std::getline reads
// it from std::cin: standard output is flushed first (std::cin's tie), so
// a prompt written there shows. False when nothing was left to read.
bool read_input_line(std::string& line);

// Sets `login.api_key` from the chosen source and leaves it untouched when
// the key came with `--api-key` or no source was chosen (the login then
// prompts without echo). Standard input must not be a terminal, since what
// is typed there is shown: the prompt is the way to type a key.
tl::expected<void, std::string> take_login_api_key(args::cite::zotero::Login& login,
                                                   const SecretSources& sources);

}  // namespace tamrow::cli
