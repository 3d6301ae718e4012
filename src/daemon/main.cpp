// tamrow-daemon: the background service that serves the library and index
// to `tamrow` and to editors over a local socket.
#include "daemon/lib/run.hpp"
#include "daemon/mcp/run_mcp.hpp"

int main(int argc, char** argv) { return tamrow::daemon::run_daemon(argc, argv, tamrow::daemon::mcp::run_mcp_mode); }
