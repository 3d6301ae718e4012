#pragma once
// The daemon's health report: one check per subsystem it relies on, each
// bounded in time, and the JSON both health routes answer with.

#include "base/time.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tamrow::daemon {

inline constexpr const char* kDaemonVersion = "0.3.7";
inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr std::chrono::seconds kHealthInterval{20};

struct SubsystemHealth {
  std::string name;
  bool ok = false;
  bool required = true;
  std::string detail;
  time::UtcTime checked_at;

  bool operator==(const SubsystemHealth&) const = default;
};

struct HealthReport {
  std::string version = kDaemonVersion;
  bool ok = false;
  std::vector<SubsystemHealth> subsystems;  // index, ml_worker, ocr_worker, pdf_worker

  bool operator==(const HealthReport&) const = default;
};

// A check's outcome: ok or not, with its text.
struct ProbeOutcome {
  bool ok = false;
  std::string detail;
};

struct ProbeSpec {
  std::string name;
  bool required = true;
  std::function<ProbeOutcome()> check;  // blocking; run on a thread of its own
};

// Runs the checks one after the other, each given at most `timeout`; a
// check that overruns is abandoned ("probe timed out after 3s") and its
// late result dropped.
HealthReport run_probes(const std::vector<ProbeSpec>& specs, std::chrono::milliseconds timeout,
                        const time::Clock& clock = time::system_clock());

// "present at <path>" when the path's status can be read (links followed),
// else "missing at <path>".
ProbeOutcome path_probe(const std::filesystem::path& path);

// Every subsystem "not yet probed", all stamped `now`.
HealthReport placeholder_report(time::UtcTime now);

// Compact JSON: {"version","ok","subsystems":{name:{ok,required,detail,checked_at}}},
// then "data_root" when one is given: the data root the daemon serves, by
// which a client on a root tells its daemon from one of another root.
std::string health_json(const HealthReport& report, const std::filesystem::path& data_root = {});

// "3s", "250ms", "1500ms".
std::string short_duration(std::chrono::milliseconds d);

}  // namespace tamrow::daemon
