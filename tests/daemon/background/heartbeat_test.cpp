// The heartbeat: its interval setting, host name rule, body, and beats
// against a fake account service on 127.0.0.1.
#include "compose/layers/log_capture.hpp"
#include "daemon/background/heartbeat.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::daemon {
namespace {

using compose::fixture::captured_lines_with;
using compose::fixture::reset_log_capture;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// The returned lookup owns the map, moved into the closure, so it stays valid after this call. A
// name missing from the map gives nullopt, while a name mapped to "" gives an empty string; the
// host name test depends on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Text that is not a plain positive whole number falls back to 600 seconds, and so does zero. A
// leading "+" is accepted, but a space on either side is not. 18446744073709551616 is 2^64, one
// more than an unsigned 64-bit integer holds; the value below it fits and still gets the default.
TEST(Heartbeat, IntervalSetting) {
  const std::vector<std::pair<std::optional<std::string>, std::chrono::seconds>> cases = {
      {std::nullopt, 600s}, {"0", 600s},  {"", 600s},   {"abc", 600s}, {"-1", 600s},
      {" 30", 600s},        {"30 ", 600s}, {"30", 30s},  {"+30", 30s},  {"18446744073709551616", 600s},
      {"18446744073709551615", 600s},  // beyond what a timer can wait
  };
  for (const auto& [text, interval] : cases) EXPECT_EQ(heartbeat_interval(text), interval) << text.value_or("unset");
}

// Presence decides, not content: a COMPUTERNAME set to "" yields "" and hides HOSTNAME "h". Only
// with neither set is there no name.
TEST(Heartbeat, HostNamePrefersComputernameEvenWhenEmpty) {
  EXPECT_EQ(heartbeat_host_name(env_of({})), std::nullopt);
  EXPECT_EQ(heartbeat_host_name(env_of({{"HOSTNAME", "h"}})), "h");
  EXPECT_EQ(heartbeat_host_name(env_of({{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}})), "");
  EXPECT_EQ(heartbeat_host_name(env_of({{"COMPUTERNAME", "c"}, {"HOSTNAME", "h"}})), "c");
}

// The whole string is compared, so key order, spacing and the version literal all count. The
// initializers go by position: update mode, host name, install method, machine id, start time.
TEST(Heartbeat, PayloadKeysInByteOrderWithUnknownsNull) {
  EXPECT_EQ(build_heartbeat_payload({"apply", std::nullopt, std::nullopt, "m-1", std::nullopt}),
            R"({"arch":"x86_64","auto_update_mode":"apply","hostname":null,"install_method":null,"machine_id":"m-1",)"
            R"("os":"linux","started_at":null,"version":"0.3.7"})");
  EXPECT_EQ(build_heartbeat_payload({"off", "box", "managed", "m-2", 1700000000}),
            R"({"arch":"x86_64","auto_update_mode":"off","hostname":"box","install_method":"managed","machine_id":"m-2",)"
            R"("os":"linux","started_at":1700000000,"version":"0.3.7"})");
}

TEST(Heartbeat, BeatsPostTheBodyAndARejectionIsAWarningWithTheStatus) {
  reset_log_capture();
  FakeHttpServer server;
  // The replies are used in order, one per beat, which gives true, false, true below. The 299
  // shows that success is not limited to 204.
  server.on("POST", "/api/heartbeat", {FakeResponse::text(204, ""), FakeResponse::text(401, "revoked"),
                                       FakeResponse::text(299, "")});
  HeartbeatSettings s;
  s.base_url = server.url("/");
  s.credential = "tok-1";
  s.machine_id = "m-1";
  s.started_at = 42;
  Heartbeat hb(s, env_of({{"TAMROW_AUTO_UPDATE", "off"}, {"HOSTNAME", "box"}}));
  EXPECT_TRUE(hb.beat());
  EXPECT_FALSE(hb.beat());
  EXPECT_TRUE(hb.beat()) << "the same credential beats on after a rejection";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/heartbeat") << "a base ending in / is trimmed";
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "tamrow-daemon/0.3.7");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The expected body comes from the same object's payload, so this proves only that the payload
  // is what gets sent. The next two checks pin the values taken from the environment and the
  // settings.
  EXPECT_EQ(requests[0].body, build_heartbeat_payload(hb.payload()));
  EXPECT_NE(requests[0].body.find(R"("auto_update_mode":"off","hostname":"box")"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"("started_at":42,)"), std::string::npos);
  const auto warned = captured_lines_with("heartbeat tick failed; will retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("heartbeat rejected: HTTP 401 Unauthorized"), std::string::npos) << warned[0];
}

TEST(Heartbeat, AnUnreachableServiceIsAWarningAndTheBaseRuleHolds) {
  // The count of two warnings below needs a capture free of lines from earlier tests.
  reset_log_capture();
  HeartbeatSettings s;
  s.base_url = "http://127.0.0.1:1";
  s.credential = "tok";
  Heartbeat refused(s);
  EXPECT_FALSE(refused.beat());
  // Plain http to a host other than this machine fails with its own message, checked in the second
  // warning.
  s.base_url = "http://example.invalid";
  Heartbeat elsewhere(s);
  EXPECT_FALSE(elsewhere.beat());
  const auto warned = captured_lines_with("heartbeat tick failed; will retry");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_NE(warned[1].find("plain http to this machine"), std::string::npos) << warned[1];
  // The search is for a bare substring, so a log line containing a word such as "token" would fail
  // here too.
  for (const auto& l : compose::fixture::captured_lines()) EXPECT_EQ(l.find("tok"), std::string::npos) << l;
}

}  // namespace
}  // namespace tamrow::daemon
