/*
 * Tests the steps of signing in from a terminal: deciding whether a browser may be opened, vetting
 * and opening the address, asking for a device code, and polling until a token, a final refusal or
 * the deadline. The polling tests join a local HTTP server to a hand-driven clock that the
 * recording sleeper moves on, so long waits take no real time and can be compared second by
 * second. The opener tests put small shell scripts on a replaced PATH, which is state of the whole
 * process and is put back when each scope ends.
 */
#include "cli/commands/account.hpp"

#include "support/fake_account.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <map>

namespace tamrow::cli::commands {
namespace {

using errors::CodedKind;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::poll_error;
using testing::token_reply;

// The map is captured by copy, so the returned function stays valid after the argument is gone. An
// unset variable gives nullopt and one set to nothing gives an empty string; the table below
// depends on that difference.
EnvGet env_of(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(BrowserAllowed, Table) {
  struct Case {
    bool no_browser;
    std::map<std::string, std::string> env;
    bool allowed;
  };
  // A display variable must be set, and the flag overrules it. TAMROW_NO_BROWSER goes by value:
  // empty and "0" leave the browser allowed, while other texts, even "false" and "no", forbid it.
  // The SSH variables go by presence, so an empty one already forbids.
  const Case cases[] = {
      {false, {{"DISPLAY", ":0"}}, true},
      {false, {{"WAYLAND_DISPLAY", ""}}, true},  // set, even empty
      {false, {}, false},                         // no display
      {true, {{"DISPLAY", ":0"}}, false},
      {false, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", ""}}, true},
      {false, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "0"}}, true},
      {false, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "false"}}, false},
      {false, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "no"}}, false},
      {false, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "1"}}, false},
      {false, {{"DISPLAY", ":0"}, {"SSH_CONNECTION", ""}}, false},
      {false, {{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(browser_allowed(c.no_browser, env_of(c.env)), c.allowed) << label << (c.no_browser ? "--no-browser" : "");
  }
}

TEST(OpenableAddress, OnlyAbsoluteHttpAddresses) {
  struct Case {
    const char* address;
    bool openable;
  };
  // A leading dash is refused because an opener could take the address for an option. Control
  // characters are refused both as the plain escape byte and as \xc2\x9b, the UTF-8 form of
  // U+009B, which some terminals read as the start of a control sequence.
  const Case cases[] = {
      {"https://example.test/device?code=AB", true}, {"HTTP://127.0.0.1:9/d", true},
      {"https://", false},                          {"-https://example.test", false},
      {"--help", false},                            {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},                {"https://example.test/\x1b]0;x\x07", false},
      {"https://example.test/a b", false},          {"https://example.test/\xc2\x9b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_address(c.address), c.openable) << c.address;
}

TEST(Minutes, RoundUp) {
  EXPECT_EQ(minutes_for(600), 10u);
  EXPECT_EQ(minutes_for(601), 11u);
  EXPECT_EQ(minutes_for(0), 0u);
  EXPECT_EQ(minutes_for(90), 2u);
  EXPECT_EQ(minutes_for(60), 1u);
  // The largest value guards against overflow: the common (s + 59) / 60 would wrap round to 58 /
  // 60 = 0. The expected result is the plain quotient plus one, because 15 seconds are left over.
  EXPECT_EQ(minutes_for(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max() / 60 + 1);
}

// The path and environment of this process, changed for one test.
class PathOnly {
 public:
  // With a single directory on the path, an opener installed on the machine running the test
  // cannot be found and started.
  explicit PathOnly(const std::filesystem::path& dir) {
    // Copied into a string before setenv, since the pointer from getenv may no longer be valid
    // once the variable changes.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOnly() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Waiting does more than collect the child: the script has then finished writing its record, so
// reading the file afterwards is no race.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Opener, FirstStartableOpenerGetsTheAddressAsItsLastArgument) {
  testing::FakeBin bin;
  testing::TempDir out;
  // Writes one argument per line, so the file shows their number and order. The script runs under
  // the narrowed PATH, which is why it names /bin/sh in full and gets by with for and printf.
  const std::string record = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                             (out.path() / "argv").string() + "\n";
  {
    SCOPED_TRACE("xdg-open first");
    bin.add("xdg-open", record);
    // Does not record anything, so a filled argv file proves that xdg-open was chosen while both
    // were there.
    bin.add("gio", "#!/bin/sh\nexit 0\n");
    PathOnly p(bin.dir());
    auto pid = start_opener("https://example.test/d?c=1");
    ASSERT_TRUE(pid.has_value());
    wait_for(*pid);
    EXPECT_EQ(out.read("argv"), "https://example.test/d?c=1\n");
  }
  {
    SCOPED_TRACE("gio gets open and the address; an opener that fails still counts as started");
    testing::FakeBin gio_only;
    // The record is opened with ">", which replaces what the first block left. The exit 1 comes
    // after the recording: start_opener reports only that a process was started, not how it ended.
    gio_only.add("gio", record + "exit 1\n");
    PathOnly p(gio_only.dir());
    auto pid = start_opener("https://example.test/e");
    ASSERT_TRUE(pid.has_value());
    wait_for(*pid);
    EXPECT_EQ(out.read("argv"), "open\nhttps://example.test/e\n");
  }
  {
    SCOPED_TRACE("no opener at all, or an address that must not be opened");
    testing::FakeBin empty;
    PathOnly p(empty.dir());
    EXPECT_FALSE(start_opener("https://example.test/f").has_value());
  }
  {
    // This directory does hold a working xdg-open, so the refusal can only be due to the address.
    PathOnly p(bin.dir());
    EXPECT_FALSE(start_opener("--version").has_value());
  }
}

// The order of the members matters: the sleeper takes the address of the clock and the client
// takes the URL of the server, and members are initialised in the order they are declared.
struct Poll {
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1'700'000'000, 0}};
  time::RecordingSleeper sleeper{&clock};
  credentials::AccountClient client{server.base_url()};

  CodeResponse code(std::uint64_t expires_in, std::uint64_t interval) {
    return CodeResponse{"dev-code-1", "ABCD", "https://example.test/device", std::nullopt, expires_in, interval};
  }
  // Whole seconds only; a fraction in a recorded sleep is cut off by the cast.
  std::vector<std::int64_t> waits_secs() const {
    std::vector<std::int64_t> out;
    for (auto d : sleeper.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }
};

TEST(DevicePoll, PendingThenApproved) {
  Poll p;
  // The second reply has another HTTP status but the same code, and polling must go on: the code
  // in the body decides.
  p.server.on("POST", testing::kTokenPath,
              {poll_error("authorization_pending"), poll_error("authorization_pending", 428),
               poll_error("authorization_pending"), token_reply("tok-9", "key-9", "ada@example.test")});
  auto token = poll_for_device_token(p.client, p.code(600, 0), p.clock, p.sleeper);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(token->token, "tok-9");
  EXPECT_EQ(token->key_id, "key-9");
  EXPECT_EQ(token->user.email, "ada@example.test");
  // Four waits for four requests, so there is a wait before the first poll as well.
  EXPECT_EQ(p.waits_secs(), (std::vector<std::int64_t>{1, 1, 1, 1}));  // interval 0 polls every second
  const auto reqs = p.server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Nobody is signed in yet, so the device code in the body is all a poll may identify itself
  // with.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.body, R"({"device_code":"dev-code-1"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }
}

TEST(DevicePoll, SlowDownWidensTheInterval) {
  Poll p;
  p.server.on("POST", testing::kTokenPath,
              {poll_error("slow_down"), poll_error("slow_down"), token_reply("t", "k", "a@b")});
  ASSERT_TRUE(poll_for_device_token(p.client, p.code(600, 5), p.clock, p.sleeper).has_value());
  // Each slow_down adds five seconds for good: 5, then 5 + 5 = 10, then 10 + 5 = 15.
  EXPECT_EQ(p.waits_secs(), (std::vector<std::int64_t>{5, 10, 15}));
}

TEST(DevicePoll, EndingReplies) {
  struct Case {
    const char* name;
    FakeResponse reply;
    CodedKind kind;
    std::string message_start;
  };
  const std::string long_code(300, 'q');
  // A missing code shows as None and an empty one as Some(""), so the two can be told apart. In
  // the odd code the escape character and the quote must come out escaped, or a server could send
  // control sequences to the user's terminal. A token reply that cannot be read has kind None, not
  // the network kind.
  const Case cases[] = {
      {"denied", poll_error("access_denied"), CodedKind::DeviceLoginDenied, "sign-in was denied"},
      {"expired", poll_error("expired_token"), CodedKind::DeviceLoginExpired,
       "device code expired before it was approved. Run `tamrow login` again"},
      {"no code", FakeResponse::json(400, R"({"error":"x"})"), CodedKind::DeviceLoginNetworkError,
       "device token poll returned an unrecognised error: None"},
      {"empty code", poll_error(""), CodedKind::DeviceLoginNetworkError,
       "device token poll returned an unrecognised error: Some(\"\")"},
      {"odd code", FakeResponse::json(400, R"({"code":"we\u001b[2Jird\"x"})"), CodedKind::DeviceLoginNetworkError,
       R"(device token poll returned an unrecognised error: Some("we\u{1b}[2Jird\"x"))"},
      {"plain text 500", FakeResponse::text(500, "Internal error, try later"), CodedKind::DeviceLoginNetworkError,
       "unreadable error response: "},
      {"approved but unreadable", FakeResponse::json(200, R"({"token":"tok-secret","key_id":"k"})"),
       CodedKind::None, "failed to parse device token response: missing field `user`"},
      {"approved with a wrong type", FakeResponse::json(200, R"({"token":"tok-secret","key_id":["k"],"user":{}})"),
       CodedKind::None, "failed to parse device token response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Poll p;
    p.server.on("POST", testing::kTokenPath, {c.reply});
    auto r = poll_for_device_token(p.client, p.code(600, 0), p.clock, p.sleeper);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
    // Two of the replies hold a token but fail to parse; the token must not slip into the error
    // text.
    EXPECT_EQ(r.error().message().find("tok-secret"), std::string::npos) << r.error().message();
    // A single request shows that none of these replies is tried again.
    EXPECT_EQ(p.server.request_count(), 1u);
  }
}

TEST(DevicePoll, TheDeadlineIsKeptAndNoSleepRunsPastIt) {
  Poll p;
  p.server.on("POST", testing::kTokenPath, {poll_error("authorization_pending")});
  auto r = poll_for_device_token(p.client, p.code(5, 2), p.clock, p.sleeper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CodedKind::DeviceLoginExpired);
  // With 5 seconds to live and an interval of 2, polls fall at seconds 2, 4 and 5. The third wait
  // is cut from 2 to 1, and the poll at the deadline itself is still sent.
  EXPECT_EQ(p.waits_secs(), (std::vector<std::int64_t>{2, 2, 1}));  // the last wait ends at the deadline
  EXPECT_EQ(p.server.request_count(), 3u);
}

TEST(DevicePoll, HostileNumbersCannotParkTheCommand) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t expires_in;
    std::uint64_t interval;
  };
  // Adding 5 to huge - 2 would wrap round to 2 and turn a long wait into rapid polling. The row
  // with 1000 gets there in steps: 1000, 1005 and 1010 make 3015, so the next wait is cut to the
  // remaining 585.
  for (const Case c : {Case{huge, huge}, Case{huge, huge - 2}, Case{huge, 1000}}) {
    Poll p;
    p.server.on("POST", testing::kTokenPath, {poll_error("slow_down")});
    auto r = poll_for_device_token(p.client, p.code(c.expires_in, c.interval), p.clock, p.sleeper);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CodedKind::DeviceLoginExpired);
    EXPECT_EQ(p.sleeper.total(), std::chrono::seconds(kMaxLoginWaitSecs));  // the whole wait is capped at an hour
  }
}

TEST(DevicePoll, TransportFailureIsANetworkError) {
  // Does not use Poll, whose client points at a running server; here the connection itself must
  // fail.
  credentials::AccountClient client("http://127.0.0.1:1");
  time::ManualClock clock;
  time::RecordingSleeper sleeper(&clock);
  auto r = poll_for_device_token(client, CodeResponse{"d", "u", "https://x.test", std::nullopt, 60, 1}, clock,
                                 sleeper);
  ASSERT_FALSE(r.has_value());
  // The code had 60 seconds left, so a failed connection ends the polling at once and is not
  // retried until the code expires.
  EXPECT_EQ(r.error().kind(), CodedKind::DeviceLoginNetworkError);
  EXPECT_TRUE(r.error().message().starts_with("device token poll failed: ")) << r.error().message();
}

TEST(DeviceCode, RepliesAndFailures) {
  FakeHttpServer server;
  credentials::AccountClient client(server.base_url());
  {
    // Each block sets its own reply for the same path before asking, so the order of on and
    // request_device_code must be kept.
    server.on("POST", testing::kDeviceCodePath, {testing::device_code_reply(90, 3, std::nullopt)});
    auto c = request_device_code(client);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->device_code, "dev-code-1");
    EXPECT_EQ(c->verification_uri_complete, std::nullopt);
    EXPECT_EQ(c->expires_in, 90u);
    EXPECT_EQ(c->interval, 3u);
    EXPECT_EQ(server.requests().back().body, "");
    EXPECT_FALSE(server.requests().back().header("Authorization").has_value());
  }
  {
    server.on("POST", testing::kDeviceCodePath, {FakeResponse::text(503, std::string(1000, 'z'))});
    auto c = request_device_code(client);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), CodedKind::DeviceLoginNetworkError);
    // Of the 1000 characters in the body just 200 reach the message, so a long error page cannot
    // flood the terminal.
    EXPECT_EQ(c.error().message(), "device code request failed: 503 Service Unavailable -- " + std::string(200, 'z'));
  }
  {
    server.on("POST", testing::kDeviceCodePath, {FakeResponse::json(200, R"({"device_code":"d"})")});
    auto c = request_device_code(client);
    ASSERT_FALSE(c.has_value());
    // The server did answer with 200, so a reply lacking fields has kind None, as with an
    // unreadable token reply.
    EXPECT_EQ(c.error().kind(), CodedKind::None);
    EXPECT_TRUE(c.error().message().starts_with("failed to parse device code response: missing field"))
        << c.error().message();
  }
}

}  // namespace
}  // namespace tamrow::cli::commands
