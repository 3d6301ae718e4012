/*
 * Finds out whether a newer release exists and fetches it into memory. new_updater gathers the
 * base URL, release key, running version and limits into an Updater. check_for_update uses it to
 * read the manifest and, for a newer version, fills an UpdateInfo with URLs, digest and size,
 * which download_and_verify then consumes. The requests share one helper that turns transport
 * failures and bad statuses into Network errors. The tarball is handed on only after its signature
 * and digest have both matched.
 */
#include "daemon/update/updater.hpp"

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "paths/built_in_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace tamrow::update {

namespace {

constexpr std::string_view kLogTarget = "tamrow_daemon::update";

UpdateError network(const http::HttpError& e) { return UpdateError::of(UpdateError::Kind::Network, e.message()); }

// A GET whose status from 400 on fails; below that the body is used.
UpdateResult<std::string> get_whole(const Updater& u, const std::string& url, std::size_t cap,
                                    std::chrono::milliseconds timeout, std::chrono::milliseconds stall,
                                    std::size_t reserve = 0) {
  http::Request req;
  req.method = http::Method::Get;
  req.url = url;
  req.user_agent = u.user_agent;
  req.connect_timeout = u.limits.connect_timeout;
  req.timeout = timeout;
  req.stall_timeout = stall;
  req.max_body_bytes = cap;
  http::Client client;
  std::string body;
  http::BodySink sink;
  sink.on_body = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  // A known size lets the buffer be had in one allocation, not a series of
  // doublings that would hold up to twice the tarball at once.
  if (reserve > 0) body.reserve(reserve);
  auto r = client.stream(req, sink);
  if (!r) return tl::unexpected(network(r.error()));
  // The status is examined once the stream has ended, so a 404 comes out as the same Network kind
  // as a failed connection, with the status and URL in its text.
  if (r->status >= 400)
    return tl::unexpected(UpdateError::of(UpdateError::Kind::Network,
                                          fmt::format("HTTP status {} for url ({})", http::status_text(r->status), url)));
  return body;
}

}  // namespace

std::string_view mode_name(AutoUpdateMode mode) {
  switch (mode) {
    case AutoUpdateMode::Off: return "off";
    case AutoUpdateMode::Check: return "check";
    case AutoUpdateMode::Apply: return "apply";
  }
  // Reached only by a value outside the enumerators; it agrees with the default in
  // parse_auto_update_mode.
  return "apply";
}

AutoUpdateMode parse_auto_update_mode(const std::optional<std::string>& value) {
  if (!value) return AutoUpdateMode::Apply;
  // So " OFF " turns updates off, while "0" or "disabled" still means Apply.
  const std::string v = text::ascii_lower(text::trim(*value));
  if (v == "off") return AutoUpdateMode::Off;
  if (v == "check") return AutoUpdateMode::Check;
  return AutoUpdateMode::Apply;
}

UpdateResult<Updater> new_updater(std::string_view base_url) {
  Updater u;
  auto key = base64::decode(paths::kReleasePublicKeyBase64);
  if (!key) return tl::unexpected(UpdateError::of(UpdateError::Kind::InvalidPubkey, "signature error: " + key.error()));
  // Guards the copy below: the destination is a fixed array of 32 bytes, and a longer key would
  // run past its end.
  if (key->size() != u.verifying_key.size())
    return tl::unexpected(UpdateError::of(UpdateError::Kind::InvalidPubkey,
                                          fmt::format("signature error: key of {} bytes, expected 32", key->size())));
  std::copy(key->begin(), key->end(), u.verifying_key.begin());
  // No strip_v here, so a program version written with a leading "v" would fail as Semver.
  auto current = parse_semver(kProgramVersion);
  if (!current) return tl::unexpected(UpdateError::of(UpdateError::Kind::Semver, current.error().message()));
  u.current_version = std::move(*current);
  u.base_url = std::string(base_url);
  u.user_agent = fmt::format("tamrow-daemon/{} (self-update; +https://tamrow.dev)", kProgramVersion);
  return u;
}

std::string update_base_url() {
  // A value that is not valid UTF-8 counts as unset and gives way to the default; an empty one is
  // returned as it stands.
  if (const char* v = std::getenv("TAMROW_UPDATE_URL"); v && text::is_valid_utf8(v)) return v;
  return std::string(kDefaultUpdateUrl);
}

UpdateResult<Updater> resolve_update_url() { return new_updater(update_base_url()); }

std::string manifest_url(std::string_view base_url) { return paths::join_base_url(base_url, "latest.json"); }

UpdateResult<std::optional<UpdateInfo>> check_for_update(const Updater& u) {
  auto body = get_whole(u, manifest_url(u.base_url), u.limits.max_manifest_bytes, u.limits.manifest_timeout,
                        std::chrono::milliseconds{0});
  if (!body) return tl::unexpected(body.error());
  auto manifest = paths::parse_manifest(*body);
  if (!manifest) return tl::unexpected(UpdateError::of(UpdateError::Kind::Json, manifest.error().message()));
  const std::string current = u.current_version.text();
  // Decided before the target lookup, so a manifest that is not newer means "no update" even when
  // it lacks this triple. An unparseable manifest version ends here too, not as an error.
  if (!compare_release_versions(current, manifest->version)) {
    log::debug(kLogTarget, "already up-to-date", {{"current", current}, {"remote", manifest->version}});
    return std::optional<UpdateInfo>{};
  }
  auto version = parse_semver(strip_v(manifest->version));
  if (!version) return tl::unexpected(UpdateError::of(UpdateError::Kind::Semver, version.error().message()));
  const auto target = manifest->targets.find(u.target_triple);
  if (target == manifest->targets.end())
    return tl::unexpected(UpdateError::of(UpdateError::Kind::NoAssetForTarget, u.target_triple));
  UpdateInfo info;
  info.bump = bump_between(u.current_version, *version);
  info.version = std::move(*version);
  info.version_text = manifest->version;
  info.tarball_url = paths::join_base_url(u.base_url, target->second.tarball);
  info.sig_url = paths::join_base_url(u.base_url, target->second.sig);
  info.sha256 = target->second.sha256;
  info.size = target->second.size;
  return std::optional<UpdateInfo>(std::move(info));
}

UpdateResult<std::string> download_and_verify(const Updater& u, const UpdateInfo& info) {
  // The manifest names the tarball's size; a body past it is not the
  // release, and reading on would only fill memory.
  std::size_t cap = u.limits.max_tarball_bytes;
  // A manifest size can only lower the cap. With the default limits, a size of 5000000 gives a cap
  // of 5000000, while 0 or anything above 2 GiB leaves it at 2 GiB. The cast cannot truncate,
  // because the value is already below a std::size_t.
  if (info.size > 0 && info.size < cap) cap = static_cast<std::size_t>(info.size);
  // The reservation uses the lowered cap rather than the raw manifest size, so an enormous
  // announced size cannot ask for more than max_tarball_bytes.
  auto tarball = get_whole(u, info.tarball_url, cap, std::chrono::milliseconds{0}, u.limits.stall_timeout,
                           info.size > 0 ? cap : 0);
  if (!tarball) return tl::unexpected(tarball.error());
  auto sig = get_whole(u, info.sig_url, u.limits.max_signature_bytes, std::chrono::milliseconds{0},
                       u.limits.stall_timeout);
  if (!sig) return tl::unexpected(sig.error());
  // The signature is raw bytes, so even a trailing newline, making 65, is refused. The length
  // found travels in the error.
  if (sig->size() != 64) {
    UpdateError e = UpdateError::of(UpdateError::Kind::SignatureLength);
    e.length = sig->size();
    return tl::unexpected(e);
  }
  // Both checks run over the same in-memory bytes that are returned, so nothing can change between
  // verification and use.
  if (!paths::verify_ed25519_signature(hash::bytes_of(*tarball), hash::bytes_of(*sig), u.verifying_key))
    return tl::unexpected(UpdateError::of(UpdateError::Kind::SignatureVerification));
  if (!paths::sha256_hex_matches(*tarball, info.sha256))
    return tl::unexpected(UpdateError::of(UpdateError::Kind::Sha256Mismatch));
  log::info(kLogTarget, "artifact downloaded; Ed25519 signature and SHA-256 verified",
            {{"version", info.version.text()}, {"bytes", std::to_string(tarball->size())}});
  // Moving passes the buffer on instead of briefly holding a second copy of the whole tarball.
  return std::move(*tarball);
}

}  // namespace tamrow::update
