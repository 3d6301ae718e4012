#include "cli/support/interrupt.hpp"

#include <csignal>

namespace tamrow::cli::support {

namespace {

volatile std::sig_atomic_t g_seen = 0;
struct sigaction g_before {};

extern "C" void note_interrupt(int) {
  if (g_seen != 0) {
    // Asked twice: the run did not stop in time, so it ends at once.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    return;
  }
  g_seen = 1;
}

}  // namespace

InterruptWatch::InterruptWatch() {
  g_seen = 0;
  struct sigaction on {};
  on.sa_handler = note_interrupt;
  sigemptyset(&on.sa_mask);
  on.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &on, &g_before);
}

InterruptWatch::~InterruptWatch() { ::sigaction(SIGINT, &g_before, nullptr); }

bool interrupt_seen() { return g_seen != 0; }

}  // namespace tamrow::cli::support
