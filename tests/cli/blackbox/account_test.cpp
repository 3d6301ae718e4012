// `tamrow login`, `logout` and `whoami` as a user runs them, against a fake
// account service on 127.0.0.1. The harness names no session bus, so the
// token goes to credentials.json under the temporary root.
#include "base/json_value.hpp"
#include "support/fake_account.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace tamrow::testing {
namespace {

// Both streams of a run, attached to checks so that a failure shows what the command printed.
std::string both(const proc::RunResult& r) { return "--- stdout\n" + r.out + "--- stderr\n" + r.err; }

// The failure envelope's code and message: the last line on standard error
// (a sign-in writes its waiting message there first).
std::pair<std::string, std::string> failure_of(const proc::RunResult& r) {
  // Trailing newlines go first, or the search for the last line would find an empty one. For
  // "Waiting...\n{...}\n" the remaining newline is the one before the brace.
  std::string last = r.err;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  // With no newline left the whole text is the line, as when a command writes nothing but its
  // envelope.
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  auto v = json::parse(last);
  // Returned in the place of the code, so the caller's comparison fails and shows the raw text
  // instead of throwing.
  if (!v) return {"<not json>", r.err};
  const auto& d = (*v)["diagnostics"][0];
  return {d["code"].get<std::string>(), d["message"].get<std::string>()};
}

// Parses the whole of standard output, so any stray line beside the envelope is a failure. The
// ordered type keeps members as printed, which lets tests compare dump() as text, order included.
json::ordered_json data_of(const proc::RunResult& r) {
  auto v = json::parse(r.out);
  EXPECT_TRUE(v.has_value()) << both(r);
  return v ? (*v)["data"] : json::ordered_json();
}

// One fake service and one harness with its own root, so no credentials or requests carry over
// between cases. The constructor scripts a full set of replies, and tests replace single ones with
// service.on before running a command.
struct Account {
  FakeHttpServer service;
  Harness h;
  Account() {
    script_account_service(service);
    // The extra slashes are deliberate: request targets are checked below to start with exactly
    // one.
    h.set_env("TAMROW_API_URL", service.base_url() + "//");
  }
  std::filesystem::path file() const { return h.root() / "credentials.json"; }
  // Writes the text unchanged, so tests can plant broken or unusual credentials as well as good
  // ones.
  void sign_in_file(const std::string& stored) const { std::ofstream(file()) << stored; }
  // The env pairs apply to this run only and win over what the constructor set, which is how a
  // case points one command at another service address.
  proc::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    return h.run({std::move(args), "", std::nullopt, std::move(env)});
  }
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of requests with this method.
    for (const auto& r : service.requests()) n += r.method == method;
    return n;
  }
};

TEST(Login, HumanSignInStoresTheTokenInTheOwnerOnlyFile) {
  Account a;
  const auto r = a.run({"login", "--format", "human"});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_EQ(r.out,
            "Go to https://example.test/device?code=ABCD-EFGH and enter:  ABCD-EFGH\n"
            "Waiting... (expires in 10 min)\n"
            "\u2713 Signed in as ada@example.test\n"
            "  This machine stays signed in until you run `tamrow logout`.\n"
            "  \u00b7 No OS keychain was reachable, so the token is in " +
                a.file().string() + " (owner-only).\n");
  // The device code is what the command polls with. The user needs only the user code, so it must
  // not be printed here.
  EXPECT_EQ(r.out.find("dev-code-1"), std::string::npos);
  std::ifstream in(a.file());
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  // Compared as exact bytes: compact, with the token ahead of the key id and no newline at the
  // end.
  EXPECT_EQ(stored, R"({"token":"tok-1","key_id":"key-1"})");
  EXPECT_EQ(std::filesystem::status(a.file()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto reqs = a.service.requests();
  // One request for the code and one poll, as the scripted service approves at once.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/auth/device/code");  // one slash, whatever the base ended with
  EXPECT_EQ(reqs[1].target, "/api/auth/device/token");
}

// Signing in on a machine with no data root yet makes it the user's alone,
// whatever the umask.
TEST(Login, ADataRootItMakesIsPrivateWhateverTheUmask) {
  Account a;
  const std::filesystem::path root = a.h.root() / "fresh";
  // The command inherits this mask. With 0 nothing is stripped from the requested modes, so a
  // directory or file created too open would show. The old mask is restored before the first
  // ASSERT, which could leave the test early.
  const mode_t saved = ::umask(0);
  const auto r = a.run({"login", "--format", "json"}, {{"TAMROW_ROOT", root.string()}});
  ::umask(saved);
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_EQ(std::filesystem::status(root).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(root / "credentials.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// In JSON mode the sign-in instructions move to standard error, and data_of fails if any of them
// reach standard output.
TEST(Login, JsonKeepsStandardOutputForTheEnvelope) {
  Account a;
  const auto r = a.run({"login", "--format", "json"});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_EQ(data_of(r).dump(), R"({"status":"signed_in","email":"ada@example.test","credential_store":"file"})");
  EXPECT_NE(r.err.find("Go to https://example.test/device?code=ABCD-EFGH and enter:  ABCD-EFGH\nWaiting..."),
            std::string::npos)
      << both(r);
}

TEST(Login, OpensTheBrowserOnADesktopWithTheAddressAsGiven) {
  Account a;
  FakeBin bin;
  const auto argv_file = a.h.home() / "opener-argv";
  bin.add("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argv_file.string() + "\n");
  a.h.prepend_path(bin.dir());
  // DISPLAY makes the run look like a desktop. The value "0" leaves the browser on, whereas the
  // next test shows that "false" turns it off.
  const auto r = a.run({"login", "--format", "human"}, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "0"}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_TRUE(r.out.starts_with("Opened https://example.test/device?code=ABCD-EFGH in your browser.\n"
                                "Approve the code ABCD-EFGH there. If the page did not open, visit that URL "
                                "yourself.\nWaiting... (expires in 10 min)\n"))
      << both(r);
  std::ifstream in(argv_file);
  std::string argv((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(argv, "https://example.test/device?code=ABCD-EFGH\n");
}

// Whenever the browser is not to be used, the address is printed for the user and the sign-in
// still completes with exit code 0.
TEST(Login, BrowserRulesAndHostileAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // The address with the code filled in, as the service sends it.
    std::optional<std::string> complete;
    // The address as the terminal must show it, which differs from the one sent only where control
    // characters are escaped.
    std::string shown;
  };
  // SSH_CONNECTION counts by being present, even when empty. "--help" would reach the opener as an
  // option and "javascript:" is not a web address, so neither is opened, though both are printed.
  // Escape and carriage return are printed as visible text, so they cannot move the cursor or
  // rewrite the line.
  const Case cases[] = {
      {"--no-browser", {"login", "--no-browser"}, {{"DISPLAY", ":0"}}, "https://example.test/c", "https://example.test/c"},
      {"TAMROW_NO_BROWSER=false", {"login"}, {{"DISPLAY", ":0"}, {"TAMROW_NO_BROWSER", "false"}},
       "https://example.test/c", "https://example.test/c"},
      {"over SSH", {"login"}, {{"DISPLAY", ":0"}, {"SSH_CONNECTION", ""}}, "https://example.test/c",
       "https://example.test/c"},
      {"an option for an address", {"login"}, {{"DISPLAY", ":0"}}, "--help", "--help"},
      {"another scheme", {"login"}, {{"DISPLAY", ":0"}}, "javascript:alert(1)", "javascript:alert(1)"},
      {"terminal escapes", {"login"}, {{"DISPLAY", ":0"}}, "https://example.test/\x1b[2J\r",
       "https://example.test/\\u{1b}[2J\\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    // Replaces the scripted reply with the case's address. The poll interval of 0 keeps the table
    // quick.
    a.service.on("POST", kDeviceCodePath, {device_code_reply(600, 0, c.complete)});
    FakeBin bin;
    const auto argv_file = a.h.home() / "opener-argv";
    bin.add("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argv_file.string() + "\n");
    a.h.prepend_path(bin.dir());
    auto args = c.args;
    args.insert(args.end(), {"--format", "human"});
    const auto r = a.run(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_TRUE(r.out.starts_with("Go to " + c.shown + " and enter:  ABCD-EFGH\n")) << both(r);
    // The opener writes this file when it is started, so its absence is the sign that no browser
    // was tried.
    EXPECT_FALSE(std::filesystem::exists(argv_file));
  }
  {
    SCOPED_TRACE("no opener installed: the address is printed and the sign-in goes on");
    Account a;
    // A directory that does not exist, so no xdg-open can be found although DISPLAY asks for one.
    a.h.set_path("/nonexistent");
    const auto r = a.run({"login", "--format", "human"}, {{"DISPLAY", ":0"}});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_TRUE(r.out.starts_with("Go to https://example.test/device?code=ABCD-EFGH and enter:")) << both(r);
  }
}

TEST(Login, EmitCodeShowsTheCodeAndPollsNothing) {
  {
    Account a;
    // A lifetime of 90 seconds is shown as 2 minutes, not cut down to 1.
    a.service.on("POST", kDeviceCodePath, {device_code_reply(90, 5)});
    const auto r = a.run({"login", "--emit-code", "--format", "human"});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(r.out, "Go to https://example.test/device and enter:  ABCD-EFGH\n(code expires in 2 min)\n");
    // The code request is the only POST. A poll would have made it two.
    EXPECT_EQ(a.count("POST"), 1u);
  }
  {
    Account a;
    // Without a complete address the JSON still has the member, as null, so readers can rely on
    // the key.
    a.service.on("POST", kDeviceCodePath, {device_code_reply(60, 5, std::nullopt)});
    const auto r = a.run({"login", "--emit-code", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    // The device code and interval are part of this output, since the command does no polling and
    // whoever reads it has to. The lifetime stays in seconds here, while the instruction text
    // gives minutes.
    EXPECT_EQ(data_of(r).dump(),
              R"({"device_code":"dev-code-1","user_code":"ABCD-EFGH","verification_uri":"https://example.test/device",)"
              R"("verification_uri_complete":null,"user_instruction":"Open https://example.test/device in a browser, )"
              R"(sign in if asked, and approve the code ABCD-EFGH. It expires in 1 minutes.","expires_in":60,"interval":5})");
    // Unlike a full sign-in in JSON mode, nothing is written to standard error, as there is no
    // waiting to report.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(a.count("POST"), 1u);
    EXPECT_FALSE(std::filesystem::exists(a.file()));
  }
}

// Exit code 40 with E5003 means that the service could not be reached or answered badly, 51 that
// the sign-in itself was denied or expired, and 1 that a reply with status 200 could not be read.
TEST(Login, FailureTable) {
  const std::string body1000(1000, 'b');
  struct Case {
    const char* name;
    // Left empty, this reply or the next keeps its scripted default, so a case can fail at the
    // code request or only at the poll.
    std::optional<FakeResponse> code_reply;
    std::optional<FakeResponse> poll_reply;
    std::string api_url;  // empty: the fake
    std::string code;
    std::string message_start;
    int exit;
  };
  const Case cases[] = {
      {"code request refused", FakeResponse::text(503, body1000), std::nullopt, "", "E5003",
       "device code request failed: 503 Service Unavailable -- " + std::string(200, 'b'), 40},
      {"code request unreadable", FakeResponse::json(200, R"({"user_code":"x"})"), std::nullopt, "", "E0000",
       "failed to parse device code response: missing field `device_code`", 1},
      {"service down", std::nullopt, std::nullopt, "http://127.0.0.1:1", "E5003",
       "device code request failed: connect failed", 40},
      {"plain http elsewhere", std::nullopt, std::nullopt, "http://api.example", "E5003",
       "device code request failed: unsupported scheme: account requests go only over https, or plain http to this "
       "machine",
       40},
      {"empty base", std::nullopt, std::nullopt, "", "E5003", "device code request failed: unsupported scheme", 40},
      {"denied", std::nullopt, poll_error("access_denied"), "", "E8102", "sign-in was denied", 51},
      {"expired", std::nullopt, poll_error("expired_token"), "", "E8101",
       "device code expired before it was approved. Run `tamrow login` again", 51},
      {"unknown error", std::nullopt, FakeResponse::json(400, R"({"error":"x"})"), "", "E5003",
       "device token poll returned an unrecognised error: None", 40},
      {"plain text 500", std::nullopt, FakeResponse::text(500, "oops"), "", "E5003", "unreadable error response: ", 40},
      {"approval unreadable", std::nullopt, FakeResponse::json(200, R"({"token":"tok-1"})"), "", "E0000",
       "failed to parse device token response: missing field `key_id`", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    if (c.code_reply) a.service.on("POST", kDeviceCodePath, {*c.code_reply});
    if (c.poll_reply) a.service.on("POST", kTokenPath, {*c.poll_reply});
    std::vector<std::pair<std::string, std::string>> env;
    // An empty api_url in the table means the fake service, so the case that really wants an empty
    // variable is picked out by its name.
    if (!c.api_url.empty() || std::string(c.name) == "empty base") env.emplace_back("TAMROW_API_URL", c.api_url);
    const auto r = a.run({"login", "--format", "json"}, env);
    EXPECT_EQ(r.exit_code, c.exit) << both(r);
    const auto [code, message] = failure_of(r);
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(message.starts_with(c.message_start)) << message;
    // No failure may leave credentials behind, not even the approval that carried a token but no
    // key id.
    EXPECT_FALSE(std::filesystem::exists(a.file()));
  }
  {
    SCOPED_TRACE("neither keychain nor file takes the token");
    Account a;
    a.h.set_env("TAMROW_NO_KEYCHAIN", "1");
    // A regular file where the data root should be: credentials.json cannot be created beneath it,
    // and with the keychain switched off no store is left for the token.
    const auto root_as_file = a.h.home() / "not-a-dir";
    std::ofstream(root_as_file) << "x";
    const auto r = a.run({"login", "--format", "human"}, {{"TAMROW_ROOT", root_as_file.string()}});
    EXPECT_EQ(r.exit_code, 1) << both(r);
    EXPECT_TRUE(r.err.starts_with("Error: failed to store the device-login token: Keychain store failed: the OS "
                                  "keychain refused the token (TAMROW_NO_KEYCHAIN is set), and the fallback "
                                  "credentials file could not be written either ("))
        << both(r);
  }
}

TEST(Logout, RevokesThenForgetsWhateverTheServiceSays) {
  struct Case {
    int status;
    int exit;
    std::string message;  // empty on success
  };
  // 401 and 404 count as revoked, just like 204. A redirect is not followed: 302 is a refusal like
  // 500, and the request count below stays at one.
  const Case cases[] = {
      {204, 0, ""},
      {401, 0, ""},
      {404, 0, ""},
      {500, 40, "server refused to revoke the token: HTTP 500 Internal Server Error"},
      {302, 40, "server refused to revoke the token: HTTP 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Account a;
    a.service.on_prefix("DELETE", kApiKeysPrefix, {FakeResponse::text(c.status, "")});
    a.sign_in_file(R"({"token":"tok-1","key_id":"key-1"})");
    const auto r = a.run({"logout", "--format", "json"});
    EXPECT_EQ(r.exit_code, c.exit) << both(r);
    // Checked for every status: the local token goes even when the service would not revoke it,
    // and the exit code alone carries that news.
    EXPECT_FALSE(std::filesystem::exists(a.file()));
    if (c.message.empty()) {
      EXPECT_EQ(data_of(r).dump(), R"({"revoked":true,"already_signed_out":false})");
    } else {
      EXPECT_EQ(failure_of(r), std::make_pair(std::string("E5003"), c.message));
    }
    const auto reqs = a.service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The key id travels in the path and the token only in the header.
    EXPECT_EQ(reqs[0].target, "/api/auth/api-keys/key-1");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST(Logout, HumanTwiceTheSecondSendsNothing) {
  Account a;
  // The credentials may also be stored as a two-element array, token first and key id second.
  a.sign_in_file(R"(["tok-1","key-1"])");
  const auto first = a.run({"logout", "--format", "human"});
  EXPECT_EQ(first.exit_code, 0) << both(first);
  EXPECT_EQ(first.out, "\u2713 Signed out.\n");
  const auto second = a.run({"logout", "--format", "human"});
  EXPECT_EQ(second.exit_code, 0) << both(second);
  EXPECT_EQ(second.out, "\u00b7 Not signed in.\n");
  // Still one request after two runs. With no credentials left, the second run has nothing to
  // revoke, and it succeeds all the same.
  EXPECT_EQ(a.service.request_count(), 1u);
  const auto json = a.run({"logout", "--format", "json"});
  EXPECT_EQ(data_of(json).dump(), R"({"revoked":false,"already_signed_out":true})");
}

TEST(Logout, ServiceDownStillForgetsTheTokenAndExits40) {
  Account a;
  a.sign_in_file(R"({"token":"tok-1","key_id":"key-1"})");
  // Port 1 on this machine, where the connection fails. The trailing slash shows that the base is
  // still joined correctly.
  const auto r = a.run({"logout", "--format", "json"}, {{"TAMROW_API_URL", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.exit_code, 40) << both(r);
  const auto [code, message] = failure_of(r);
  EXPECT_EQ(code, "E5003");
  EXPECT_TRUE(message.starts_with("could not reach the server to revoke the token (connect failed"));
  EXPECT_TRUE(message.ends_with("); it was removed locally")) << message;
  // The message quotes the connection error, which must not bring the token along.
  EXPECT_EQ(message.find("tok-1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(a.file()));
}

TEST(Logout, KeyIdsStayInTheirSegment) {
  struct Case {
    const char* stored;
    std::optional<std::string> target;  // none: nothing is sent
  };
  // The id fills exactly one path segment: slashes and question marks are escaped, and a bare ".."
  // has its dots escaped too, so none can change which address is called. An empty id would leave
  // the bare prefix as the target, so nothing is sent and the exit code is 40, though the file is
  // still removed.
  const Case cases[] = {
      {R"({"token":"t","key_id":"../admin/x"})", "/api/auth/api-keys/..%2Fadmin%2Fx"},
      {R"({"token":"t","key_id":"a?b"})", "/api/auth/api-keys/a%3Fb"},
      {R"({"token":"t","key_id":".."})", "/api/auth/api-keys/%2E%2E"},
      {R"({"token":"t","key_id":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Account a;
    a.sign_in_file(c.stored);
    const auto r = a.run({"logout", "--format", "json"});
    EXPECT_FALSE(std::filesystem::exists(a.file()));
    if (c.target) {
      EXPECT_EQ(r.exit_code, 0) << both(r);
      ASSERT_EQ(a.service.request_count(), 1u);
      EXPECT_EQ(a.service.requests()[0].target, *c.target);
    } else {
      EXPECT_EQ(r.exit_code, 40) << both(r);
      EXPECT_EQ(a.service.request_count(), 0u);
    }
  }
}

TEST(Logout, UnreadableCredentialIsLeftAlone) {
  Account a;
  // Cut off after the comma, so it does not parse, yet it holds a recognisable token to search for
  // in the error text.
  a.sign_in_file(R"({"token":"tok-secret-7",)");
  const auto r = a.run({"logout", "--format", "human"});
  EXPECT_EQ(r.exit_code, 1) << both(r);
  EXPECT_TRUE(r.err.starts_with("Error: keychain read failed: Keychain load failed: malformed device token in " +
                                a.file().string() + ": "))
      << both(r);
  EXPECT_EQ(r.err.find("tok-secret"), std::string::npos);
  // The opposite of the other failures: a credential that cannot be read is neither deleted nor
  // used for a request, and the error names the file so that the user can look at it.
  EXPECT_TRUE(std::filesystem::exists(a.file()));
  EXPECT_EQ(a.service.request_count(), 0u);
}

TEST(Whoami, ReportsTheAccountAndTheCredentialSource) {
  {
    Account a;
    a.sign_in_file(R"({"token":"tok-1","key_id":"key-1"})");
    // Both credentials are present and the stored sign-in wins over TAMROW_API_KEY, as the header
    // below confirms.
    const auto r = a.run({"whoami", "--format", "json"}, {{"TAMROW_API_KEY", "env-key"}});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(data_of(r).dump(), R"({"email":"ada@example.test","credential_source":"device-login"})");
    EXPECT_EQ(a.service.requests()[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(a.service.requests()[0].target, "/api/auth/me");
  }
  {
    Account a;
    // With nothing stored the environment key is used. The escape character in the address must
    // come out as visible text, since the service's reply is printed to a terminal.
    a.service.on("GET", kMePath, {me_reply("ev\x1b]0;il@example.test")});
    const auto r = a.run({"whoami", "--format", "human"}, {{"TAMROW_API_KEY", "env-key"}});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(r.out, "Signed in as ev\\u{1b}]0;il@example.test\n  Credential : environment\n");
    EXPECT_EQ(a.service.requests()[0].header("Authorization"), "Bearer env-key");
  }
}

// Here E0000 with exit code 1 covers an unreachable service and odd statuses too, where login and
// logout report E5003 and 40. Only a missing or rejected credential gives 51.
TEST(Whoami, FailureTable) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> reply;
    bool stored;
    std::string api_url;
    std::string code;
    std::string message;  // a prefix when it ends in "…"
    int exit;
  };
  // Five times what is quoted. The message is compared in full, so the body must be cut at exactly
  // 200 characters.
  const std::string body1000(1000, 'w');
  const Case cases[] = {
      {"not signed in", std::nullopt, false, "", "E8103", "not signed in. Run `tamrow login`, or set TAMROW_API_KEY",
       51},
      {"401 stored", FakeResponse::text(401, "no"), true, "", "E8103",
       "the stored credential (device-login) was rejected. Run `tamrow login` again", 51},
      {"401 environment", FakeResponse::text(401, "no"), false, "", "E8103",
       "the stored credential (environment) was rejected. Run `tamrow login` again", 51},
      {"403", FakeResponse::text(403, "not for you"), true, "", "E0000", "server returned 403 Forbidden -- not for you",
       1},
      {"long body", FakeResponse::text(500, body1000), true, "", "E0000",
       "server returned 500 Internal Server Error -- " + std::string(200, 'w'), 1},
      {"no email", FakeResponse::json(200, R"({"user":{"name":"x"}})"), true, "", "E0000",
       "failed to parse the server response: missing field `email`…", 1},
      {"no user", FakeResponse::json(200, R"({"email":"x"})"), true, "", "E0000",
       "failed to parse the server response: missing field `user`…", 1},
      {"unreachable", std::nullopt, true, "http://127.0.0.1:1", "E0000",
       "could not reach the Tamrow API: connect failed…", 1},
      {"plain http elsewhere", std::nullopt, true, "http://10.0.0.1", "E0000",
       "could not reach the Tamrow API: unsupported scheme: account requests go only over https…", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Account a;
    if (c.reply) a.service.on("GET", kMePath, {*c.reply});
    std::vector<std::pair<std::string, std::string>> env;
    // Either the file or the environment supplies the credential, never both, so the source named
    // in the 401 messages is certain. Only the "not signed in" case gets neither.
    if (c.stored)
      a.sign_in_file(R"({"token":"tok-1","key_id":"key-1"})");
    else if (c.code != "E8103" || std::string(c.name) != "not signed in")
      env.emplace_back("TAMROW_API_KEY", "env-key");
    if (!c.api_url.empty()) env.emplace_back("TAMROW_API_URL", c.api_url);
    // Set but empty, which must count as no key at all.
    if (std::string(c.name) == "not signed in") env.emplace_back("TAMROW_API_KEY", "");
    const auto r = a.run({"whoami", "--format", "json"}, env);
    EXPECT_EQ(r.exit_code, c.exit) << both(r);
    const auto [code, message] = failure_of(r);
    EXPECT_EQ(code, c.code);
    // The marker takes three bytes in UTF-8, hence the 3 removed before the prefix is compared.
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find("tok-1"), std::string::npos);
    if (std::string(c.name) == "not signed in") {
      // Without a credential the command must stop before contacting the service.
      EXPECT_EQ(a.service.request_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace tamrow::testing
