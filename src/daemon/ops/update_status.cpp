/*
 * Gathers the update status and renders it as JSON. The environment's updater and mode go into a
 * single check, whose outcome fills a plain struct that the writer then serialises. Fields known
 * without the check are set first, so every early return still carries them.
 */
#include "daemon/ops/update_status.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "daemon/process/machine_id.hpp"

#include <cstdlib>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kUpdateStatusTarget = "tamrow_daemon::update";

}  // namespace

UpdateStatus update_status_from(const update::UpdateResult<update::Updater>& updater, update::AutoUpdateMode mode) {
  UpdateStatus s;
  s.current_version = kProgramVersion;
  s.mode = mode;
  s.target_triple = std::string(update::kTargetTriple);
  if (!updater) {
    log::debug(kUpdateStatusTarget, "could not build updater for update status", {{"error", updater.error().message()}});
    return s;
  }
  auto found = update::check_for_update(*updater);
  if (!found) {
    log::debug(kUpdateStatusTarget, "update status check failed", {{"error", found.error().message()}});
    return s;
  }
  // The outer result says whether the check succeeded, the inner value whether it found a release.
  if (!*found) return s;
  const std::string latest = (*found)->version.text();
  s.update_available = update::compare_release_versions(s.current_version, latest);
  // Set only together with update_available, so a release that fails the comparison is reported as
  // null.
  if (s.update_available) s.latest_version = latest;
  return s;
}

UpdateStatus get_update_status() {
  auto updater = update::resolve_update_url();
  // Must precede the call below, which runs the check; a failed resolve is passed on for logging
  // there.
  if (updater) updater->limits.manifest_timeout = kUpdateStatusCheckLimit;
  return update_status_from(updater, update::parse_auto_update_mode(process_utf8_env("TAMROW_AUTO_UPDATE")));
}

std::string update_status_json(const UpdateStatus& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("current_version").string(status.current_version);
  w.key("latest_version");
  if (status.latest_version) w.string(*status.latest_version);
  else w.null();
  w.key("update_available").boolean(status.update_available);
  w.key("mode").string(update::mode_name(status.mode));
  w.key("target_triple").string(status.target_triple);
  w.end_object();
  return out;
}

}  // namespace tamrow::daemon
