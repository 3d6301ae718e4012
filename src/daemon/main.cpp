// tamrow-daemon: the background service that serves the library and index
// to `tamrow` and to editors over a local socket.
#include "daemon/lib/run.hpp"

int main(int argc, char** argv) { return tamrow::daemon::run_daemon(argc, argv); }
