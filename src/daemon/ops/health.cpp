/*
 * Runs subsystem checks under a time limit and renders the outcomes as JSON. `run_probes` turns
 * each spec into one entry, `placeholder_report` builds entries of the same shape without probing,
 * and `health_json` prints either report in its own order.
 */
#include "daemon/ops/health.hpp"

#include "base/files.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <thread>

namespace tamrow::daemon {

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

HealthReport run_probes(const std::vector<ProbeSpec>& specs, std::chrono::milliseconds timeout,
                        const time::Clock& clock) {
  HealthReport report;
  report.ok = true;
  // Waits add up: four hanging checks at 3000 ms each take about 12 s. An empty list reports ok.
  for (const auto& spec : specs) {
    // The check runs on a detached thread that owns its promise, so one that
    // hangs costs a thread until it ends, never the caller's time.
    auto promise = std::make_shared<std::promise<ProbeOutcome>>();
    auto future = promise->get_future();
    std::thread([promise, check = spec.check] {
      try {
        promise->set_value(check());
      } catch (const std::exception& e) {
        // A std::exception leaving the thread function would terminate the process, so it becomes
        // a failed outcome instead.
        promise->set_value(ProbeOutcome{false, fmt::format("probe task panicked: {}", e.what())});
      }
    }).detach();
    ProbeOutcome outcome;
    // Unlike a future from std::async, this one does not block when destroyed, so an abandoned
    // check cannot hold up the loop.
    if (future.wait_for(timeout) == std::future_status::ready) {
      outcome = future.get();
    } else {
      outcome = ProbeOutcome{false, fmt::format("probe timed out after {}", short_duration(timeout))};
    }
    // An optional subsystem that fails is listed as failed but leaves the overall result alone.
    if (spec.required && !outcome.ok) report.ok = false;
    report.subsystems.push_back(
        SubsystemHealth{spec.name, outcome.ok, spec.required, std::move(outcome.detail), clock.now()});
  }
  return report;
}

ProbeOutcome path_probe(const std::filesystem::path& path) {
  if (fs::path_exists(path)) return {true, fmt::format("present at {}", path.string())};
  return {false, fmt::format("missing at {}", path.string())};
}

HealthReport placeholder_report(time::UtcTime now) {
  HealthReport r;
  r.ok = false;
  for (auto [name, required] : {std::pair{"index", true}, std::pair{"ml_worker", false},
                                std::pair{"ocr_worker", true}, std::pair{"pdf_worker", true}}) {
    r.subsystems.push_back(SubsystemHealth{name, false, required, "not yet probed", now});
  }
  return r;
}

std::string health_json(const HealthReport& report, const std::filesystem::path& data_root) {
  nlohmann::ordered_json subs = nlohmann::ordered_json::object();
  for (const auto& s : report.subsystems) {
    subs[s.name] = nlohmann::ordered_json{{"ok", s.ok},
                                          {"required", s.required},
                                          {"detail", s.detail},
                                          {"checked_at", time::format_rfc3339(s.checked_at)}};
  }
  nlohmann::ordered_json j{{"version", report.version}, {"ok", report.ok}, {"subsystems", std::move(subs)}};
  if (!data_root.empty()) j["data_root"] = data_root.string();
  // Invalid UTF-8, which a path in a detail may contain, is replaced; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tamrow::daemon
