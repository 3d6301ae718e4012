#pragma once
// One writer of a data root's retrieval index at a time, among the daemons
// and MCP sessions on that root: who it is, and passing the role on. A
// process that found the index written by another reads it only and takes
// the role once the other lets go; one that writes hands the role over
// without closing the index.

#include "base/result.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/engine_error.hpp"

#include <filesystem>
#include <string>

namespace tamrow::daemon {

// Who holds the writer lock of <data root>/rag, read from /proc/locks and
// where the daemon of the root says it listens, else the holder's command
// line: "tamrow-daemon (pid N, socket S)", with "TCP on 127.0.0.1:P" for a
// daemon started with --tcp ("TCP on 127.0.0.1" when it said nothing), "tamrow-daemon --mcp
// (pid N)" for an MCP session, "<program> (pid N)" for another program,
// "another process" when the holder cannot be found.
std::string describe_index_writer(const std::filesystem::path& data_root);

// The health detail of an engine that reads the index only: who writes it,
// and that this process takes over once that one lets go.
std::string index_read_only_detail(const std::filesystem::path& data_root);

// For an engine that reads the index only: takes the writer role when no
// other process holds it, and then runs the engine's on_index_taken. True
// when the engine writes the index after the call.
bool retry_index_writer(Engine& engine);

// Before a write to the index: an engine that only reads tries to take the
// writer role at once (a holder that has exited holds no lock), and the
// write goes on when it did; while another process still holds the role,
// IndexHeld naming it.
EngineResult<void> take_index_for_write(Engine& engine);

// Hands the writer role on: saves what node writes left unsaved, closes
// the full-text writer and lets go of the lock; the index stays open for
// reading. Nothing to do for an engine that only reads.
Status release_index_writer(Engine& engine);

}  // namespace tamrow::daemon
