#include "credentials/account.hpp"

#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tamrow::credentials {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

TEST(AccountBase, ResolvedFromTheSettingWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> setting;
    std::string base;
    std::string me;
  };
  const Case cases[] = {
      {std::nullopt, std::string(kDefaultApiBaseUrl), std::string(kDefaultApiBaseUrl) + "/api/auth/me"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/auth/me"},
      {"https://acct.example/v1/", "https://acct.example/v1", "https://acct.example/v1/api/auth/me"},
      {"", "", "/api/auth/me"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "TAMROW_API_URL") return c.setting;
      return std::nullopt;
    };
    EXPECT_EQ(resolve_api_base_url(env), c.base);
    EXPECT_EQ(account_url(resolve_api_base_url(env), "/api/auth/me"), c.me);
  }
}

TEST(AccountBase, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example", true},      {"HTTPS://api.example:8443/x", true}, {"http://127.0.0.1:9", true},
      {"http://127.3.2.1", true},         {"http://[::1]:80", true},           {"http://localhost:1234/api", true},
      {"http://api.example", false},      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.example", false}, {"ftp://127.0.0.1", false},         {"", false},
      {"127.0.0.1:8080", false},          {"https://", false},                 {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto ok = check_account_base(c.base);
    EXPECT_EQ(ok.has_value(), c.allowed) << c.base;
    if (!ok) {
      EXPECT_EQ(ok.error().kind, http::HttpErrorKind::UnsupportedScheme);
      EXPECT_NE(ok.error().message().find("only over https, or plain http to this machine"), std::string::npos);
    }
  }
}

TEST(AccountClient, RequestsCarryTheAgentTheBearerAndFollowNoRedirect) {
  FakeHttpServer server;
  server.on("GET", "/api/auth/me", {FakeResponse::redirect("http://127.0.0.1:1/steal")});
  AccountClient client(server.base_url() + "//");
  auto reply = client.send(client.bearer_request(http::Method::Get, "/api/auth/me", "tok-1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(reply->status, 302);  // handed back, not followed
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/auth/me");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tamrow/0.3.7 (+https://tamrow.dev)");
}

TEST(AccountClient, ARefusedBaseSendsNothing) {
  AccountClient client("http://api.example");
  auto reply = client.send(client.bearer_request(http::Method::Get, "/api/auth/me", "tok-1"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, http::HttpErrorKind::UnsupportedScheme);
  EXPECT_EQ(reply.error().message().find("tok-1"), std::string::npos);
}

TEST(AccountClient, RepliesAreCappedAndSilenceEnds) {
  FakeHttpServer server;
  server.on("GET", "/big", {FakeResponse::text(200, std::string(kMaxAccountReplyBytes + 1, 'x'))});
  server.on("GET", "/silent", {FakeResponse::text(200, "late").with_delay(std::chrono::seconds(30))});
  AccountClient client(server.base_url());
  auto big = client.send(client.request(http::Method::Get, "/big"));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, http::HttpErrorKind::BodyTooLarge);

  client.set_timeout(std::chrono::milliseconds(200));
  auto silent = client.send(client.request(http::Method::Get, "/silent"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind, http::HttpErrorKind::Timeout);
}

TEST(AccountPathSegment, StaysInsideItsSegment) {
  struct Case {
    const char* id;
    const char* segment;
  };
  const Case cases[] = {
      {"key-1", "key-1"},         {"../admin/x", "..%2Fadmin%2Fx"}, {"a?b", "a%3Fb"}, {"..", "%2E%2E"},
      {".", "%2E"},               {"a b#c", "a%20b%23c"},           {"a&limit=1", "a%26limit%3D1"},
      {"é", "%C3%A9"},            {"a/b", "a%2Fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_path_segment(c.id), c.segment) << c.id;

  // What the service receives is one segment under the key collection.
  FakeHttpServer server;
  server.on_prefix("DELETE", "/api/auth/api-keys/", {FakeResponse::text(204, "")});
  AccountClient client(server.base_url());
  for (const char* id : {"../admin/x", "a?b", ".."}) {
    auto r = client.send(
        client.bearer_request(http::Method::Delete, "/api/auth/api-keys/" + account_path_segment(id), "t"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 204) << id;
  }
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/auth/api-keys/..%2Fadmin%2Fx");
  EXPECT_EQ(reqs[1].target, "/api/auth/api-keys/a%3Fb");
  EXPECT_EQ(reqs[1].query, "");
  EXPECT_EQ(reqs[2].target, "/api/auth/api-keys/%2E%2E");
}

TEST(QuotedBody, FirstTwoHundredCharactersEscaped) {
  EXPECT_EQ(quoted_body(std::string(1000, 'a')), std::string(200, 'a'));
  // Two-byte characters: 200 of them, never half of one.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(quoted_body(accents), accents.substr(0, 400));
  EXPECT_EQ(quoted_body("bad\x1b[2Jgateway\r\nx"), "bad\\u{1b}[2Jgateway\\r\\nx");
  EXPECT_EQ(quoted_body(""), "");
}

}  // namespace
}  // namespace tamrow::credentials
