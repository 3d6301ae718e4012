#pragma once
// Replacing the running daemon with the program an update installed: same
// process id, same arguments. The daemon opens every descriptor it holds
// (socket, locks, logs, databases) close-on-exec, so the new image starts
// with nothing of the old one and does not find its own lock held.

#include "base/files.hpp"

#include <string>
#include <vector>

namespace tamrow::update {

// The process's arguments after the program name, as the kernel holds them
// (/proc/self/cmdline; not necessarily UTF-8).
Res<std::vector<std::string>> own_arguments();

// Marks every descriptor above standard error close-on-exec, except those
// the process was started with. Not every
// library opens its descriptors so (Asio's listening and accepted sockets
// are inherited by default), and a new program image must not start with
// the old one's socket, connections or locks.
void mark_descriptors_close_on_exec();

// Executes `exe` in place of this process with the program name `exe` and
// the process's own arguments; environment, working directory and standard
// streams are inherited. `exe` must be the installed target's path, read
// before the install: /proc/self/exe names the renamed old file by then
// ("….bak", or "(deleted)"). Returns only when that failed, after logging
// ERROR "re-exec after update failed; daemon should be restarted by its
// supervisor" (target tamrow_daemon::autoupdate).
Error reexec_current_binary(const fs::Path& exe);

}  // namespace tamrow::update
