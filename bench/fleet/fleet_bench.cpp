// `tamrow fleet` over a fleet of 100,000 machines. Goal: the reply read and
// the summary printed within 1 s on 2 cores, with a peak memory below ten
// times the reply's size.
//
//   BM_ReadAndRender: the reader and the report in this process.
//   BM_FleetCommand: the built program against a fake service; its peak
//     resident size is the counter `peak_rss_mb` beside `reply_mb`.
//
//   bench_fleet --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include "base/process.hpp"
#include "cli/commands/fleet.hpp"
#include "support/fake_http.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

namespace tamrow {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string fleet_reply(std::size_t machines) {
  std::string out = R"({"total":)" + std::to_string(machines) +
                    R"(,"by_version":{"0.3.7":60000,"0.3.6":40000},"stale":100,"by_update_status":{"success":9,"failure":1},"machines":[)";
  out.reserve(machines * 330);
  for (std::size_t i = 0; i < machines; ++i) {
    if (i != 0) out += ',';
    out += fmt::format(
        R"({{"machine_id":"machine-{:012}","account_id":"account-{:06}","hostname":"host-{}.example.net","os":"linux",)"
        R"("arch":"x86_64","version":"0.3.{}","last_seen":{},"stale":{},"auto_update_mode":"auto",)"
        R"("last_update_status":"success","last_update_from":"0.3.6","last_update_to":"0.3.7","last_update_at":{}}})",
        i, i % 1000, i, i % 8, kNow - static_cast<std::int64_t>(i % 200000), i % 100 == 0 ? "true" : "false",
        kNow - 7200);
  }
  out += "]}";
  return out;
}

const std::string& reply() {
  static const std::string r = fleet_reply(100000);
  return r;
}

void BM_ReadAndRender(benchmark::State& state) {
  for (auto _ : state) {
    auto fleet = cli::commands::read_fleet_response(reply());
    if (!fleet) {
      state.SkipWithError("the reply did not read");
      return;
    }
    auto text = cli::commands::render_fleet_summary(*fleet, kNow, false);
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_mb"] = static_cast<double>(reply().size()) / 1e6;
}

void BM_FleetCommand(benchmark::State& state) {
  testing::FakeHttpServer service;
  service.on("GET", "/api/admin/fleet", {testing::FakeResponse::json(200, reply())});
  proc::RunOptions opts;
  opts.argv = {TAMROW_PROGRAM, "fleet", "--format", "human"};
  opts.env_set = {{"TAMROW_API_URL", service.base_url()}, {"TAMROW_ADMIN_KEY", "bench"}};
  opts.stdout_mode = proc::Output::Null;
  opts.timeout = std::chrono::milliseconds(60000);
  for (auto _ : state) {
    auto result = proc::run(opts);
    if (!result || !result->success()) {
      state.SkipWithError("tamrow fleet failed");
      return;
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["reply_mb"] = static_cast<double>(reply().size()) / 1e6;
}

BENCHMARK(BM_ReadAndRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FleetCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow
