#pragma once
// The daemon from its command line to its exit status.

#include "base/time.hpp"

#include <optional>

namespace tamrow::daemon {

// When this daemon started; none before start-up got that far.
std::optional<time::UtcTime> daemon_started_at();

int run_daemon(int argc, char** argv);

}  // namespace tamrow::daemon
