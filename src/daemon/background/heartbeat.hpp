#pragma once
// The heartbeat: a signed-in daemon checks in with the account service at
// once and then every TAMROW_HEARTBEAT_SECS (600 s by default), saying
// which machine, host, version, platform, auto-update mode, start time and
// install method it is. Without an account credential it never checks in.
// A failed beat is a warning and the next tick tries again.
//
// The base is the account service's (TAMROW_API_URL, trailing "/" removed)
// under its address rule: a base that would carry the credential anywhere
// but over https or to loopback is refused once, at start, and no beat is
// sent in this process.

#include "base/time.hpp"
#include "daemon/background/schedule.hpp"
#include "daemon/process/machine_id.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::daemon {

inline constexpr std::chrono::seconds kDefaultHeartbeatInterval{600};
inline constexpr std::chrono::milliseconds kHeartbeatTimeout{15000};

// An optional "+" and ASCII digits, nothing else, not 0 and within 64 bits;
// anything else (unset included) gives 600 s.
std::chrono::seconds heartbeat_interval(const std::optional<std::string>& value);

// COMPUTERNAME when set (even empty), else HOSTNAME, else none.
std::optional<std::string> heartbeat_host_name(const EnvLookup& env);

struct HeartbeatPayload {
  std::string auto_update_mode;
  std::optional<std::string> hostname;
  std::optional<std::string> install_method;
  std::string machine_id;
  std::optional<std::int64_t> started_at;
};

// Compact JSON: arch, auto_update_mode, hostname, install_method,
// machine_id, os, started_at, version, in that order; absent values null.
std::string build_heartbeat_payload(const HeartbeatPayload& payload);

struct HeartbeatSettings {
  std::string base_url;  // trailing "/" removed
  std::string credential;
  std::string machine_id;
  std::chrono::seconds interval = kDefaultHeartbeatInterval;
  std::optional<std::int64_t> started_at;
  std::chrono::milliseconds timeout = kHeartbeatTimeout;
};

// One beat: POST {base}/api/heartbeat. False when it failed (logged as
// "heartbeat tick failed; will retry").
class Heartbeat {
 public:
  explicit Heartbeat(HeartbeatSettings settings, EnvLookup env = process_env);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  bool beat();
  // The payload of the next beat (mode, host and install method read now).
  HeartbeatPayload payload() const;
  const HeartbeatSettings& settings() const { return settings_; }

 private:
  struct Impl;
  HeartbeatSettings settings_;
  EnvLookup env_;
  std::unique_ptr<Impl> impl_;
};

// Start-up: resolves the credential and, when there is one and the base is
// allowed, starts the beats on the schedule. False when no heartbeat runs.
bool start_heartbeat(Ticker& ticker, const time::Clock& clock, BlockingRunner run_blocking,
                     std::optional<std::int64_t> started_at);

}  // namespace tamrow::daemon
