#pragma once
// The auto-update loop: on a fixed period (the first pass at start) ask the
// release endpoint for a newer release; in mode `check` report it, in mode
// `apply` download, verify and install a patch or minor release the way
// `tamrow update apply` does and replace the daemon with the new program
// (same pid, same arguments). A major release is only reported: it waits
// for `tamrow update apply --allow-major`. Milestones go out as telemetry
// events; the outcome of an applied update is reported by the next start
// from the update-state marker.
//
// Once a release has been installed and the re-exec failed (or none was
// asked for), later passes do nothing until the process restarts:
// installing the same release again would overwrite the good ".bak" copies
// with the running program's.

#include "base/files.hpp"
#include "daemon/background/telemetry.hpp"
#include "daemon/update/install.hpp"
#include "daemon/update/updater.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::daemon {

inline constexpr std::chrono::seconds kDefaultAutoUpdatePeriod{3600};

// TAMROW_AUTOUPDATE_SECS: an optional "+" and decimal digits, not 0; else
// (unset, anything else, overflow) 3600 s.
std::chrono::seconds auto_update_period(const std::optional<std::string>& value);

// What one pass calls; the defaults are the real updater, installer,
// marker and re-exec.
struct AutoUpdateSteps {
  std::function<update::UpdateResult<update::Updater>()> updater;
  std::function<std::optional<fs::Path>()> current_exe;
  std::function<void(const TelemetryEvent&)> send;
  // Installs the verified tarball for the program at `exe`; the installed
  // program names.
  std::function<update::UpdateResult<std::vector<std::string>>(const update::UpdateInfo&, std::string_view tarball,
                                                               const fs::Path& exe)>
      install;
  std::function<void(std::string_view from, std::string_view to)> write_marker;
  // Returns only when the re-exec failed. Empty: the process goes on with
  // the old program and the installed one loads at the next start.
  std::function<void(const fs::Path& exe)> reexec;
};

AutoUpdateSteps default_auto_update_steps();

enum class PassEnd {
  Off,
  NoUpdater,
  CheckFailed,
  UpToDate,
  Reported,       // mode check
  MajorReported,  // mode apply, a major release
  DownloadFailed,
  NoExecutable,
  NoInstallDir,
  InstallFailed,
  ReexecFailed,
  InstalledForNextStart,  // installed, no re-exec asked for
  WaitingForRestart,  // an installed release waits for the process to restart
};

class AutoUpdater {
 public:
  AutoUpdater(update::AutoUpdateMode mode, AutoUpdateSteps steps);
  // One pass; every failure is logged and ends it.
  PassEnd run_pass();

 private:
  update::AutoUpdateMode mode_;
  AutoUpdateSteps steps_;
  std::optional<std::string> installed_;  // the version installed by a pass that did not end in a re-exec
};

}  // namespace tamrow::daemon
