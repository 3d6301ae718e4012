// Telemetry events and the update-state marker: the wire body of every
// kind, the request against a fake account service on 127.0.0.1 (byte for
// byte), the address rule, and the start-up report over each form of
// marker.
#include "base/files.hpp"
#include "compose/layers/log_capture.hpp"
#include "daemon/background/telemetry.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::daemon {
namespace {

using compose::fixture::captured_lines_with;
using compose::fixture::reset_log_capture;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;

// The reporter supplies the triple itself in the start-up tests below, and they compare it with
// this literal. They therefore hold only for a build whose own triple is this one, just as they
// need the running version to be 0.3.7.
const std::string kTriple = "x86_64-unknown-linux-gnu";

// Whole strings are compared, so key order, the lack of blanks and the escaping are all pinned at
// once. An absent value gives null while an empty string stays "", and the second case keeps the
// two apart.
TEST(Telemetry, PayloadKeysAreInByteOrderWithAbsentValuesNull) {
  struct Case {
    TelemetryEvent event;
    std::string body;
  };
  // Each event is listed as kind, from, to, error, triple, whereas the body sorts by key name. The
  // error, fourth in the braces, therefore comes first in the JSON.
  const std::vector<Case> cases = {
      {{"online", std::nullopt, "0.3.7", std::nullopt, kTriple},
       R"({"error":null,"from_version":null,"kind":"online","machine_id":"m-1","target_triple":"x86_64-unknown-linux-gnu","to_version":"0.3.7"})"},
      {{"apply_failure", "", "", "version unchanged after update", kTriple},
       R"({"error":"version unchanged after update","from_version":"","kind":"apply_failure","machine_id":"m-1","target_triple":"x86_64-unknown-linux-gnu","to_version":""})"},
      {{"update_detected", "0.3.7", "0.3.8", std::nullopt, std::nullopt},
       R"({"error":null,"from_version":"0.3.7","kind":"update_detected","machine_id":"m-1","target_triple":null,"to_version":"0.3.8"})"},
      {{"apply_failure", "0.3.7", "0.3.8", "say \"no\"\n", kTriple},
       R"({"error":"say \"no\"\n","from_version":"0.3.7","kind":"apply_failure","machine_id":"m-1","target_triple":"x86_64-unknown-linux-gnu","to_version":"0.3.8"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_telemetry_payload("m-1", c.event), c.body);
}

TEST(Telemetry, AnEventIsOnePostWithTheKeyTheAgentAndTheBodyAsBuilt) {
  reset_log_capture();
  FakeHttpServer server;
  // The replies are used in order: the first post gets the 202 and the second the 401, which gives
  // one accepted and one rejected log line further down.
  server.on("POST", "/api/telemetry/event", {FakeResponse::text(202, ""), FakeResponse::text(401, "no")});
  // The sender asks this callback for the machine id. It must return the same "m-1" that is given
  // to build_telemetry_payload below, or the bodies would differ.
  TelemetrySender sender([] { return std::string("m-1"); });
  const TelemetryEvent online{"online", std::nullopt, "0.3.7", std::nullopt, kTriple};
  // A base ending in "/" (or several) still reaches the one path.
  sender.post(TelemetryConfig{"k-secret", server.url("//")}, online);
  sender.post(TelemetryConfig{"k-secret", server.url("")}, online);
  // Fatal on a mismatch, because requests[0] is read next.
  ASSERT_EQ(server.request_count(), 2u);
  const auto requests = server.requests();
  // The first request is the one whose base ended in "//", so the exact target below also shows
  // that the extra slashes were dropped.
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/api/telemetry/event");
  EXPECT_EQ(r.body, build_telemetry_payload("m-1", online));
  EXPECT_EQ(r.header("Authorization"), "Bearer k-secret");
  EXPECT_EQ(r.header("User-Agent"), "tamrow-daemon/0.3.7");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(captured_lines_with("telemetry event accepted").size(), 1u);
  const auto rejected = captured_lines_with("telemetry event rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_NE(rejected[0].find("status=401"), std::string::npos) << rejected[0];
  // Covers every captured line, including the one for the rejected post, so a log message that
  // quoted the request's headers would fail here.
  for (const auto& l : compose::fixture::captured_lines()) EXPECT_EQ(l.find("k-secret"), std::string::npos) << l;
}

TEST(Telemetry, NoKeyOrARefusedBaseSendsNothingAndARefusalIsToldOnce) {
  reset_log_capture();
  FakeHttpServer server;
  TelemetrySender sender([] { return std::string("m-1"); });
  const TelemetryEvent e{"online", std::nullopt, "0.3.7", std::nullopt, kTriple};
  sender.post(TelemetryConfig{std::nullopt, server.url("")}, e);
  // An empty key counts as no key, exactly like the absent one above.
  sender.post(TelemetryConfig{"", server.url("")}, e);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(compose::fixture::captured_lines().empty()) << "no key: not even a log line";

  // Plain http to another host would carry the key in the clear.
  for (const char* base : {"http://example.invalid", "", "ftp://127.0.0.1"})
    sender.post(TelemetryConfig{"k", base}, e);
  // Repeats the first refused base after two others. All four posts together may give one warning,
  // so a changed base does not bring the warning back for this sender.
  sender.post(TelemetryConfig{"k", "http://example.invalid"}, e);
  const auto warned = captured_lines_with("telemetry base address refused");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos);
  // Three posts from the loop and one after it make 4. The two posts without a key add nothing, as
  // they log nothing at all.
  EXPECT_EQ(captured_lines_with("telemetry event send failed; dropped").size(), 4u);
}

// One start-up: what the marker file holds and what must be reported. `kinds` is in sending order.
struct MarkerCase {
  const char* name;
  std::optional<std::string> marker;  // none: no file
  std::vector<std::string> kinds;
  // Not compared when only "online" is sent. Here "" and nullopt differ: a marker without usable
  // fields yields empty strings, not absent values.
  std::optional<std::string> from, to, error;  // of the first event when there are two
  bool warned = false;
};

TEST(Telemetry, TheStartUpReportJudgesTheMarkerRemovesItAndEndsWithOnline) {
  // Success means that "to" equals the running version 0.3.7 character for character, so "v0.3.7"
  // and "0.3.7 " are failures. JSON of the wrong shape still counts as an update that failed, with
  // empty fields. A numeric "from" is read as "" but does not spoil a matching "to". Text that
  // does not parse gives no verdict, only the warning and "online".
  const std::vector<MarkerCase> cases = {
      {"no marker", std::nullopt, {"online"}},
      {"success", R"({"from":"0.3.6","to":"0.3.7","ts":5})", {"apply_success", "online"}, "0.3.6", "0.3.7", std::nullopt},
      {"later version", R"({"from":"0.3.6","to":"0.3.8","ts":5})", {"apply_failure", "online"}, "0.3.6", "0.3.8",
       "version unchanged after update"},
      {"leading v", R"({"from":"0.3.6","to":"v0.3.7"})", {"apply_failure", "online"}, "0.3.6", "v0.3.7",
       "version unchanged after update"},
      {"trailing blank", R"({"from":"0.3.6","to":"0.3.7 "})", {"apply_failure", "online"}, "0.3.6", "0.3.7 ",
       "version unchanged after update"},
      {"array", "[]", {"apply_failure", "online"}, "", "", "version unchanged after update"},
      {"string", R"("x")", {"apply_failure", "online"}, "", "", "version unchanged after update"},
      {"empty object", "{}", {"apply_failure", "online"}, "", "", "version unchanged after update"},
      {"numeric from", R"({"from":7,"to":"0.3.7"})", {"apply_success", "online"}, "", "0.3.7", std::nullopt},
      {"broken JSON", R"({"from":)", {"online"}, std::nullopt, std::nullopt, std::nullopt, true},
      {"empty file", "", {"online"}, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_log_capture();
    TempDir root;
    // No file and an empty file are separate cases: the first is silent, the second is text that
    // does not parse and is warned about.
    if (c.marker) root.write("update-state.json", *c.marker);
    std::vector<TelemetryEvent> sent;
    // The callback stores the events instead of sending them, so no server is needed and their
    // order can be checked.
    report_pending_update(Res<fs::Path>(root.path()), [&](const TelemetryEvent& e) { sent.push_back(e); });
    std::vector<std::string> kinds;
    for (const auto& e : sent) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds);
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    const auto& online = sent.back();
    EXPECT_EQ(online.to_version, "0.3.7");
    EXPECT_EQ(online.from_version, std::nullopt);
    EXPECT_EQ(online.target_triple, kTriple);
    if (sent.size() == 2) {
      EXPECT_EQ(sent[0].from_version, c.from);
      EXPECT_EQ(sent[0].to_version, c.to);
      EXPECT_EQ(sent[0].error, c.error);
      EXPECT_EQ(sent[0].target_triple, kTriple);
    }
    // Holds for unparseable markers too; one left in place would be judged again at the next
    // start.
    EXPECT_FALSE(fs::path_exists(root.path() / "update-state.json")) << "the marker is consumed";
    EXPECT_EQ(captured_lines_with("could not parse update-state; clearing marker").size(), c.warned ? 1u : 0u);
  }
}

TEST(Telemetry, WithoutADataRootOnlyOnlineIsReported) {
  std::vector<std::string> kinds;
  // The root arrives as an error, so there is no marker to look for, yet the daemon still
  // announces itself.
  report_pending_update(tl::unexpected(Error("no home")), [&](const TelemetryEvent& e) { kinds.push_back(e.kind); });
  EXPECT_EQ(kinds, std::vector<std::string>{"online"});
}

TEST(UpdateStateMarker, WrittenWholeCompactAndInOrder) {
  reset_log_capture();
  TempDir t;
  // Neither directory exists yet; the writer has to create both.
  const fs::Path root = t.path() / "missing/parents";
  // Only the whole seconds reach "ts"; the 5 in the second field does not appear in it.
  time::ManualClock clock(time::UtcTime{1700000000, 5});
  write_update_state(Res<fs::Path>(root), "0.3.7", "0.4.0", clock);
  EXPECT_EQ(t.read("missing/parents/update-state.json"), R"({"from":"0.3.7","to":"0.4.0","ts":1700000000})");
  // A second marker replaces the first whole; a clock before 1970 gives 0.
  clock.set(time::UtcTime{-30, 0});
  // The quote in the version checks that values are escaped and not pasted into the JSON.
  write_update_state(Res<fs::Path>(root), "0.3.7", "0.4.1\"", clock);
  EXPECT_EQ(t.read("missing/parents/update-state.json"), R"({"from":"0.3.7","to":"0.4.1\"","ts":0})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++files;
  EXPECT_EQ(files, 1u) << "no temporary is left beside the marker";

  write_update_state(tl::unexpected(Error("no home")), "0.3.7", "0.4.0", clock);
  EXPECT_EQ(captured_lines_with("could not resolve update-state path; pending update not recorded").size(), 1u);
  // A plain file stands where the root directory should be, so creating the directory fails; the
  // writer logs that and returns.
  t.write("file", "x");
  write_update_state(Res<fs::Path>(t.path() / "file"), "0.3.7", "0.4.0", clock);
  EXPECT_EQ(captured_lines_with("could not create tamrow root for update-state").size(), 1u);
}

}  // namespace
}  // namespace tamrow::daemon
