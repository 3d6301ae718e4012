/*
 * Pulls changes from Zotero into the local library on a timer. start_zotero_sync reads the period
 * and the paths, then schedules tick(), which calls run_tick() for the work and turns its outcome
 * into log lines. run_tick fetches changes since the stored version, opens the library, files the
 * items and stores the new version last, so an interrupted or partly failed run is repeated from
 * the old version. One ZoteroSync serves all passes and remembers between them a wait that Zotero
 * asked for and the last refused base address.
 */
#include "daemon/background/zotero_sync.hpp"

#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "cite/config/secrets.hpp"
#include "cite/store/library_handle.hpp"
#include "cite/zotero/zotero_client.hpp"
#include "cite/zotero/zotero_pull.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kZoteroStartTarget = "tamrow_daemon";
// The state file holds one small object; anything larger is not ours.
constexpr std::size_t kStateFileCap = 4096;

struct SyncState {
  std::uint64_t last_pull_version = 0;
};

const json::Record<SyncState>& json_record(json::Tag<SyncState>) {
  // Ties the JSON name to the struct field; the record is built once, on first use.
  static const auto r = json::Record<SyncState>("ZoteroSyncState").field("last_pull_version", &SyncState::last_pull_version);
  return r;
}

struct ZoteroConnection {
  std::string base_url;
  std::string user_id;
  std::string api_key;
};

// ZOTERO_BASE_URL names a stand-in of the service (a local one, a test's):
// its user and key come from the environment alone, "0" and empty when
// unset. Without it, the public service with the user's credentials.
cite::CiteResult<ZoteroConnection> zotero_connection(const ZoteroSyncSettings& s) {
  if (auto base = utf8_env(s.env, std::string(cite::zotero::kZoteroBaseUrlEnv).c_str())) {
    return ZoteroConnection{*base, utf8_env(s.env, "ZOTERO_USER_ID").value_or("0"),
                      utf8_env(s.env, "ZOTERO_API_KEY").value_or("")};
  }
  // Resolved again at each tick that gets this far, so credentials added or changed while the
  // daemon runs are used without a restart.
  auto creds = cite::config::resolve_zotero_credentials(s.secrets_path, std::nullopt);
  if (!creds) return tl::unexpected(std::move(creds.error()));
  return ZoteroConnection{std::string(cite::zotero::kZoteroDefaultBaseUrl), std::move(creds->user_id),
                    std::move(creds->api_key)};
}

// Joins the item keys for one log field: keys A1 and B2 give "A1,B2", and an empty list gives an
// empty string.
std::string joined_keys(const std::vector<cite::ingest::IncrementalSyncReport::Failure>& failed) {
  std::string out;
  for (const auto& f : failed) {
    if (!out.empty()) out += ',';
    out += f.item_key;
  }
  return out;
}

}  // namespace

// Unlike the heartbeat's interval there is no default: an unset, zero or malformed value means no
// polling at all. "300" gives 300 s.
std::optional<std::chrono::seconds> zotero_poll_period(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto n = setting::parse_unsigned(*value);
  // Seconds beyond what a millisecond timer can hold start no poll either.
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000))
    return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(*n));
}

std::optional<std::uint64_t> read_zotero_sync_state(const std::filesystem::path& library_root) {
  // A failed read and text that does not parse both give none, so a missing or damaged state file
  // leads to a pull without a known version, not to a failed tick.
  auto text = fs::read_file(library_root / kZoteroSyncStateFile, kStateFileCap);
  if (!text) return std::nullopt;
  auto state = json::from_text<SyncState>(*text);
  if (!state) return std::nullopt;
  return state->last_pull_version;
}

std::string zotero_sync_state_text(std::uint64_t version) {
  // Doubled braces are fmt's escape for literal ones. Version 42 gives an object over three lines
  // whose middle line is "last_pull_version": 42.
  return fmt::format("{{\n  \"last_pull_version\": {}\n}}", version);
}

Status write_zotero_sync_state(const std::filesystem::path& library_root, std::uint64_t version) {
  return fs::write_file_atomic(library_root / kZoteroSyncStateFile, zotero_sync_state_text(version));
}

ZoteroSync::ZoteroSync(ZoteroSyncSettings settings) : settings_(std::move(settings)) {}

// Does one sync and returns its outcome without logging; tick() does the logging. Each early
// return leaves the stored version as it was.
ZoteroTickOutcome ZoteroSync::run_tick() {
  const time::Clock& clock = *settings_.clock;
  // While a requested wait is running, the tick ends before credentials are resolved or the
  // network is used.
  if (not_before_ && clock.now() < *not_before_) return {ZoteroTick::waiting, {}, {}};
  not_before_.reset();

  auto conn = zotero_connection(settings_);
  if (!conn) return {ZoteroTick::failed, {}, conn.error().message()};
  auto client = cite::zotero::new_zotero_client(conn->base_url, std::move(conn->user_id), std::move(conn->api_key));
  if (!client) return {ZoteroTick::refused_base, {}, client.error().message()};

  const std::optional<std::uint64_t> since = read_zotero_sync_state(settings_.library_root);
  // The network exchange runs before the lock is taken, so a command is
  // kept out only while the items are filed.
  auto pulled = cite::zotero::pull_zotero_items(*client, since);
  if (!pulled) {
    // Only a rate limit sets a wait; after other failures the next tick tries as usual. The wait
    // is capped at one day: 120 stays 120 s, 100000 becomes 86400 s. The cap also keeps the cast
    // to a signed count in range.
    if (const auto* limited = pulled.error().as<cite::cite_error::ZoteroRateLimited>())
      not_before_ = clock.now().plus(std::chrono::seconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(limited->retry_after_seconds, 86400))));
    return {ZoteroTick::failed, {}, pulled.error().message()};
  }

  auto library = cite::LibraryHandle::open(settings_.library_root);
  if (!library) {
    // A held lock is told apart from other open failures so that tick() can log it as a routine
    // skip and name the holder. The items just pulled are discarded and fetched again later.
    if (const auto* locked = library.error().as<cite::cite_error::LibraryLocked>())
      return {ZoteroTick::locked, {}, locked->holder};
    return {ZoteroTick::failed, {}, library.error().message()};
  }
  auto report = cite::ingest::import_zotero_changes(*library, *pulled, since, clock);
  if (!report) return {ZoteroTick::failed, {}, report.error().message()};
  // Returns before the version is stored. If the stored version is 40 and the pull reached 45 with
  // one item failed, 40 stays, and the next tick asks again for everything after it.
  if (!report->failed.empty()) return {ZoteroTick::held_back, std::move(*report), {}};
  // Stored only once all items are filed. If this write fails, the next tick repeats the same
  // range, whereas storing it earlier could skip changes that were never filed.
  if (auto wrote = write_zotero_sync_state(settings_.library_root, report->version); !wrote)
    return {ZoteroTick::failed, {}, wrote.error().message()};
  return {ZoteroTick::synced, std::move(*report), {}};
}

ZoteroTickOutcome ZoteroSync::tick() {
  ZoteroTickOutcome out = run_tick();
  // Any other outcome forgets the refused address, so a refusal that comes back later is logged
  // again.
  if (out.status != ZoteroTick::refused_base) refused_base_.reset();
  switch (out.status) {
    case ZoteroTick::synced:
    case ZoteroTick::held_back: {
      const auto& r = out.report;
      // Both statuses carry a filled report, but only held_back has failures. The warning lists
      // all the failed keys and just the first item's error.
      if (!r.failed.empty())
        log::warn(kZoteroSyncTarget, "zotero items not filed; asked for again at the next tick",
                  {{"keys", joined_keys(r.failed)}, {"error", r.failed.front().error}});
      log::info(kZoteroSyncTarget, "zotero incremental sync",
                {{"imported", std::to_string(r.imported)},
                 {"existing", std::to_string(r.existing)},
                 {"skipped", std::to_string(r.skipped)},
                 {"version", std::to_string(r.version)}});
      break;
    }
    case ZoteroTick::locked:
      log::info(kZoteroSyncTarget, "zotero sync tick skipped; a command holds the library lock",
                {{"holder", out.error}});
      break;
    case ZoteroTick::refused_base: {
      // The setting stays what it was until someone changes it: one line
      // says so, rather than one at every tick.
      const std::string base = utf8_env(settings_.env, std::string(cite::zotero::kZoteroBaseUrlEnv).c_str())
                                   .value_or(std::string(cite::zotero::kZoteroDefaultBaseUrl));
      // An empty optional is unequal to any string, so the first refusal always logs; after that
      // only a different address does.
      if (refused_base_ != base)
        log::warn(kZoteroSyncTarget, "zotero base address refused; no sync until it changes",
                  {{"error", out.error}});
      refused_base_ = base;
      break;
    }
    case ZoteroTick::waiting:
      log::debug(kZoteroSyncTarget, "zotero sync tick skipped; Zotero asked to wait");
      break;
    case ZoteroTick::failed:
      log::warn(kZoteroSyncTarget, "zotero sync tick failed; will retry", {{"error", out.error}});
      break;
  }
  return out;
}

bool start_zotero_sync(Ticker& ticker, BlockingRunner run_blocking) {
  const char* raw = std::getenv("TAMROW_ZOTERO_POLL_SECS");
  const auto period = zotero_poll_period(raw ? std::optional<std::string>(raw) : std::nullopt);
  if (!period) return false;
  auto root = paths::resolve_library_root();
  // Starts as an error that both branches replace. A failed root is copied into `secrets`, so the
  // single check below covers both paths, and `*root` is read only when it holds a value.
  Res<std::filesystem::path> secrets = tl::unexpected(Error("no library root"));
  if (!root) secrets = tl::unexpected(root.error());
  else secrets = paths::secrets_file_path();
  if (!secrets) {
    log::warn(kZoteroStartTarget, "no background Zotero sync: the library or the secrets file cannot be located",
              {{"error", secrets.error().message()}});
    return false;
  }
  log::info(kZoteroStartTarget, "starting background Zotero sync loop", {{"secs", std::to_string(period->count())}});
  ZoteroSyncSettings s;
  s.library_root = *root;
  s.secrets_path = *secrets;
  // Shared with the scheduled pass, which keeps it alive. Its remembered state needs no lock
  // because passes of one schedule do not overlap.
  auto sync = std::make_shared<ZoteroSync>(std::move(s));
  run_fixed_rate(ticker, time::system_clock(), std::chrono::duration_cast<std::chrono::milliseconds>(*period),
                 std::move(run_blocking), [sync] { (void)sync->tick(); });
  return true;
}

}  // namespace tamrow::daemon
