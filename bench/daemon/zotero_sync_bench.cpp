// One Zotero poll tick filing new items into a library of 20,000 entries
// whose index is current (the poll's steady state), against a fake Zotero
// Web API on 127.0.0.1. The new entries are removed between iterations, so
// every tick files the same number of new items into the same library.
//
// Reports tick_ms per tick for 25, 50 and 100 items. The goal: 100 items
// under 2 s, growing in step with the number of items:
//   bench_daemon_zotero_sync --benchmark_repetitions=3

#include "cite/store/index.hpp"
#include "daemon/background/zotero_sync.hpp"
#include "support/fake_http.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <fstream>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 20000;

// The library, written and indexed once for every run.
const std::filesystem::path& library() {
  static testing::TempDir dir;
  static const bool written = [] {
    std::filesystem::create_directories(dir.path() / "entries");
    for (int i = 0; i < kEntries; ++i) {
      const auto key = fmt::format("key{:05}", i);
      std::ofstream(dir.path() / "entries" / (key + ".toml")) << testing::fixture_entry_toml(
          {key, fmt::format("Heat kernel bounds, part {}", i), "article", "Doe, Jane", fmt::format("10.1/{}", i)});
    }
    return static_cast<bool>(cite::reindex_library(dir.path(), cite::ReindexScope::All));
  }();
  (void)written;
  return dir.path();
}

// `n` items no entry holds: each with a DOI of its own and a title whose
// key words differ.
std::string new_items(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"key":"N{:04}","version":{},"data":{{"itemType":"journalArticle","title":"{}{}{} Survey",)"
        R"("date":"2021","DOI":"10.2/{}","creators":[{{"creatorType":"author","firstName":"Ann","lastName":"Smith"}}]}}}})",
        i, i + 1, char('a' + i / 676), char('a' + (i / 26) % 26), char('a' + i % 26), i);
  }
  return out + "]";
}

void BM_ZoteroTickOfNewItems(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto& root = library();
  testing::FakeHttpServer server;
  // The fake serves one page whatever the offset, so it states the total as
  // the Web API does; without it a full page of 100 reads as "more to come".
  server.on("GET", "/users/u1/items",
            {testing::FakeResponse::json(200, new_items(n))
                 .with_header("Last-Modified-Version", "500")
                 .with_header("Total-Results", std::to_string(n))});
  ZoteroSyncSettings s;
  s.library_root = root;
  s.secrets_path = root / "secrets.toml";
  s.env = [base = server.base_url()](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ZOTERO_BASE_URL") return base;
    if (std::string_view(name) == "ZOTERO_USER_ID") return "u1";
    return std::nullopt;
  };
  ZoteroSync sync(std::move(s));
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const ZoteroTickOutcome out = sync.tick();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    if (out.status != ZoteroTick::synced || out.report.imported != static_cast<std::uint64_t>(n))
      return state.SkipWithError("the tick did not file every item");
    // Back to the 20,000 entries, and no state: the next tick asks again.
    for (const auto& e : std::filesystem::directory_iterator(root / "entries"))
      if (!e.path().filename().string().starts_with("key")) std::filesystem::remove(e.path());
    std::filesystem::remove(root / std::string(kZoteroSyncStateFile));
    state.ResumeTiming();
  }
  state.counters["tick_ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ZoteroTickOfNewItems)->Arg(25)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::daemon
