#pragma once
// The release check and the verified download. `check_for_update` reads
// the release manifest latest.json at the release base URL and says whether
// a newer release exists for this machine; `download_and_verify` fetches
// its tarball and detached signature and proves the tarball genuine
// (Ed25519 signature under the built-in release key first, then the
// SHA-256 digest) before a byte of it is handed on.
//
// The manifest is not signed: the signature binds the tarball alone. What
// stops an old signed tarball being announced as new is the installer's
// check that the tarball's own manifest.json carries the announced version
// (install.hpp).
//
// Every request has a time limit, and no body is read past a cap: the
// manifest and the signature are small, and the tarball may be no larger
// than the manifest says (nor than an absolute cap).

#include "daemon/update/error.hpp"
#include "daemon/update/version.hpp"
#include "paths/components.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::update {

// The release endpoint when TAMROW_UPDATE_URL is unset.
inline constexpr std::string_view kDefaultUpdateUrl = "https://api.tamrow.dev/releases";
inline constexpr std::string_view kTargetTriple = "x86_64-unknown-linux-gnu";

struct UpdateLimits {
  std::chrono::milliseconds manifest_timeout{30000};  // the whole manifest exchange
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};  // a download that moves no byte this long
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_signature_bytes = 4096;
  std::size_t max_tarball_bytes = std::size_t{2} << 30;
};

enum class AutoUpdateMode { Off, Check, Apply };

// "off", "check", "apply".
std::string_view mode_name(AutoUpdateMode mode);

// Nothing (the variable unset): Apply. Otherwise trimmed and lower-cased:
// "off" and "check" name theirs, anything else (empty included) is Apply.
AutoUpdateMode parse_auto_update_mode(const std::optional<std::string>& value);

struct Updater {
  std::string base_url;  // as given; trailing "/" removed wherever a URL is formed
  std::string user_agent;
  SemVer current_version;
  std::string target_triple{kTargetTriple};
  std::array<std::uint8_t, 32> verifying_key{};
  UpdateLimits limits{};
};

// An updater for `base_url` with the built-in release key (InvalidPubkey
// when it does not decode to 32 bytes) and the running version.
UpdateResult<Updater> new_updater(std::string_view base_url);

// TAMROW_UPDATE_URL when set (even empty), else kDefaultUpdateUrl.
std::string update_base_url();

// new_updater(update_base_url()).
UpdateResult<Updater> resolve_update_url();

// "{base without trailing /}/latest.json".
std::string manifest_url(std::string_view base_url);

struct UpdateInfo {
  SemVer version;
  std::string version_text;  // the manifest's text as received
  UpdateBump bump = UpdateBump::Patch;
  std::string tarball_url;
  std::string sig_url;
  std::string sha256;
  std::uint64_t size = 0;  // the manifest's; 0 when it gives none
};

// None when the running version is current (an unparseable, equal or older
// manifest version, logged at debug "already up-to-date"). A transport
// failure or a status from 400 on: Network; a body that is not a manifest:
// Json; no artefact for the triple: NoAssetForTarget.
UpdateResult<std::optional<UpdateInfo>> check_for_update(const Updater& updater);

// The tarball's bytes, once its signature (exactly 64 raw bytes, else
// SignatureLength) verifies under the updater's key and its SHA-256 matches
// the manifest's. The signature is checked first.
UpdateResult<std::string> download_and_verify(const Updater& updater, const UpdateInfo& info);

}  // namespace tamrow::update
