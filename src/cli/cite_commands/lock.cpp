// The library lock and the process's own input and output.

#include "base/files.hpp"
#include "base/log.hpp"
#include "cite/doctor/doctor.hpp"
#include "cite/error.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "cli/cite_commands/failures.hpp"
#include "output/envelope.hpp"
#include "cli/support/interrupt.hpp"
#include "cli/support/progress.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <mutex>

namespace tamrow::cli::cite_cmd {

namespace {

CommandError open_error(const Path& root, const cite::CiteError& cause) {
  return cite_failure(fmt::format("open library at {}", root.string()), cause);
}

}  // namespace

Result<LockedLibrary, CommandError> open_locked_library(const Path& root) {
  auto handle = cite::LibraryHandle::open(root);
  if (!handle) return tl::unexpected(open_error(root, handle.error()));
  LockedLibrary lib{root, std::move(*handle)};
  // A fix cut short (killed, power lost) may have merged entries whose keys
  // the manuscripts still cite. It is finished under this lock before the
  // command goes on, so no command builds on the half-done state and the
  // record's plan still matches the entries when it is finished.
  auto resumed = cite::resume_library_doctor(root);
  if (!resumed)
    return tl::unexpected(cite_failure(
        fmt::format("open library at {}: an interrupted `cite doctor --fix` (recorded in {}) could not be "
                    "finished; run `cite doctor` to finish it",
                    fs::display(root), fs::display(cite::doctor_record_path(root))),
        resumed.error()));
  if (*resumed) {
    const cite::DoctorOutcome& done = **resumed;
    const std::string note =
        fmt::format("finished an interrupted `cite doctor --fix`: {} entries merged, {} files changed\n",
                    done.deleted.size(), done.files_changed.size());
    std::lock_guard<std::recursive_mutex> hold(log::stderr_lock());
    std::fputs(note.c_str(), stderr);
    std::fflush(stderr);
  }
  return lib;
}

Result<LockedLibrary, CommandError> wait_for_locked_library(const Path& root, const CiteIo& io) {
  auto lib = open_locked_library(root);
  if (lib || lib.error().kind() != errors::CodedKind::StoreLocked) return lib;
  time::RealSleeper real;
  time::Sleeper& sleeper = io.sleeper != nullptr ? *io.sleeper : real;
  for (auto waited = std::chrono::milliseconds(0); waited < kLibraryLockWait; waited += kLibraryLockPoll) {
    sleeper.sleep_for(kLibraryLockPoll);
    lib = open_locked_library(root);
    if (lib || lib.error().kind() != errors::CodedKind::StoreLocked) return lib;
  }
  return lib;
}

CiteIo process_cite_io() {
  CiteIo io;
  if (const auto* c = output::try_ctx()) {
    io.machine = c->machine();
    io.deterministic = c->deterministic;
  }
  io.progress = support::progress_wanted();
  io.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  io.interrupted = support::interrupt_seen;
  io.watch_interrupts = true;
  io.out = [](std::string_view text) { return output::write_stdout_line(text); };
  io.read_stdin = []() -> Res<std::string> { return fs::read_stream(STDIN_FILENO, "standard input"); };
  return io;
}

void end_interrupted(std::string_view line) {
  std::fflush(stdout);
  (void)output::write_line_locked(stderr, log::stderr_lock(), line);
  errors::exit_with_code(static_cast<std::uint8_t>(errors::ExitCode::Interrupted));
}

}  // namespace tamrow::cli::cite_cmd
