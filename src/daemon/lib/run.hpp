#pragma once
// The daemon from its command line to its exit status.

namespace tamrow::daemon {

int run_daemon(int argc, char** argv);

}  // namespace tamrow::daemon
