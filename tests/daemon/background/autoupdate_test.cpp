// One auto-update pass against a fake release endpoint on 127.0.0.1 with
// signed fake releases: the events it sends, what it installs, records and
// re-executes for each outcome; the period setting; the fixed-rate
// schedule on a hand-driven ticker and clock.
#include "compose/layers/log_capture.hpp"
#include "daemon/background/autoupdate.hpp"
#include "daemon/background/schedule.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::daemon {
namespace {

using compose::fixture::captured_lines_with;
using compose::fixture::reset_log_capture;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
using namespace std::chrono_literals;

// Collects what a pass does to the outside world instead of letting it happen. The steps keep a
// pointer to the recorder, so it must outlive the AutoUpdater and stay where it is.
struct Recorder {
  std::vector<TelemetryEvent> events;
  std::vector<std::string> installed;  // versions
  std::vector<std::pair<std::string, std::string>> markers;
  std::vector<fs::Path> reexecs;
  // When set, the install step fails with this error and records no version.
  std::optional<update::UpdateError> install_error;
  // Reset it to act out a daemon that cannot find its own program file.
  std::optional<fs::Path> exe = fs::Path("/opt/tamrow/bin/tamrow-daemon");

  AutoUpdateSteps steps(const std::string& base) {
    AutoUpdateSteps s;
    // The updater is not faked: it checks, downloads and verifies against the address given. base
    // is copied into the lambda because the caller may pass a temporary string.
    s.updater = [base] { return update::new_updater(base); };
    s.current_exe = [this] { return exe; };
    s.send = [this](const TelemetryEvent& e) { events.push_back(e); };
    s.install = [this](const update::UpdateInfo& info, std::string_view tarball,
                       const fs::Path&) -> update::UpdateResult<std::vector<std::string>> {
      // Checked ahead of the scripted failure, so even a failing install must have been handed a
      // downloaded archive.
      EXPECT_FALSE(tarball.empty());
      if (install_error) return tl::unexpected(*install_error);
      installed.push_back(info.version.text());
      return std::vector<std::string>{"tamrow-daemon"};
    };
    s.write_marker = [this](std::string_view from, std::string_view to) { markers.emplace_back(from, to); };
    // A re-exec that works would not return. This one does, so a pass that applied everything ends
    // as ReexecFailed in these tests.
    s.reexec = [this](const fs::Path& p) { reexecs.push_back(p); };
    return s;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
};

// Passes the version on both as given and without its v, so a case can publish v0.3.8 and still
// expect 0.3.8 in events and markers.
testing::FakeRelease release(const std::string& version, const testing::SigningKey& key) {
  return testing::build_release(key, version,
                                {testing::TarEntry::file("tamrow-daemon", testing::fake_program("new"), 0755)},
                                std::string(update::strip_v(version)));
}

TEST(AutoUpdatePass, EventsAndStepsOfEachOutcome) {
  TempDir keys;
  const auto good = testing::release_test_key();
  // A well-formed key, but not the one the updater accepts, so the release carries a genuine
  // signature that must still be turned down.
  const auto other = testing::generate_signing_key(keys.path());
  const std::string failure = "version unchanged";
  struct Case {
    const char* name;
    update::AutoUpdateMode mode;
    std::string version;
    bool bad_signature = false;
    bool install_fails = false;
    bool no_exe = false;
    PassEnd end;
    std::vector<std::string> kinds;
    std::optional<std::string> error;  // of apply_failure
  };
  // The running version is 0.3.7. An equal version ends the pass quietly, 0.3.8 and 0.4.0 are
  // applied, and 1.0.0 is only reported because the major number changes. apply_start is sent even
  // when the download or the install then fails, and apply_failure follows with the reason. An
  // unknown executable ends the pass after apply_start without an apply_failure.
  const std::vector<Case> cases = {
      {"up to date", update::AutoUpdateMode::Apply, "0.3.7", false, false, false, PassEnd::UpToDate, {}},
      {"check", update::AutoUpdateMode::Check, "0.3.8", false, false, false, PassEnd::Reported, {"update_detected"}},
      {"apply", update::AutoUpdateMode::Apply, "v0.3.8", false, false, false, PassEnd::ReexecFailed,
       {"update_detected", "apply_start"}},
      {"apply a minor release", update::AutoUpdateMode::Apply, "0.4.0", false, false, false, PassEnd::ReexecFailed,
       {"update_detected", "apply_start"}},
      {"bad signature", update::AutoUpdateMode::Apply, "0.3.8", true, false, false, PassEnd::DownloadFailed,
       {"update_detected", "apply_start", "apply_failure"}, "signature verification failed: signature error"},
      {"failed install", update::AutoUpdateMode::Apply, "0.3.8", false, true, false, PassEnd::InstallFailed,
       {"update_detected", "apply_start", "apply_failure"}, "another update is being installed (lock /x is held)"},
      {"unknown executable", update::AutoUpdateMode::Apply, "0.3.8", false, false, true, PassEnd::NoExecutable,
       {"update_detected", "apply_start"}},
      {"major release", update::AutoUpdateMode::Apply, "1.0.0", false, false, false, PassEnd::MajorReported,
       {"update_detected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_log_capture();
    // Each case gets its own server and recorder, and the captured log is cleared, so the counts
    // below belong to one pass.
    FakeHttpServer server;
    testing::serve_release(server, release(c.version, c.bad_signature ? other : good));
    Recorder rec;
    if (c.install_fails) {
      // The kind and the path together produce the message about the held lock that the case
      // expects.
      update::UpdateError busy = update::UpdateError::of(update::UpdateError::Kind::Busy);
      busy.path = "/x";
      rec.install_error = busy;
    }
    if (c.no_exe) rec.exe.reset();
    AutoUpdater updater(c.mode, rec.steps(server.url("/releases")));
    EXPECT_EQ(updater.run_pass(), c.end);
    EXPECT_EQ(rec.kinds(), c.kinds);
    const std::string canonical(update::strip_v(c.version));
    for (const auto& e : rec.events) {
      EXPECT_EQ(e.from_version, "0.3.7");
      EXPECT_EQ(e.to_version, canonical) << "without the v";
      EXPECT_EQ(e.target_triple, "x86_64-unknown-linux-gnu");
      // Events other than apply_failure must carry no error at all, not an empty one.
      EXPECT_EQ(e.error, e.kind == "apply_failure" ? c.error : std::nullopt);
    }
    // ReexecFailed stands for success here, since the pass gets that far only after the install
    // and the marker.
    const bool applied = c.end == PassEnd::ReexecFailed;
    EXPECT_EQ(rec.installed, applied ? std::vector<std::string>{canonical} : std::vector<std::string>{});
    EXPECT_EQ(rec.markers.size(), applied ? 1u : 0u);
    if (applied) {
      EXPECT_EQ(rec.markers[0], std::make_pair(std::string("0.3.7"), canonical));
      // The program started again is the path that current_exe reported.
      EXPECT_EQ(rec.reexecs, std::vector<fs::Path>{*rec.exe});
      EXPECT_EQ(captured_lines_with("auto-update applied; restarting daemon to load the new binary").size(), 1u);
    }
    // True for the outcomes that may fetch more than the manifest. What those passes request is
    // left unchecked; the others must stay with the manifest alone.
    const bool downloaded = c.end != PassEnd::UpToDate && c.end != PassEnd::Reported && c.end != PassEnd::MajorReported;
    for (const auto& r : server.requests())
      if (!downloaded) EXPECT_EQ(r.path, "/releases/latest.json") << "nothing but the manifest is fetched";
    if (c.mode == update::AutoUpdateMode::Check)
      EXPECT_EQ(captured_lines_with("update 0.3.8 available; TAMROW_AUTO_UPDATE=check so not applying").size(), 1u);
  }
}

// Whether the re-exec failed or none was asked for (MCP mode), the old
// program goes on running beside the installed release until a restart.
TEST(AutoUpdatePass, AfterAnInstallWithoutARestartLaterPassesWaitForOne) {
  for (const bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "re-exec failed" : "no re-exec asked for");
    reset_log_capture();
    FakeHttpServer server;
    testing::serve_release(server, release("0.3.8", testing::release_test_key()));
    Recorder rec;
    auto steps = rec.steps(server.url("/releases"));
    // An empty step is how the caller says that no restart is wanted. The pass must then end as
    // InstalledForNextStart instead of calling it.
    if (!restarts) steps.reexec = nullptr;
    AutoUpdater updater(update::AutoUpdateMode::Apply, steps);
    EXPECT_EQ(updater.run_pass(), restarts ? PassEnd::ReexecFailed : PassEnd::InstalledForNextStart);
    EXPECT_EQ(rec.markers, (std::vector<std::pair<std::string, std::string>>{{"0.3.7", "0.3.8"}}))
        << "the next start reports the outcome";
    EXPECT_EQ(rec.reexecs.size(), restarts ? 1u : 0u);
    EXPECT_EQ(captured_lines_with("auto-update applied; restarting daemon to load the new binary").size(),
              restarts ? 1u : 0u);
    EXPECT_EQ(captured_lines_with("auto-update applied; the new binary loads when the daemon next starts").size(),
              restarts ? 0u : 1u);
    // Taken after the first pass, so the two passes below may not ask for anything, not even the
    // manifest.
    const auto asked = server.request_count();
    EXPECT_EQ(updater.run_pass(), PassEnd::WaitingForRestart);
    EXPECT_EQ(updater.run_pass(), PassEnd::WaitingForRestart);
    EXPECT_EQ(server.request_count(), asked) << "no second download";
    EXPECT_EQ(rec.installed.size(), 1u) << "the good .bak copies are not overwritten";
  }
}

TEST(AutoUpdatePass, FailuresBeforeAReleaseIsFoundSendNothing) {
  reset_log_capture();
  // Shared by the three updaters, so the single check for no events at the end covers them all.
  Recorder rec;
  // Has the same unreachable address as the next updater. Ending as Off and not as CheckFailed
  // shows that the mode is looked at before anything is contacted.
  AutoUpdater off(update::AutoUpdateMode::Off, rec.steps("http://127.0.0.1:1/r"));
  EXPECT_EQ(off.run_pass(), PassEnd::Off);
  AutoUpdater refused(update::AutoUpdateMode::Apply, rec.steps("http://127.0.0.1:1/r"));
  EXPECT_EQ(refused.run_pass(), PassEnd::CheckFailed);
  // The empty address is never used, because the step that would take it is replaced on the next
  // line.
  auto steps = rec.steps("");
  steps.updater = [] {
    return update::UpdateResult<update::Updater>(
        tl::unexpected(update::UpdateError::of(update::UpdateError::Kind::InvalidPubkey, "bad")));
  };
  AutoUpdater unbuilt(update::AutoUpdateMode::Apply, steps);
  EXPECT_EQ(unbuilt.run_pass(), PassEnd::NoUpdater);
  EXPECT_TRUE(rec.events.empty());
  // Exactly one line, from the refused check; the pass that was off must not add another.
  EXPECT_EQ(captured_lines_with("auto-update check failed; will retry next tick").size(), 1u);
  EXPECT_EQ(captured_lines_with("could not build updater; skipping auto-update attempt").size(), 1u);
}

TEST(AutoUpdatePeriod, SettingText) {
  // Text that is not a positive whole number falls back to one hour, and so does a number too
  // large for 64 bits. A leading plus is accepted but a leading space is not: +60 gives 60 s,
  // while 60 after a space gives 3600 s.
  const std::vector<std::pair<std::optional<std::string>, std::chrono::seconds>> cases = {
      {std::nullopt, 3600s}, {"0", 3600s}, {"abc", 3600s}, {"", 3600s},   {"-60", 3600s},
      {" 60", 3600s},        {"+60", 60s}, {"60", 60s},    {"99999999999999999999", 3600s}};
  for (const auto& [text, period] : cases) EXPECT_EQ(auto_update_period(text), period) << text.value_or("unset");
}

TEST(FixedRateSchedule, FirstPassAtOnceThenOnPhaseCatchingUpAfterALongPass) {
  ManualTicker ticker;
  time::ManualClock clock(time::UtcTime{1000, 0});
  int passes = 0;
  // The second pass takes two and a half periods.
  run_fixed_rate(ticker, clock, 60s, [&](std::function<void()> w) { w(); }, [&] {
    // A pass takes time only by moving the clock inside its own work, which is how the schedule
    // gets to see a late finish.
    ++passes;
    clock.advance(passes == 2 ? 150s : 1s);
  });
  EXPECT_EQ(passes, 0) << "nothing runs before the ticker fires";
  for (int i = 0; i < 5; ++i) {
    // The last recorded delay is the one now pending, so the clock moves by exactly what the
    // schedule asked for.
    clock.advance(ticker.delays().back());  // the wait passes, then the timer fires
    ASSERT_TRUE(ticker.fire_next());
  }
  // Five firings leave six delays, since the last pass has already asked for its next turn. Passes
  // 3 and 4 run back to back from 210 to 212 s, which leaves 28 s until 240 s. Pass 5 ends at 241
  // s, 59 s before the turn at 300 s.
  EXPECT_EQ(passes, 5);
  // Due at 0, 60, 120, 180, 240, 300 s: after pass 1 (ends at 1 s) wait 59 s;
  // pass 2 runs 60..210 s, so the passes due at 120 and 180 run at once;
  // the one due at 240 waits out the rest of its period.
  EXPECT_EQ(ticker.delays(), (std::vector<std::chrono::milliseconds>{0ms, 59s, 0ms, 0ms, 28s, 59s}));
}

}  // namespace
}  // namespace tamrow::daemon
