/*
 * Runs a single update pass as a chain of early exits, each with its own `PassEnd`. The steps that
 * touch the process or the install are function objects, so a caller can replace them, while the
 * check and the download are called directly with the updater that the first step builds. A pass
 * moves from check to policy to download to install, then records the version change and restarts.
 * `installed_` carries state between passes, so the same `AutoUpdater` has to serve them all.
 */
#include "daemon/background/autoupdate.hpp"

#include "base/log.hpp"
#include "base/setting.hpp"
#include "base/version.hpp"
#include "daemon/update/reexec.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kAutoupdateTarget = "tamrow_daemon::autoupdate";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::chrono::seconds auto_update_period(const std::optional<std::string>& value) {
  if (!value) return kDefaultAutoUpdatePeriod;
  auto n = setting::parse_unsigned(*value);
  // The limit is a thousandth of the largest seconds count, so an accepted period can still be
  // turned into milliseconds without overflow. Values beyond it, like 0, give the default and are
  // not clamped.
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 1000))
    return kDefaultAutoUpdatePeriod;
  return std::chrono::seconds(static_cast<std::int64_t>(*n));
}

AutoUpdateSteps default_auto_update_steps() {
  AutoUpdateSteps s;
  s.updater = [] { return update::resolve_update_url(); };
  s.current_exe = [] { return paths::current_exe(); };
  s.send = [](const TelemetryEvent& e) { process_telemetry().post(e); };
  s.install = [](const update::UpdateInfo& info, std::string_view tarball,
                 const fs::Path& exe) -> update::UpdateResult<std::vector<std::string>> {
    // The running version is parsed before the installer is called, so a version that does not
    // parse ends the step with no file replaced.
    auto running = update::parse_semver(kProgramVersion);
    if (!running) return tl::unexpected(update::UpdateError::of(update::UpdateError::Kind::Semver, running.error().message()));
    auto done = update::install_for_program(exe, tarball, info.version, *running);
    if (!done) return tl::unexpected(done.error());
    std::vector<std::string> names;
    for (const auto& t : done->report.replaced) names.push_back(t.name);
    return names;
  };
  s.write_marker = [](std::string_view from, std::string_view to) {
    write_update_state(paths::resolve_data_root(), from, to, time::system_clock());
  };
  // The result is dropped because coming back at all already means failure, which `run_pass`
  // reports as ReexecFailed.
  s.reexec = [](const fs::Path& exe) { (void)update::reexec_current_binary(exe); };
  return s;
}

AutoUpdater::AutoUpdater(update::AutoUpdateMode mode, AutoUpdateSteps steps) : mode_(mode), steps_(std::move(steps)) {}

PassEnd AutoUpdater::run_pass() {
  if (mode_ == update::AutoUpdateMode::Off) return PassEnd::Off;
  if (installed_) {
    log::debug(kAutoupdateTarget, "an installed update waits for the daemon to restart; not checking again",
               {{"version", *installed_}});
    return PassEnd::WaitingForRestart;
  }
  auto updater = steps_.updater();
  if (!updater) {
    log::warn(kAutoupdateTarget, "could not build updater; skipping auto-update attempt", {{"error", updater.error().message()}});
    return PassEnd::NoUpdater;
  }
  auto found = update::check_for_update(*updater);
  if (!found) {
    log::warn(kAutoupdateTarget, "auto-update check failed; will retry next tick", {{"error", found.error().message()}});
    return PassEnd::CheckFailed;
  }
  // Two layers: the outer result says whether the check worked, the inner optional whether it
  // found a release.
  if (!*found) {
    log::debug(kAutoupdateTarget, "up to date; no auto-update needed");
    return PassEnd::UpToDate;
  }
  const update::UpdateInfo& info = **found;
  const std::string running = updater->current_version.text();
  const std::string version = info.version.text();
  const std::string triple = updater->target_triple;
  // Captures the pass's locals by reference, so it must not outlive the pass. Events without an
  // error leave that field empty.
  auto event = [&](const char* kind, std::optional<std::string> error = std::nullopt) {
    steps_.send(TelemetryEvent{kind, running, version, std::move(error), triple});
  };
  event("update_detected");
  // Tested before the size of the bump, so in check mode a major release also ends as Reported,
  // not MajorReported.
  if (mode_ == update::AutoUpdateMode::Check) {
    log::info(kAutoupdateTarget, fmt::format("update {} available; TAMROW_AUTO_UPDATE=check so not applying", version),
              {{"version", version}});
    return PassEnd::Reported;
  }
  // Stops before `apply_start` goes out, so that event is sent only for releases the pass really
  // tries to apply.
  if (info.bump == update::UpdateBump::Major) {
    log::info(kAutoupdateTarget,
              fmt::format("update {} is a major release; not applying it automatically (run `tamrow update apply "
                          "--allow-major`)",
                          version),
              {{"version", version}});
    return PassEnd::MajorReported;
  }
  event("apply_start");
  auto tarball = update::download_and_verify(*updater, info);
  if (!tarball) {
    const std::string why = tarball.error().message();
    log::error(kAutoupdateTarget, "auto-update download or verification failed; not applying", {{"error", why}});
    event("apply_failure", why);
    return PassEnd::DownloadFailed;
  }
  const auto exe = steps_.current_exe();
  if (!exe) {
    log::error(kAutoupdateTarget, "could not resolve current executable; not applying",
               {{"error", "the path of the running program is unknown"}});
    return PassEnd::NoExecutable;
  }
  // A bare name like `tamrow` has no parent, and a root path is its own parent; neither gives a
  // directory to install into.
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    log::error(kAutoupdateTarget, "could not resolve install directory from current executable; not applying",
               {{"exe", fs::display(*exe)}});
    return PassEnd::NoInstallDir;
  }
  auto installed = steps_.install(info, *tarball, *exe);
  if (!installed) {
    const std::string why = installed.error().message();
    log::error(kAutoupdateTarget, "auto-update install failed; not restarting", {{"error", why}});
    event("apply_failure", why);
    return PassEnd::InstallFailed;
  }
  // Set before the marker and the restart: if the re-exec fails and control returns, the next pass
  // stops at the check at the top.
  installed_ = version;
  // An empty step means no restart was asked for; calling it would throw.
  if (!steps_.reexec) {
    log::info(kAutoupdateTarget, "auto-update applied; the new binary loads when the daemon next starts",
              {{"version", version}, {"installed", joined(*installed)}});
    steps_.write_marker(running, version);
    return PassEnd::InstalledForNextStart;
  }
  log::info(kAutoupdateTarget, "auto-update applied; restarting daemon to load the new binary",
            {{"version", version}, {"installed", joined(*installed)}});
  // The marker has to be written first, since a successful re-exec never returns to this code and
  // the next start reads it.
  steps_.write_marker(running, version);
  steps_.reexec(*exe);
  return PassEnd::ReexecFailed;
}

}  // namespace tamrow::daemon
