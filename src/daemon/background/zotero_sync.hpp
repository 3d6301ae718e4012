#pragma once
// The Zotero poll: a server-mode daemon with TAMROW_ZOTERO_POLL_SECS set to
// a positive number asks the Zotero Web API at once, and then every that
// many seconds, for the items changed since its last pass, files them in
// the citation library and remembers the library version it reached in
// `zotero_sync_state.json` beside the library. Credentials are read afresh
// at every tick, so a login after start-up takes effect at the next one.
//
// A tick files items only under the library's lock: when a command holds
// it, the tick is skipped (an info line) and the next one tries again. An
// item that cannot be filed keeps the remembered version where it was, so
// the next pass asks for it again. A base address that would carry the API
// key in clear is refused and said once, not at every tick.

#include "base/result.hpp"
#include "base/time.hpp"
#include "cite/ingest/zotero_import.hpp"
#include "daemon/background/schedule.hpp"
#include "daemon/process/machine_id.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon {

inline constexpr std::string_view kZoteroSyncTarget = "tamrow_daemon::sync";
inline constexpr std::string_view kZoteroSyncStateFile = "zotero_sync_state.json";

// The poll period of TAMROW_ZOTERO_POLL_SECS: an optional "+" and ASCII
// digits, nothing else, above 0 and within what a timer can wait. None (no
// poll) otherwise, unset included.
std::optional<std::chrono::seconds> zotero_poll_period(const std::optional<std::string>& value);

// The last-pulled version of the state file in `library_root`; none when
// the file is missing or is not an object with an unsigned
// `last_pull_version` (other members ignored, a repeated one refused).
std::optional<std::uint64_t> read_zotero_sync_state(const std::filesystem::path& library_root);

// The state file's text: pretty-printed, two-space indent, no final newline.
std::string zotero_sync_state_text(std::uint64_t version);

// Replaces the state file through the atomic writer.
Status write_zotero_sync_state(const std::filesystem::path& library_root, std::uint64_t version);

struct ZoteroSyncSettings {
  std::filesystem::path library_root;
  std::filesystem::path secrets_path;
  EnvLookup env = process_env;
  const time::Clock* clock = &time::system_clock();
};

// What one tick came to.
enum class ZoteroTick {
  synced,        // items filed (or none changed); the state file written
  held_back,     // items filed but some failed; the state file left as it was
  locked,        // a command holds the library's lock; nothing pulled or filed
  refused_base,  // the base address breaks the https-or-loopback rule
  waiting,       // Zotero asked to wait (Retry-After) and the time is not up
  failed,        // any other failure; logged as a warning
};

struct ZoteroTickOutcome {
  ZoteroTick status = ZoteroTick::failed;
  cite::ingest::IncrementalSyncReport report;  // synced and held_back
  std::string error;                           // the failing step's message
};

// One poll task's ticks; the refused base and Zotero's Retry-After are all
// it keeps from one tick to the next (besides the state file).
class ZoteroSync {
 public:
  explicit ZoteroSync(ZoteroSyncSettings settings);
  // One pass, logged under kZoteroSyncTarget.
  ZoteroTickOutcome tick();

 private:
  ZoteroTickOutcome run_tick();
  ZoteroSyncSettings settings_;
  std::optional<std::string> refused_base_;  // said once while it stays the same
  std::optional<time::UtcTime> not_before_;  // from a 429's Retry-After
};

// Start-up, server mode: starts the poll when TAMROW_ZOTERO_POLL_SECS gives
// a period and the library root and the secrets path resolve. False when
// no poll runs.
bool start_zotero_sync(Ticker& ticker, BlockingRunner run_blocking);

}  // namespace tamrow::daemon
