#pragma once
// What the daemon puts on disk before it serves: the one-daemon-per-data-
// root lock, the socket's directory, the clearing of a socket an earlier
// run left behind, and (over TCP) the token and port files.

#include "base/files.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tamrow::daemon {

// Locks "<data root>/daemon.lock" for the life of the process. A second
// daemon on the same data root fails here, before it touches anything. The
// data root is made 0700 when missing; one that belongs to another account
// is refused, one of the user's own that others may write to restricted.
Res<fs::FileLock> acquire_instance_lock(const std::filesystem::path& data_root);

// Creates the socket's parent directory when it is missing and then
// restricts that directory, and only that one, to 0700. A directory that
// already exists (the current directory, /tmp, the user's home) keeps its
// mode. Whether the directory was created here is returned.
Res<bool> prepare_socket_dir(const std::filesystem::path& socket);

// Makes the socket path free for binding. Nothing there: fine. A socket
// that no process answers on any more: removed. A socket a live daemon
// answers on, or anything that is not a socket: an error, and nothing is
// removed. The socket's folder is first held to secure_private_dir (a
// sticky folder of root's, as /tmp, passes).
Status clear_stale_socket(const std::filesystem::path& socket);

// Raises the soft limit on open descriptors to the hard limit, so that
// many connections never exhaust a low default; answers the soft limit in
// force afterwards.
std::size_t raise_descriptor_limit();

// How many of `descriptors` the connections leave to the daemon's own
// files (its workspace stores, the index, the logs, the workers): a
// quarter, and never less than 128.
std::size_t descriptors_beside_connections(std::size_t descriptors);

// 64 lower-case hex digits from the kernel's random source.
std::string make_token();

// Writes the token file whole: the file is created with mode 0600 before
// its first byte is written, then renamed over the old one.
Status write_token_file(const std::filesystem::path& path, const std::string& token);

// The port in decimal, no line end.
Status write_port_file(const std::filesystem::path& path, std::uint16_t port);

}  // namespace tamrow::daemon
