/*
 * Reports update events to the account service and keeps the marker that carries an update across
 * a restart. write_update_state leaves the old and new version in the data root; at the next start
 * report_pending_update compares the new one with the running version, sends the outcome, removes
 * the marker and then sends `online`. Events pass through TelemetrySender::post, which checks the
 * key and the base address before it builds or sends anything. Failures end in a log line and are
 * not returned to the caller.
 */
#include "daemon/background/telemetry.hpp"

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "credentials/account.hpp"
#include "daemon/process/machine_id.hpp"
#include "daemon/update/updater.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kTelemetryTarget = "tamrow_daemon::telemetry";

void telemetry_optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value);
  else w.null();
}

}  // namespace

std::string build_telemetry_payload(std::string_view machine_id, const TelemetryEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  telemetry_optional_string(w, "error", event.error);
  telemetry_optional_string(w, "from_version", event.from_version);
  w.key("kind").string(event.kind);
  w.key("machine_id").string(machine_id);
  telemetry_optional_string(w, "target_triple", event.target_triple);
  telemetry_optional_string(w, "to_version", event.to_version);
  w.end_object();
  return out;
}

std::string daemon_user_agent() { return fmt::format("tamrow-daemon/{}", kProgramVersion); }

TelemetryConfig telemetry_config_from_env() {
  TelemetryConfig c;
  c.api_key = process_utf8_env("TAMROW_API_KEY");
  c.base_url = credentials::resolve_api_base_url(process_utf8_env);
  return c;
}

TelemetrySender::TelemetrySender(std::function<std::string()> machine_id) : machine_id_(std::move(machine_id)) {}

// Blocks for the network exchange, up to the configured timeout, so callers belong on the blocking
// runner. A failed send is not queued or repeated.
void TelemetrySender::post(const TelemetryConfig& config, const TelemetryEvent& event) {
  if (!config.api_key || config.api_key->empty()) return;
  if (auto allowed = credentials::check_account_base(config.base_url); !allowed) {
    // exchange returns the earlier value, so only the first refusal sees false and warns, even
    // when two threads post at once.
    if (!refusal_told_.exchange(true))
      log::warn(kTelemetryTarget, "telemetry base address refused; events are not sent", {{"error", allowed.error().message()}});
    log::debug(kTelemetryTarget, "telemetry event send failed; dropped",
               {{"error", allowed.error().message()}, {"kind", event.kind}});
    return;
  }
  // The machine id is asked for only now, so an event stopped by a missing key or a refused base
  // does not load or create one.
  const std::string body = build_telemetry_payload(machine_id_(), event);
  // Made anew for each event because the base address may differ from one configuration to the
  // next.
  credentials::AccountClient client(config.base_url);
  client.set_timeout(config.timeout);
  http::Request req = client.bearer_request(http::Method::Post, "/api/telemetry/event", *config.api_key);
  req.user_agent = daemon_user_agent();
  req.headers.add("Content-Type", "application/json");
  req.body = body;
  auto reply = client.send(req);
  if (!reply) {
    log::debug(kTelemetryTarget, "telemetry event send failed; dropped",
               {{"error", reply.error().message()}, {"kind", event.kind}});
    return;
  }
  const bool accepted = reply->status >= 200 && reply->status <= 299;
  log::debug(kTelemetryTarget, accepted ? "telemetry event accepted" : "telemetry event rejected",
             {{"kind", event.kind}, {"status", std::to_string(reply->status)}});
}

TelemetrySender& process_telemetry() {
  // Built on the first call and shared by the whole process, so the refusal warning is given once
  // for all callers of this function.
  static TelemetrySender sender([] { return load_or_create_machine_id(); });
  return sender;
}

std::string update_state_json(std::string_view from, std::string_view to, std::uint64_t ts) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("from").string(from);
  w.key("to").string(to);
  w.key("ts").unsigned_integer(ts);
  w.end_object();
  return out;
}

void write_update_state(const Res<fs::Path>& data_root, std::string_view from, std::string_view to,
                        const time::Clock& clock) {
  if (!data_root) {
    log::warn(kTelemetryTarget, "could not resolve update-state path; pending update not recorded");
    return;
  }
  const fs::Path path = *data_root / kUpdateStateFile;
  // The data root may not exist yet, so it is created before the marker is written into it.
  if (auto made = fs::create_private_dirs(*data_root); !made) {
    log::warn(kTelemetryTarget, "could not create tamrow root for update-state; pending update not recorded",
              {{"error", made.error().message()}});
    return;
  }
  // `ts` is only recorded: report_pending_update reads back `from` and `to` alone.
  const std::string data = update_state_json(from, to, clock.now().unix_secs_or_zero());
  if (auto wrote = fs::write_file_atomic(path, data); !wrote) {
    log::warn(kTelemetryTarget, "could not write update-state; pending update not recorded",
              {{"error", wrote.error().message()}, {"path", fs::display(path)}});
  }
}

void report_pending_update(const Res<fs::Path>& data_root, const std::function<void(const TelemetryEvent&)>& send) {
  const std::string running = kProgramVersion;
  const std::string triple(update::kTargetTriple);
  if (data_root) {
    const fs::Path path = *data_root / kUpdateStateFile;
    // A marker that cannot be read is treated as absent, without a log line, and only `online` is
    // sent.
    if (auto bytes = fs::read_file(path)) {
      auto doc = json::parse(*bytes);
      // A marker that does not parse would give the same warning at every start, so it is removed
      // unreported.
      if (!doc) {
        log::warn(kTelemetryTarget, "could not parse update-state; clearing marker", {{"error", doc.error().message()}});
        ::unlink(path.c_str());
      } else {
        // Tolerates valid JSON of the wrong shape: for `[]`, or a `to` that is a number, the
        // result is an empty string. An empty `to` then counts as a failure unless it equals the
        // running version.
        auto member = [&](const char* name) -> std::string {
          if (!doc->is_object()) return {};
          const auto it = doc->find(name);
          return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        TelemetryEvent e;
        e.from_version = member("from");
        e.to_version = member("to");
        e.target_triple = triple;
        // With `to` "1.4.0", a process running "1.4.0" reports success and one still running
        // "1.3.9" reports failure. The comparison is plain text, so "v1.4.0" would not match
        // "1.4.0".
        if (*e.to_version == running) {
          e.kind = "apply_success";
        } else {
          e.kind = "apply_failure";
          e.error = "version unchanged after update";
        }
        // Sent before the marker is removed: if the process dies in between, the next start
        // reports the update again instead of losing it. A dropped event still removes the marker.
        send(e);
        ::unlink(path.c_str());
      }
    }
  }
  // Reached on every path, including when the data root could not be resolved.
  send(TelemetryEvent{"online", std::nullopt, running, std::nullopt, triple});
}

}  // namespace tamrow::daemon
