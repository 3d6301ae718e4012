#pragma once
// Which version runs, whether a newer release is published for this build,
// which auto-update mode is configured and for which target the program was
// built: one read-only answer, given to the MCP tool `update_status` and to
// GET /api/update/status alike. It always answers: a release check that
// fails (no updater, no endpoint, no manifest, or no answer within the
// check's time limit) gives a status without a latest version.

#include "daemon/update/updater.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tamrow::daemon {

// How long the status waits for the release endpoint: a peer that accepts
// the connection and never answers must not hold an agent or a client.
inline constexpr std::chrono::milliseconds kUpdateStatusCheckLimit{10000};

struct UpdateStatus {
  std::string current_version;
  std::optional<std::string> latest_version;  // without a leading "v"
  bool update_available = false;
  update::AutoUpdateMode mode = update::AutoUpdateMode::Apply;
  std::string target_triple;
};

// The status from one check through `updater` (none: it could not be
// built) with the given mode. Failures are logged at debug only.
UpdateStatus update_status_from(const update::UpdateResult<update::Updater>& updater, update::AutoUpdateMode mode);

// The status of this process: TAMROW_UPDATE_URL's updater, held to
// kUpdateStatusCheckLimit, and TAMROW_AUTO_UPDATE's mode.
UpdateStatus get_update_status();

// Compact JSON with the keys current_version, latest_version (null when
// absent), update_available, mode, target_triple, in that order.
std::string update_status_json(const UpdateStatus& status);

}  // namespace tamrow::daemon
