// tamrow-daemon: the background service that serves the library and index
// to `tamrow` and to editors over a local socket.
#include "daemon/mcp/run_mcp.hpp"
#include "daemon/start/run.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const int code = tamrow::daemon::run_daemon(argc, argv, tamrow::daemon::mcp::run_mcp_mode);
  // Background threads that were never joined (the ML worker's warm-up, a
  // check-in) may still be running: the process ends without destroying the
  // static objects they may still use, once what it printed is out.
  std::fflush(nullptr);
  std::_Exit(code);
}
