// The library lock and the process's own input and output.

#include "cite/error.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "cli/io/envelope.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdio>
#include <iterator>
#include <iostream>

namespace tamrow::cli::cite_cmd {

namespace {

CommandError open_error(const Path& root, const cite::CiteError& cause) {
  return cite_failure(fmt::format("open library at {}", root.string()), cause);
}

}  // namespace

Result<LockedLibrary, CommandError> open_locked_library(const Path& root) {
  auto handle = cite::LibraryHandle::open(root);
  if (!handle) return tl::unexpected(open_error(root, handle.error()));
  return LockedLibrary{root, std::move(*handle)};
}

CiteIo process_cite_io() {
  CiteIo io;
  if (const auto* c = io::try_ctx()) {
    io.machine = c->machine();
    io.deterministic = c->deterministic;
  }
  io.out = [](std::string_view text) { return io::write_stdout_line(text); };
  io.read_stdin = []() -> Res<std::string> {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return fail("standard input could not be read");
    return all;
  };
  return io;
}

}  // namespace tamrow::cli::cite_cmd
