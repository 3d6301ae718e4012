// The daemon's background work and start-up helpers, in process: the
// ticker that drives its loops, the GPU idle reaper, the health loop, the
// machine id and the log filter. Loops run on a hand-driven ticker and an
// injected monotonic clock, so nothing here waits.
#include "base/log.hpp"
#include "daemon/background/background.hpp"
#include "daemon/background/monitor.hpp"
#include "daemon/ops/gpu.hpp"
#include "daemon/process/logging.hpp"
#include "daemon/process/machine_id.hpp"
#include "daemon/process/ticker.hpp"
#include "daemon/start/run.hpp"
#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Every event of this test process, as the console would show it.
class CapturedLog {
 public:
  static CapturedLog& get() {
    static CapturedLog* instance = [] {
      auto* c = new CapturedLog;
      log::LoggerConfig cfg;
      cfg.file_filter = *log::Filter::parse("trace");
      cfg.stderr_filter = cfg.file_filter;
      cfg.stderr_color = false;
      cfg.stderr_sink = [c](std::string_view line) {
        std::lock_guard lock(c->mu_);
        c->text_ += line;
      };
      EXPECT_TRUE(log::install(std::make_unique<log::Logger>(std::move(cfg))));
      return c;
    }();
    return *instance;
  }
  // What was logged since the last call.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A reranker that only has to exist; counts how many are alive.
struct FakeReranker final : ml::Reranker {
  static inline int alive = 0;
  FakeReranker() { ++alive; }
  ~FakeReranker() override { --alive; }
  ml::MlResult<std::vector<ml::RerankHit>> rerank(std::string_view, std::span<const std::string>) const override {
    return std::vector<ml::RerankHit>{};
  }
  std::string_view name() const override { return "fake"; }
};

TEST(DaemonTicker, EveryWaitsOnePeriodBeforeEachTurn) {
  ManualTicker ticker;
  int turns = 0;
  every(ticker, 20s, [&] { ++turns; });
  EXPECT_EQ(turns, 0) << "nothing runs at once";
  ASSERT_EQ(ticker.pending(), 1u);
  ASSERT_TRUE(ticker.fire_next());
  ASSERT_TRUE(ticker.fire_next());
  EXPECT_EQ(turns, 2);
  EXPECT_EQ(ticker.delays(), (std::vector<std::chrono::milliseconds>{20s, 20s, 20s}));
  EXPECT_EQ(ticker.pending(), 1u) << "the next turn is always scheduled";
}

TEST(DaemonGpu, IdleTimeoutFromTheVariable) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::seconds>>> cases{
      {std::nullopt, 120s}, {"0", std::nullopt},  {"+0", std::nullopt}, {"000", std::nullopt},
      {" 0 ", std::nullopt}, {" 300 ", 300s},     {"+300", 300s},       {"\t45\n", 45s},
      {"-5", 120s},          {"abc", 120s},       {"1.5", 120s},        {"", 120s},
      {"+", 120s},           {"++3", 120s},       {"18446744073709551616", 120s},
      {"3 0", 120s},         {"\xff", 120s},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(gpu_idle_timeout(value ? std::optional<std::string_view>(*value) : std::nullopt), want)
        << (value ? "\"" + *value + "\"" : "unset");
  }
}

TEST(DaemonGpu, OnlyACudaRerankerIdleLongerThanTheTimeoutIsReleased) {
  const MonoTime t0{std::chrono::hours(1)};
  GpuSlot slot;
  slot.last_use = t0;
  EXPECT_FALSE(reap_idle_reranker(slot, t0 + 1h, 120s)) << "an empty slot stays empty";

  slot.reranker = std::make_shared<FakeReranker>();
  slot.on_cuda = false;
  EXPECT_FALSE(reap_idle_reranker(slot, t0 + 24h, 120s)) << "a CPU reranker is never released";
  EXPECT_TRUE(slot.reranker);

  slot.on_cuda = true;
  EXPECT_FALSE(reap_idle_reranker(slot, t0 + 10s, 120s));
  EXPECT_FALSE(reap_idle_reranker(slot, t0 + 120s, 120s)) << "idle exactly the timeout stays";
  EXPECT_FALSE(reap_idle_reranker(slot, t0 - 5s, 120s)) << "a last use after now counts as no idle time";
  EXPECT_TRUE(slot.reranker);

  // A request still holding the model keeps it alive past the release.
  auto in_use = slot.reranker;
  EXPECT_TRUE(reap_idle_reranker(slot, t0 + 120s + 1ns, 120s));
  EXPECT_FALSE(slot.reranker);
  EXPECT_EQ(FakeReranker::alive, 1);
  in_use.reset();
  EXPECT_EQ(FakeReranker::alive, 0);
}

TEST(DaemonGpu, ReaperChecksEveryFifteenSecondsAndLogsTheRelease) {
  CapturedLog::get().take();
  TempDir t;
  auto built = new_engine(t.path(), std::nullopt, std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  auto engine = *built;
  const MonoTime t0{std::chrono::hours(1)};
  MonoTime now = t0;
  {
    std::lock_guard lock(engine->gpu.mutex);
    engine->gpu.reranker = std::make_shared<FakeReranker>();
    engine->gpu.on_cuda = true;
    engine->gpu.last_use = t0;
  }
  ManualTicker ticker;
  start_gpu_idle_reaper(ticker, engine, 30s, [&] { return now; });
  EXPECT_NE(CapturedLog::get().take().find("gpu idle reaper enabled timeout=30s"), std::string::npos);
  EXPECT_EQ(ticker.delays(), std::vector<std::chrono::milliseconds>{15s}) << "the first check is 15 s out";

  now = t0 + 15s;
  ASSERT_TRUE(ticker.fire_next());
  EXPECT_TRUE(engine->gpu.reranker);
  now = t0 + 45s;
  ASSERT_TRUE(ticker.fire_next());
  EXPECT_FALSE(engine->gpu.reranker);
  EXPECT_EQ(FakeReranker::alive, 0);
  EXPECT_NE(CapturedLog::get().take().find("reranker released after going idle timeout=30s"), std::string::npos);
  now = t0 + 60s;
  ASSERT_TRUE(ticker.fire_next());
  EXPECT_EQ(CapturedLog::get().take(), "") << "an empty slot is left alone, silently";
  EXPECT_EQ(ticker.pending(), 1u);
}

// The slot as the rerank path and the GPU routes drive it: a resident
// reranker is reused only under the hold it was loaded with; release empties
// the slot whatever it holds; resume lifts the hold and loads nothing.
TEST(DaemonGpu, SlotReusesUnderTheSameHoldReloadsAfterReleaseAndReportsIdleTime) {
  GpuSlot slot;
  const MonoTime t0{std::chrono::hours(2)};
  slot.last_use = t0;
  int loads = 0;
  bool fail = false;
  const RerankerLoader load = [&]() -> ml::MlResult<std::shared_ptr<ml::Reranker>> {
    ++loads;
    if (fail) return tl::unexpected(ml::WorkerError::remote("no model files"));
    return std::make_shared<FakeReranker>();
  };
  auto status = [&](MonoTime now) { return gpu_status_json(gpu_status(slot, now)); };

  EXPECT_EQ(status(t0 + 42s + 999ms), R"({"resident":false,"device":null,"held":false,"idle_secs":42})");
  EXPECT_EQ(status(t0 - 3s), R"({"resident":false,"device":null,"held":false,"idle_secs":0})")
      << "a clock behind the last use reads no idle time";

  auto first = take_reranker(slot, t0 + 10s, load);
  ASSERT_TRUE(first);
  auto again = take_reranker(slot, t0 + 20s, load);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(status(t0 + 25s), R"({"resident":true,"device":"cpu","held":false,"idle_secs":5})");

  // Release with hold: the slot empties at once, though a request still has
  // the model; the last use stays where the rerank put it.
  release_reranker(slot, true);
  EXPECT_EQ(status(t0 + 30s), R"({"resident":false,"device":null,"held":true,"idle_secs":10})");
  EXPECT_EQ(FakeReranker::alive, 1);
  first->reset();
  again->reset();
  EXPECT_EQ(FakeReranker::alive, 0);

  // A rerank while held loads again; after resume the one loaded while held
  // is replaced, not reused.
  auto held = take_reranker(slot, t0 + 40s, load);
  ASSERT_TRUE(held);
  EXPECT_EQ(loads, 2);
  held->reset();
  resume_reranker(slot);
  EXPECT_EQ(status(t0 + 40s), R"({"resident":true,"device":"cpu","held":false,"idle_secs":0})")
      << "resume leaves what is resident";
  auto resumed = take_reranker(slot, t0 + 50s, load);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(loads, 3);
  EXPECT_EQ(FakeReranker::alive, 1) << "the model loaded while held was dropped";
  resumed->reset();

  // A failed load leaves the slot empty and is the loader's error.
  release_reranker(slot, false);
  fail = true;
  auto failed = take_reranker(slot, t0 + 60s, load);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no model files"), std::string::npos) << failed.error().message();
  EXPECT_EQ(status(t0 + 60s), R"({"resident":false,"device":null,"held":false,"idle_secs":0})");

  // Resume with nothing held loads nothing.
  resume_reranker(slot);
  EXPECT_EQ(status(t0 + 61s), R"({"resident":false,"device":null,"held":false,"idle_secs":1})");
}

// The MCP mode's timers: a call runs on the ticker's own thread once its
// delay is over; one still waiting when the ticker goes is dropped, and the
// ticker does not wait for it.
TEST(DaemonTicker, AThreadTickerRunsDueCallsOnItsThreadAndDropsPendingOnes) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  std::atomic<bool> late_ran{false};
  {
    ThreadTicker ticker;
    ticker.after(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
    ticker.after(24h, [&] { late_ran = true; });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
  }
  EXPECT_FALSE(late_ran.load());
}

TEST(DaemonHealth, LoopStoresAFreshReportEveryTwentySeconds) {
  TempDir t;
  auto built = new_engine(t.path(), t.path() / "no-worker", std::nullopt);
  ASSERT_TRUE(built) << built.error().message();
  auto engine = *built;
  ManualTicker ticker;
  int handed_off = 0;
  start_health_loop(ticker, engine, [&](std::function<void()> work) {
    ++handed_off;
    work();
  });
  EXPECT_FALSE(current_health(*engine).ok);
  EXPECT_EQ(current_health(*engine).subsystems[0].detail, "not yet probed");
  ASSERT_TRUE(ticker.fire_next());
  EXPECT_EQ(handed_off, 1) << "the check runs on the blocking pool";
  const HealthReport report = current_health(*engine);
  ASSERT_EQ(report.subsystems.size(), 4u);
  EXPECT_EQ(report.subsystems[0].detail, "0 vectors indexed");
  EXPECT_EQ(report.subsystems[3].detail, "missing at " + (t.path() / "no-worker").string());
  EXPECT_EQ(ticker.delays(), (std::vector<std::chrono::milliseconds>{20s, 20s}));
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The auto-update loop runs in server mode only: a server that a coding
// agent started must not install releases over its own files during the
// agent's session. Server mode says at start which way it went. Work
// handed over is counted and the ticker never fired, so nothing runs.
TEST(DaemonBackground, TheAutoUpdateLoopStartsInServerModeOnlyAndSaysSo) {
  struct Case {
    const char* name;
    RunMode mode;
    std::optional<std::string> setting;
    std::size_t loops;  // waits on the ticker: the update loop's first turn
    std::string line;  // "" when neither start-up line may appear
  };
  const std::vector<Case> cases = {
      {"server, default", RunMode::Server, std::nullopt, 1, "INFO tamrow_daemon: auto-update loop started (mode=Apply, every 7s)"},
      {"server, check", RunMode::Server, "check", 1, "INFO tamrow_daemon: auto-update loop started (mode=Check, every 7s)"},
      {"server, off", RunMode::Server, "off", 0, "DEBUG tamrow_daemon: auto-update disabled (TAMROW_AUTO_UPDATE=off)"},
      {"mcp, default", RunMode::Mcp, std::nullopt, 0, ""},
      {"mcp, apply", RunMode::Mcp, "apply", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tamrow::testing::EnvGuard env;
    if (c.setting) env.set("TAMROW_AUTO_UPDATE", *c.setting);
    else env.unset("TAMROW_AUTO_UPDATE");
    env.set("TAMROW_AUTOUPDATE_SECS", "7");
    CapturedLog::get().take();
    ManualTicker ticker;
    std::size_t jobs = 0;
    start_background_tasks(ticker, [&jobs](std::function<void()>) { ++jobs; }, c.mode);
    EXPECT_EQ(jobs, 2u) << "the heartbeat's credential look-up and the pending-update report, in every mode";
    EXPECT_EQ(ticker.pending(), c.loops);
    const std::string log = CapturedLog::get().take();
    if (c.line.empty()) EXPECT_EQ(log.find("auto-update"), std::string::npos) << log;
    else EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST(DaemonMachineId, MadeOnceKeptAndReadBackTrimmed) {
  CapturedLog::get().take();
  TempDir t;
  const sfs::path root = t.path() / "root";
  const auto none = env_of({});
  const std::string id = load_or_create_machine_id(root, none);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(t.read("root/machine-id"), id + "\n");
  EXPECT_EQ(load_or_create_machine_id(root, none), id);

  t.write("root/machine-id", "  my-box \n");
  EXPECT_EQ(load_or_create_machine_id(root, none), "my-box") << "a hand-written id is used as it is";

  // Blank or not UTF-8: replaced by a fresh id, without a warning.
  for (const std::string bad : {std::string(" \n\t"), std::string("\xff\xfe")}) {
    t.write("root/machine-id", bad);
    const std::string fresh = load_or_create_machine_id(root, none);
    EXPECT_EQ(fresh.size(), 36u);
    EXPECT_NE(fresh, id);
    EXPECT_EQ(t.read("root/machine-id"), fresh + "\n");
  }
  EXPECT_EQ(CapturedLog::get().take().find("WARN"), std::string::npos);
}

// The first calls of a fresh data root, at once from several threads, all
// answer the one id that is stored.
TEST(DaemonMachineId, ConcurrentFirstCallsAgreeOnTheStoredId) {
  TempDir t;
  const sfs::path root = t.path() / "root";
  constexpr int kCallers = 8;
  std::vector<std::string> ids(kCallers);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      ids[i] = load_or_create_machine_id(root, env_of({}));
    });
  }
  for (auto& c : callers) c.join();
  const std::string kept = t.read("root/machine-id");
  for (const auto& id : ids) EXPECT_EQ(id + "\n", kept);
  EXPECT_FALSE(sfs::exists(root / ".machine-id.lock")) << "the lock leaves no file behind";
}

TEST(DaemonMachineId, EphemeralWhenItCannotBeKept) {
  CapturedLog::get().take();
  TempDir t;
  t.write("file", "");
  const sfs::path unmakeable = t.path() / "file" / "root";
  EXPECT_EQ(load_or_create_machine_id(unmakeable, env_of({{"HOSTNAME", "box"}})), "ephemeral-box");
  EXPECT_NE(CapturedLog::get().take().find("could not create ~/.tamrow for machine-id; using ephemeral id error="),
            std::string::npos);
  EXPECT_FALSE(sfs::exists(unmakeable));

  ::mkdir((t.path() / "ro").c_str(), 0500);
  if (::geteuid() != 0) {  // root writes through any mode
    EXPECT_EQ(load_or_create_machine_id(t.path() / "ro", env_of({})), "ephemeral-unknown");
    EXPECT_NE(CapturedLog::get().take().find("could not write machine-id file"), std::string::npos);
  }

  Res<sfs::path> no_root = fail("no home");
  EXPECT_EQ(load_or_create_machine_id(no_root, env_of({{"HOSTNAME", "h"}})), "ephemeral-h");
  EXPECT_NE(CapturedLog::get().take().find("home directory unknown; using ephemeral machine-id"), std::string::npos);

  EXPECT_EQ(ephemeral_machine_id(env_of({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}})), "ephemeral-");
  EXPECT_EQ(ephemeral_machine_id(env_of({{"COMPUTERNAME", "pc"}, {"HOSTNAME", "h"}})), "ephemeral-pc");
  EXPECT_EQ(ephemeral_machine_id(env_of({{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "h"}})), "ephemeral-h");
  EXPECT_EQ(ephemeral_machine_id(env_of({})), "ephemeral-unknown");
}

TEST(DaemonLogging, OneFilterFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::pair<std::string, log::Level>> admitted;
    std::vector<std::pair<std::string, log::Level>> rejected;
  };
  const std::string d = "tamrow_daemon";
  const std::string e = "tamrow_daemon::engine";
  const std::vector<Case> cases{
      {std::nullopt, {{d, log::Level::Info}, {d, log::Level::Error}, {"other", log::Level::Warn}},
       {{d, log::Level::Debug}, {d, log::Level::Trace}}},
      {"tamrow_daemon=debug", {{d, log::Level::Debug}, {e, log::Level::Debug}}, {{"other", log::Level::Error}}},
      {"info,foo=bogus", {{"foo", log::Level::Info}}, {{"foo", log::Level::Debug}}},
      {"", {}, {{d, log::Level::Error}}},
      {",", {}, {{d, log::Level::Error}}},
      {"warn,tamrow_daemon::engine", {{e, log::Level::Trace}, {d, log::Level::Warn}}, {{d, log::Level::Info}}},
      {"off", {}, {{d, log::Level::Error}}},
  };
  for (const auto& c : cases) {
    const log::Filter f = daemon_log_filter(c.value);
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    for (const auto& [target, level] : c.admitted) EXPECT_TRUE(f.admits(target, level)) << shown << " " << target;
    for (const auto& [target, level] : c.rejected) EXPECT_FALSE(f.admits(target, level)) << shown << " " << target;
  }
}

TEST(DaemonEntry, ErrorReportShowsTheChainOfCauses) {
  EXPECT_EQ(error_report(Error("bind failed")), "Error: bind failed\n");
  EXPECT_EQ(error_report(Error("Is a directory").context("write /r/daemon.token")),
            "Error: write /r/daemon.token\n\nCaused by:\n    Is a directory\n");
  EXPECT_EQ(error_report(Error("No space left on device").context("write temporary").context("start REST")),
            "Error: start REST\n\nCaused by:\n    0: write temporary\n    1: No space left on device\n");
}

}  // namespace
}  // namespace tamrow::daemon
