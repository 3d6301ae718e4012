#pragma once
// Telemetry events: what happened to this machine's daemon around a
// self-update (a newer release found, applying it begun, the outcome) and
// that it is up. One event is one POST {base}/api/telemetry/event with the
// account API key (TAMROW_API_KEY); without a key nothing is sent. Sending
// is best effort: an event that cannot be sent is dropped, and the outcome
// is logged at debug level only.
//
// The base is the account service's (TAMROW_API_URL, trailing "/" removed)
// and obeys its address rule: the key leaves this machine only over https,
// or plain http to loopback. A refused base is said once per sender at
// warn, not at every event.
//
// The update-state marker carries an applied update across the daemon's
// re-exec: written just before it, read, reported and removed by the next
// start (report_pending_update).

#include "base/files.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon {

inline constexpr std::chrono::milliseconds kTelemetryTimeout{15000};
inline constexpr std::string_view kUpdateStateFile = "update-state.json";

struct TelemetryEvent {
  std::string kind;  // update_detected, apply_start, apply_failure, apply_success, online
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<std::string> error;
  std::optional<std::string> target_triple;
};

// The wire body: compact JSON with the six keys error, from_version, kind,
// machine_id, target_triple, to_version in that order, absent values null.
std::string build_telemetry_payload(std::string_view machine_id, const TelemetryEvent& event);

// "tamrow-daemon/<version>", what the daemon's calls to the account service
// name themselves.
std::string daemon_user_agent();

// Where events go and with which key, read afresh for each event.
struct TelemetryConfig {
  std::optional<std::string> api_key;  // none or empty: nothing is sent
  std::string base_url;                // trailing "/" removed
  std::chrono::milliseconds timeout = kTelemetryTimeout;
};

// TAMROW_API_KEY and TAMROW_API_URL (else the account service's address).
TelemetryConfig telemetry_config_from_env();

class TelemetrySender {
 public:
  // `machine_id` is asked for every event.
  explicit TelemetrySender(std::function<std::string()> machine_id);

  // Sends one event and waits for the reply's head; never fails.
  void post(const TelemetryConfig& config, const TelemetryEvent& event);
  void post(const TelemetryEvent& event) { post(telemetry_config_from_env(), event); }

 private:
  std::function<std::string()> machine_id_;
  std::atomic<bool> refusal_told_{false};
};

// The daemon's one sender, over the stored machine id.
TelemetrySender& process_telemetry();

// {"from":…,"to":…,"ts":…}, compact, in that order.
std::string update_state_json(std::string_view from, std::string_view to, std::uint64_t ts);

// Records a pending update in <data root>/update-state.json (the directory
// made when missing), replacing any earlier marker whole through the atomic
// writer. Never fails: each failure is a warning and the caller goes on.
void write_update_state(const Res<fs::Path>& data_root, std::string_view from, std::string_view to,
                        const time::Clock& clock);

// Once per start: when the data root holds a marker, reports apply_success
// (its `to` is this program's version, byte for byte) or apply_failure
// ("version unchanged after update") through `send` and removes it; a
// marker that is not JSON is removed after a warning. Then reports
// `online`. `send` returns when the event has been sent or dropped.
void report_pending_update(const Res<fs::Path>& data_root, const std::function<void(const TelemetryEvent&)>& send);

}  // namespace tamrow::daemon
