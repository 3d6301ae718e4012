// The Zotero client's refusal to send its key in clear, and the two reply
// checks shared by the pull and the push.

#include "cite/zotero/zotero_client.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tamrow::cite::zotero {
namespace {

TEST(ZoteroClient, SendsTheKeyOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* base;
    bool accepted;
    // The base as the client keeps it: every trailing slash is cut, so paths beginning with a
    // slash can be appended directly, while the letter case of the scheme stays as given.
    const char* stored;
  };
  const Case cases[] = {
      {"https://api.zotero.org", true, "https://api.zotero.org"},
      {"https://api.zotero.org///", true, "https://api.zotero.org"},
      {"HTTPS://api.zotero.org", true, "HTTPS://api.zotero.org"},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080"},
      {"http://localhost:9", true, "http://localhost:9"},
      {"http://[::1]:9", true, "http://[::1]:9"},
      {"http://api.zotero.org", false, ""},
      {"http://127.0.0.1.evil.example", false, ""},
      {"http://user@example.org", false, ""},
      {"http://127.0.0.1@evil.example", false, ""},
      {"file:///etc/passwd", false, ""},
      {"api.zotero.org", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = new_zotero_client(c.base, "u1", "secret");
    // This must be an ASSERT, because the branches below read either the client or the error, and
    // only one of them exists.
    ASSERT_EQ(client.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(client->base_url, c.stored);
    } else {
      EXPECT_EQ(client.error().kind(), CiteErrorKind::Http);
      // The error text can end up in logs or on screen, so the key passed in must not be quoted in
      // it.
      EXPECT_EQ(client.error().message().find("secret"), std::string::npos);
    }
  }
}

// One leading plus is allowed, then digits to the end with no blanks around them. The largest
// 64-bit value is read, and one more gives nullopt instead of wrapping round to 0. The date form
// of Retry-After also gives nullopt, which leaves the caller to choose a default.
TEST(ZoteroHeaderNumber, ReadsOnlyPlainDecimals) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {" 42", std::nullopt},
      {"42a", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"4\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_zotero_header_number(c.value), c.expected);
  }
}

http::Response reply(long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Response r;
  r.status = status;
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

// A 429 without a usable delay falls back to 60 seconds, so "-5" and a date read the same as no
// header. A 302 counts as an unexpected status and is not followed.
TEST(ZoteroStatus, ClassifiesReplies) {
  struct Case {
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* message;  // empty: passes
  };
  const Case cases[] = {
      {200, {}, ""},
      {204, {}, ""},
      {429, {{"Retry-After", "120"}}, "Zotero rate-limited the request (retry after 120s)"},
      {429, {}, "Zotero rate-limited the request (retry after 60s)"},
      {429, {{"Retry-After", "-5"}}, "Zotero rate-limited the request (retry after 60s)"},
      {429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "Zotero rate-limited the request (retry after 60s)"},
      {401, {}, "Zotero rejected the request (401 Unauthorised)"},
      {503, {}, "Zotero response malformed: unexpected status 503 Service Unavailable"},
      {404, {}, "Zotero response malformed: unexpected status 404 Not Found"},
      {302, {{"Location", "http://elsewhere.example/"}}, "Zotero response malformed: unexpected status 302 Found"},
      {599, {}, "Zotero response malformed: unexpected status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = check_zotero_status(reply(c.status, c.headers));
    if (*c.message == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, c.status);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// An unreadable version looks the same as a missing one: " 42" gives nullopt, just as a reply
// without the header does.
TEST(ZoteroStatus, LibraryVersionHeader) {
  EXPECT_EQ(read_zotero_library_version(reply(200, {{"Last-Modified-Version", "+42"}})), 42u);
  EXPECT_EQ(read_zotero_library_version(reply(200, {{"Last-Modified-Version", " 42"}})), std::nullopt);
  EXPECT_EQ(read_zotero_library_version(reply(200)), std::nullopt);
}

}  // namespace
}  // namespace tamrow::cite::zotero
