// `tamrow feedback` and `tamrow fleet` as a user runs them, against the fake
// account service on 127.0.0.1.
#include "base/json_value.hpp"
#include "support/fake_account.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::testing {
namespace {

// Pins the exact output, exit status and HTTP requests of the account commands. A test builds a
// Service, which scripts default replies on a local server and points the program's environment at
// it, then signs in or replaces a reply where the case needs that. Both must happen before run
// starts the program, which is a separate process. Afterwards the test compares the captured text
// with literals and reads the requests back from the server. The server keeps requests for the
// life of its Service, so the failure tables build a fresh one for each case.
std::string both(const proc::RunResult& r) { return "--- stdout\n" + r.out + "--- stderr\n" + r.err; }

struct Service {
  FakeHttpServer service;
  Harness h;
  Service() {
    script_account_service(service);
    // The two extra slashes test the joining of base and path: the targets expected below are
    // "/api/feedback" and the like, so the program has to drop the slashes.
    h.set_env("TAMROW_API_URL", service.base_url() + "//");
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // later run reads it. tok-1 is the bearer token the tests then look for.
  void sign_in() const { std::ofstream(h.root() / "credentials.json") << R"({"token":"tok-1","key_id":"key-1"})"; }
  // The variables in env apply to one run and win over those set on the harness: a fleet failure
  // case replaces TAMROW_API_URL this way.
  proc::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) const {
    return h.run({std::move(args), "", std::nullopt, std::move(env)});
  }
};

const std::vector<std::string> kReport = {"feedback", "--kind", "bug", "--title", "t", "--body", "b"};

// Takes the first list by value, so the shared kReport stays as it is while options are added at
// the end.
std::vector<std::string> with(std::vector<std::string> a, std::vector<std::string> more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(Feedback, FilesTheReportWithItsContext) {
  Service s;
  s.sign_in();
  const auto context = s.h.home() / "report.json";
  // The file sets "os", which the program also fills in, and "extra", which it does not know. In
  // the body expected below the file's "other" wins, "extra" is kept, and the program still adds
  // arch and tamrow_version.
  std::ofstream(context) << R"({"os":"other","extra":[1,2]})";
  const auto human = s.run(with(kReport, {"--context-file", context.string(), "--format", "human"}));
  ASSERT_EQ(human.exit_code, 0) << both(human);
  EXPECT_EQ(human.out,
            "\u2713 Feedback submitted.\n  ID     : fb-1\n  Status : open\n  Issue  : https://example.test/issues/7\n");
  const auto reqs = s.service.requests();
  // A fatal check, because indexing an empty list below would be undefined.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/feedback");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The whole body is compared, so key order counts (alphabetical at both levels), as does the
  // absence of dedup_key when the option is not given. The literal holds the architecture and the
  // program version, so a version change must be made here too.
  EXPECT_EQ(reqs[0].body,
            R"({"body":"b","context":{"arch":"x86_64","extra":[1,2],"os":"other","tamrow_version":"0.3.7"},)"
            R"("kind":"bug","title":"t"})");

  // Replaces the default reply for the second run. The missing issue address must come out as a
  // null github_url, not as a dropped field.
  s.service.on("POST", kFeedbackPath, {feedback_reply("fb-2", "duplicate", std::nullopt)});
  // An empty key differs from no key: it is still sent, as the last check of this test shows.
  const auto json = s.run(with(kReport, {"--dedup-key", "", "--format", "json"}));
  ASSERT_EQ(json.exit_code, 0) << both(json);
  auto v = json::parse(json.out);
  ASSERT_TRUE(v.has_value()) << json.out;
  EXPECT_EQ((*v)["data"].dump(), R"({"id":"fb-2","status":"duplicate","github_url":null})");
  EXPECT_NE(s.service.requests().back().body.find(R"("dedup_key":"",)"), std::string::npos);
}

// Each row gives the text expected after "Error: " on standard error. A row without a reply must
// fail before anything is sent, and a message ending in an ellipsis is compared only up to it.
TEST(Feedback, FailureTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool signed_in;
    std::optional<FakeResponse> reply;
    std::string message;
  };
  const std::string not_signed_in =
      "Not signed in.\nRun:\n\n    tamrow login\n\nOr set an API key from https://tamrow.dev:\n\n    export "
      "TAMROW_API_KEY=<your-key>\n";
  const Case cases[] = {
      {"not signed in comes before the kind", {"feedback", "--kind", "Bug", "--title", "t", "--body", "b"}, false,
       std::nullopt, not_signed_in},
      {"kinds are case-sensitive", {"feedback", "--kind", "Bug", "--title", "t", "--body", "b"}, true, std::nullopt,
       "Invalid kind \"Bug\". Must be one of: bug, issue, feature, suggestion"},
      {"a quote and a control character", {"feedback", "--kind", "b\"u\x1bg", "--title", "t", "--body", "b"}, true,
       std::nullopt, "Invalid kind \"b\\\"u\\u{1b}g\". Must be one of: bug, issue, feature, suggestion"},
      {"401", kReport, true, FakeResponse::text(401, "no"),
       "Unauthorised (401): check that TAMROW_API_KEY is correct.\nManage your API keys at "
       "https://tamrow.dev/settings/api-keys"},
      {"502", kReport, true, FakeResponse::text(502, "upstream \x1b[31mdown"),
       "Server returned 502 Bad Gateway -- upstream \\u{1b}[31mdown"},
      {"no status", kReport, true, FakeResponse::json(201, R"({"id":"x"})"), "failed to parse server response: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    if (c.signed_in) s.sign_in();
    if (c.reply) s.service.on("POST", kFeedbackPath, {*c.reply});
    // An empty TAMROW_API_KEY must count as no key, or the first row would not end in "Not signed
    // in".
    const auto r = s.run(with(c.args, {"--format", "human"}), {{"TAMROW_API_KEY", ""}});
    EXPECT_EQ(r.exit_code, 1) << both(r);
    if (c.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3. Removing one byte would leave half a
      // character that matches nothing.
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message.substr(0, c.message.size() - 3))) << both(r);
    } else {
      EXPECT_EQ(r.err, "Error: " + c.message + "\n") << both(r);
    }
    if (!c.reply) {
      EXPECT_EQ(s.service.request_count(), 0u);
    }
  }
}

// A small fleet whose ages do not depend on when the test runs.
std::string fleet_reply() {
  // The gaps are deliberate: m1 has no os and m2 no hostname, so the table must print "?" for the
  // one and fall back to the machine id for the other. With no last-seen time in either, the
  // column reads "never".
  return R"({"total":2,"by_version":{"0.3.7":1,"0.10.1":1},"stale":0,"by_update_status":{"failure":0},)"
         R"("machines":[{"machine_id":"m1","account_id":"a1","hostname":"alpha","version":"0.3.7"},)"
         R"({"machine_id":"m2","account_id":"a1","version":"0.10.1","os":"linux"}]})";
}

TEST(Fleet, SummaryAndTimelineInEveryFormat) {
  Service s;
  s.service.on("GET", kFleetPath, {FakeResponse::json(200, fleet_reply())});
  s.service.on_regex("GET", kEventsPathPattern,
                     {FakeResponse::json(200, R"({"machine_id":"m1","events":[]})")});
  // Compared byte for byte, including the spaces that pad each row before its empty last column.
  const std::string summary =
      "Fleet update telemetry\n  Total machines : 2\n  Versions       : 0.10.1 x1, 0.3.7 x1\n  Stale          : 0\n"
      "  Failed updates : 0\n\n"
      "account      machine              version    os/arch         last-seen    mode     stale  last-update\n" +
      std::string(112, '-') +
      "\n"
      "a1           alpha                0.3.7      ?               never        ?        no    \n"
      "a1           m2                   0.10.1     linux           never        ?        no    \n";
  // Both views print the same text whichever format is asked for, so one literal serves all three
  // rounds.
  for (const char* format : {"human", "json", "ndjson"}) {
    SCOPED_TRACE(format);
    const auto r = s.run({"fleet", "--format", format}, {{"TAMROW_ADMIN_KEY", "admin-1"}});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(r.out, summary);
    const auto t = s.run({"fleet", "m1", "--account-id", "a1", "--format", format}, {{"TAMROW_ADMIN_KEY", "admin-1"}});
    ASSERT_EQ(t.exit_code, 0) << both(t);
    EXPECT_EQ(t.out, "Event timeline for m1\n  (no events recorded)\n");
  }
  const auto reqs = s.service.requests();
  // Three formats with two runs each make six requests, the summary at even indexes and the
  // timeline at odd ones.
  ASSERT_EQ(reqs.size(), 6u);
  // Neither option was passed, so 86400 here and the limit of 100 below are the program's
  // defaults.
  EXPECT_EQ(reqs[0].target, "/api/admin/fleet?stale_secs=86400");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer admin-1");
  EXPECT_EQ(reqs[1].target, "/api/admin/machines/m1/events?account_id=a1&limit=100");
}

TEST(Fleet, IdentifiersStayInTheirPlace) {
  struct Case {
    std::string machine;
    std::string account;
    std::string target;
  };
  // Each row holds a character that would change the path or the query if sent raw. Unescaped, the
  // account "a&limit=1" would add a second limit parameter. Dots are escaped only when they are
  // the whole segment: ".." becomes %2E%2E, while "../x" needs just its slash escaped. Blanks
  // around an account id are trimmed.
  const Case cases[] = {
      {"../x", "a1", "/api/admin/machines/..%2Fx/events?account_id=a1&limit=7"},
      {"a/b", "a&limit=1", "/api/admin/machines/a%2Fb/events?account_id=a%26limit%3D1&limit=7"},
      {"#", "  a1  ", "/api/admin/machines/%23/events?account_id=a1&limit=7"},
      {"m 1", "\u00e9", "/api/admin/machines/m%201/events?account_id=%C3%A9&limit=7"},
      {"..", "a?b", "/api/admin/machines/%2E%2E/events?account_id=a%3Fb&limit=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine);
    Service s;
    s.service.on_regex("GET", kEventsPathPattern, {FakeResponse::json(200, R"({"machine_id":"x","events":[]})")});
    // --stale-secs is accepted beside a machine id but leaves no trace in the timeline's target.
    const auto r = s.run({"fleet", c.machine, "--account-id", c.account, "--limit", "7", "--stale-secs", "5"},
                         {{"TAMROW_ADMIN_KEY", "admin-1"}});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    ASSERT_EQ(s.service.request_count(), 1u);
    EXPECT_EQ(s.service.requests()[0].target, c.target);
  }
}

TEST(Fleet, FailureTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<FakeResponse> reply;
    std::string message;
    bool sends;
  };
  const std::vector<std::pair<std::string, std::string>> admin = {{"TAMROW_ADMIN_KEY", "admin-1"}};
  // A blank account id is treated like a missing one. For 401 and 403 the server's body is
  // withheld, while other statuses quote it, cut to 200 characters: the row with 1000 sends five
  // times that.
  const Case cases[] = {
      {"no credential", {"fleet"}, {{"TAMROW_ADMIN_KEY", ""}, {"TAMROW_API_KEY", ""}}, std::nullopt,
       "no admin credential: run `tamrow login` with an operator account, or set TAMROW_ADMIN_KEY", false},
      {"no account id", {"fleet", "m1"}, admin, std::nullopt,
       "--account-id is required with a machine_id (machine ids are only unique within an account; read it from the "
       "fleet summary)",
       false},
      {"blank account id", {"fleet", "m1", "--account-id", "  "}, admin, std::nullopt,
       "--account-id is required with a machine_id (machine ids are only unique within an account; read it from the "
       "fleet summary)",
       false},
      {"401", {"fleet"}, admin, FakeResponse::text(401, "x"), "admin access required -- check your key (TAMROW_ADMIN_KEY)",
       true},
      {"403", {"fleet"}, admin, FakeResponse::text(403, "x"), "admin access required -- check your key (TAMROW_ADMIN_KEY)",
       true},
      {"404", {"fleet"}, admin, FakeResponse::text(404, "no such machine"),
       "server returned 404 Not Found -- no such machine", true},
      {"long body", {"fleet"}, admin, FakeResponse::text(500, std::string(1000, 'x')),
       "server returned 500 Internal Server Error -- " + std::string(200, 'x'), true},
      {"html", {"fleet"}, admin, FakeResponse::text(200, "<html>oops</html>", "text/html"),
       "failed to parse response: error decoding response body", true},
      {"elsewhere over http", {"fleet"}, {{"TAMROW_ADMIN_KEY", "admin-1"}, {"TAMROW_API_URL", "http://fleet.example"}},
       std::nullopt, "request failed: unsupported scheme: account requests go only over https…", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    if (c.reply) s.service.on("GET", kFleetPath, {*c.reply});
    auto args = c.args;
    args.insert(args.end(), {"--format", "human"});
    const auto r = s.run(args, c.env);
    EXPECT_EQ(r.exit_code, 1) << both(r);
    // A failed run leaves standard output empty, so a script reading it never takes an error for
    // data.
    EXPECT_EQ(r.out, "");
    if (c.message.ends_with("…")) {
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message.substr(0, c.message.size() - 3))) << both(r);
    } else {
      EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    }
    EXPECT_EQ(s.service.request_count(), c.sends ? 1u : 0u);
    // The admin key must not leak into an error message.
    EXPECT_EQ(r.err.find("admin-1"), std::string::npos);
  }
  {
    SCOPED_TRACE("the stored device token when there is no admin key");
    Service s;
    s.sign_in();
    s.service.on("GET", kFleetPath, {FakeResponse::json(200, fleet_reply())});
    // With the admin key empty, the token from the credentials file is sent instead.
    const auto r = s.run({"fleet"}, {{"TAMROW_ADMIN_KEY", ""}});
    EXPECT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(s.service.requests()[0].header("Authorization"), "Bearer tok-1");
  }
}

}  // namespace
}  // namespace tamrow::testing
