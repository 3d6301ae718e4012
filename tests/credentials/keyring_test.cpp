// The credential store against real peers, through the built `tamrow`: a
// gnome-keyring on a private session bus (with secret-tool as the oracle,
// both ways), no session bus at all, and a Secret Service that never
// answers. Each bus is started by dbus-run-session for one script and ends
// with it.

#include "support/fake_account.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tamrow::testing {
namespace {

// The daemon that --unlock starts owns the Secret Service name a moment
// after the command returns; a client that asked before would have the bus
// start a second daemon, whose collection is locked. So the script waits
// for the name first.
const char* kKeyringStart =
    "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
    "gdbus wait --session --timeout 30 org.freedesktop.secrets || { echo 'no keyring on the bus'; exit 3; }\n";

// Runs `script` with sh under a private session bus; $TAMROW is the program.
proc::RunResult run_in_session(const Harness& h, const std::string& script) {
  HarnessRun r;
  r.args = {"--", "sh", "-c", "set -u\n" + script, "sh"};
  r.env = {{"TAMROW", Harness::tamrow_binary().string()}};
  return h.run_program("/usr/bin/dbus-run-session", r);
}

std::string lines(const proc::RunResult& r) { return "--- stdout\n" + r.out + "--- stderr\n" + r.err; }

TEST(Keyring, LoginStoresWhereSecretToolFindsItAndLogoutRemovesIt) {
  FakeHttpServer service;
  script_account_service(service);
  Harness h;
  h.set_env("TAMROW_API_URL", service.base_url());
  const auto r = run_in_session(h, std::string(kKeyringStart) + R"(
"$TAMROW" login --no-browser --format json 2>/dev/null; echo "login=$?"
secret-tool lookup service dev.tamrow.device-token account default; echo; echo "lookup=$?"
"$TAMROW" whoami --format json; echo "whoami=$?"
"$TAMROW" logout --format json; echo "logout=$?"
secret-tool lookup service dev.tamrow.device-token account default; echo "lookup-after=$?"
"$TAMROW" logout --format json; echo "logout-again=$?"
)");
  ASSERT_EQ(r.exit_code, 0) << lines(r);
  EXPECT_NE(r.out.find(R"("data":{"status":"signed_in","email":"ada@example.test","credential_store":"keychain"})"),
            std::string::npos)
      << lines(r);
  EXPECT_NE(r.out.find("login=0"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("{\"token\":\"tok-1\",\"key_id\":\"key-1\"}\nlookup=0"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find(R"("data":{"email":"ada@example.test","credential_source":"device-login"})"),
            std::string::npos)
      << lines(r);
  EXPECT_NE(r.out.find(R"("data":{"revoked":true,"already_signed_out":false})"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("lookup-after=1"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find(R"("data":{"revoked":false,"already_signed_out":true})"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("logout-again=0"), std::string::npos) << lines(r);
  // The keychain took the token: no file was written.
  EXPECT_FALSE(std::filesystem::exists(h.root() / "credentials.json"));

  const auto reqs = service.requests();
  int revocations = 0;
  for (const auto& q : reqs) {
    if (q.method == "GET") {
      EXPECT_EQ(q.header("Authorization"), "Bearer tok-1");
    }
    if (q.method == "DELETE") {
      ++revocations;
      EXPECT_EQ(q.target, "/api/auth/api-keys/key-1");
      EXPECT_EQ(q.header("Authorization"), "Bearer tok-1");
    }
  }
  EXPECT_EQ(revocations, 1);  // the second logout sent nothing
}

TEST(Keyring, WhatSecretToolStoresIsWhatWhoamiAndLogoutUse) {
  FakeHttpServer service;
  script_account_service(service);
  Harness h;
  h.set_env("TAMROW_API_URL", service.base_url());
  const auto r = run_in_session(h, std::string(kKeyringStart) + R"(
printf '%s' '{"key_id":"key-st","token":"tok-from-secret-tool"}' | secret-tool store --label=other service dev.tamrow.device-token account default; echo "store=$?"
"$TAMROW" whoami --format human; echo "whoami=$?"
"$TAMROW" logout --format human; echo "logout=$?"
secret-tool lookup service dev.tamrow.device-token account default; echo "lookup-after=$?"
)");
  ASSERT_EQ(r.exit_code, 0) << lines(r);
  EXPECT_NE(r.out.find("store=0"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("Signed in as ada@example.test\n  Credential : device-login\nwhoami=0"), std::string::npos)
      << lines(r);
  EXPECT_NE(r.out.find("\u2713 Signed out.\nlogout=0"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("lookup-after=1"), std::string::npos) << lines(r);
  const auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 2u) << lines(r);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-from-secret-tool");
  EXPECT_EQ(reqs[1].target, "/api/auth/api-keys/key-st");
}

TEST(Keyring, NoSessionBusPutsTheTokenInAnOwnerOnlyFile) {
  FakeHttpServer service;
  script_account_service(service);
  Harness h;  // its environment names no bus, and none is at the default place
  h.set_env("TAMROW_API_URL", service.base_url());
  const auto login = h.run({{"login", "--no-browser", "--format", "human"}});
  ASSERT_EQ(login.exit_code, 0) << lines(login);
  const auto file = h.root() / "credentials.json";
  EXPECT_NE(login.out.find("No OS keychain was reachable, so the token is in " + file.string() + " (owner-only)."),
            std::string::npos)
      << lines(login);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto who = h.run({{"whoami", "--format", "json"}});
  EXPECT_EQ(who.exit_code, 0) << lines(who);
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer tok-1");
}

TEST(Keyring, ASecretServiceThatNeverAnswersFallsBackToTheFile) {
  FakeHttpServer service;
  script_account_service(service);
  Harness h;
  h.set_env("TAMROW_API_URL", service.base_url());
  h.set_env("TAMROW_KEYCHAIN_TIMEOUT_MS", "300");
  h.set_env("SILENT_SERVICE", TAMROW_SILENT_SECRET_SERVICE);
  const auto r = run_in_session(h, R"(
/usr/bin/python3 -m dbusmock --template "$SILENT_SERVICE" >/dev/null 2>&1 &
mock=$!
if ! gdbus wait --session --timeout 30 org.freedesktop.secrets; then echo "no mock"; kill $mock; exit 3; fi
"$TAMROW" login --no-browser --format human; echo "login=$?"
"$TAMROW" whoami --format json; echo "whoami=$?"
kill $mock
)");
  ASSERT_EQ(r.exit_code, 0) << lines(r);
  EXPECT_NE(r.out.find("No OS keychain was reachable"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("login=0"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find(R"("credential_source":"device-login")"), std::string::npos) << lines(r);
  EXPECT_NE(r.out.find("whoami=0"), std::string::npos) << lines(r);
  EXPECT_TRUE(std::filesystem::exists(h.root() / "credentials.json"));
}

}  // namespace
}  // namespace tamrow::testing
