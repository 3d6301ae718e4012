/*
 * Runs two lookups against a fake HTTP server. The Hudoc one builds a case URL from an application
 * number and asks the database to confirm it; the record's status says whether that happened. The
 * EurLex one fetches a page and keeps its title and a digest of its bytes. Both fixtures give the
 * client a manual clock, and both lookups return an error, an empty answer for "not found", or a
 * record.
 */
#include "public-apis/legal/eurlex.hpp"
#include "public-apis/legal/hudoc.hpp"

#include "base/hash.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::public_apis::legal {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

class Hudoc : public ::testing::Test {
 protected:
  Hudoc() : c(new_hudoc_client(server.base_url())) {
    c.limiter = nullptr;
    c.clock = &clock;
  }
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1767225600, 0}};
  HudocClient c;
};

TEST_F(Hudoc, ConfirmedNumberIsVerified) {
  // The one row is null, so confirmation rests on there being a row and not on anything inside it.
  const std::string body = R"({"resultcount":1,"results":[null]})";
  server.on("GET", "/app/query/results", {FakeResponse::json(200, body)});
  auto got = lookup_hudoc_application(c, "12345/67");
  ASSERT_TRUE(got && *got);
  const HudocHit& h = **got;
  EXPECT_TRUE(h.verified());
  EXPECT_EQ(hudoc_status_text(h.status), "constructed + verified via /app/query/results");
  EXPECT_EQ(h.case_url, server.base_url() + R"(/eng#{"appno":["12345/67"]})");
  // Sixteen hex digits are kept, the first 8 bytes of the digest; the EurLex record below keeps
  // all of it.
  EXPECT_EQ(h.body_blake3, hash::blake3_hex(body).substr(0, 16));
  // Decoded, the query is a JSON object with the two collections and
  // "contentsitemid":["12345/67"]. One row is enough to confirm a number, hence length=1. The
  // whole string is compared, so parameter order and escaping are fixed too.
  EXPECT_EQ(server.requests().at(0).query,
            "query=%7B%22documentcollectionid2%22%3A%5B%22JUDGMENTS%22%2C%22DECISIONS%22%5D%2C%22contentsitemid%22%3A%5B"
            "%2212345%2F67%22%5D%7D&select=itemid&length=1");
}

// A record built without reaching the database says where the case would
// be; it must never read as confirmed.
TEST_F(Hudoc, UnreachableDatabaseGivesAnUnverifiedRecord) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // before any HTTP status exists.
  HudocClient dead = new_hudoc_client("http://127.0.0.1:1");
  dead.limiter = nullptr;
  dead.clock = &clock;
  auto got = lookup_hudoc_application(dead, "12345/67");
  ASSERT_TRUE(got && *got) << (got ? "not found" : got.error().message());
  const HudocHit& h = **got;
  EXPECT_FALSE(h.verified());
  EXPECT_EQ(h.status, HudocStatus::ConstructedNoNetwork);
  EXPECT_EQ(hudoc_status_text(h.status), "constructed (no network)");
  // With no body to digest, the application number itself is hashed.
  EXPECT_EQ(h.body_blake3, hash::blake3_hex("12345/67").substr(0, 16));
  EXPECT_EQ(h.case_url, std::string("http://127.0.0.1:1") + R"(/eng#{"appno":["12345/67"]})");
}

TEST_F(Hudoc, AnswersThatConfirmNothing) {
  struct Case {
    FakeResponse reply;
    std::optional<std::string> error_starts;  // none: not found
  };
  std::vector<Case> cases;
  cases.push_back({FakeResponse::json(200, R"({"results":[]})"), std::nullopt});
  cases.push_back({FakeResponse::json(200, R"({"resultcount":0})"), std::nullopt});
  cases.push_back({FakeResponse::json(404, ""), std::nullopt});
  // An HTTP error status is reported as an error; the unverified record is kept for a database
  // that could not be reached.
  cases.push_back({FakeResponse::json(503, ""), "rate-limited (HTTP 503 Service Unavailable)"});
  cases.push_back({FakeResponse::json(403, ""), "status 403 Forbidden"});
  cases.push_back({FakeResponse::text(200, "<html>maintenance</html>"), "json: "});
  cases.push_back({FakeResponse::json(200, R"({"results":{}})"), "json: invalid type: map"});
  // The server answered and then broke off, which gives a body error: neither a JSON error for the
  // half document nor an unverified record.
  cases.push_back({FakeResponse::close_mid_body(R"({"results":[)"), "body: "});
  // The loop variable is not const because each reply is moved into the server.
  for (auto& k : cases) {
    server.on("GET", "/app/query/results", {std::move(k.reply)});
    auto got = lookup_hudoc_application(c, "1/23");
    if (!k.error_starts) {
      ASSERT_TRUE(got && !*got) << (got ? "a record" : got.error().message());
      continue;
    }
    ASSERT_FALSE(got) << *k.error_starts;
    EXPECT_TRUE(got.error().message().starts_with(*k.error_starts)) << got.error().message();
  }
}

// The number goes unescaped into the query's JSON: anything else could
// widen the query until any answer confirms it.
TEST_F(Hudoc, OnlyPlainApplicationNumbersAreAsked) {
  // The first entry would close the JSON array and add a key of its own. The rest miss the
  // accepted shape, as in 12345/67 or 1/23, by a digit too many or too few, a missing part or a
  // space.
  for (const char* bad : {R"(1/23"],"x":[")", "123456/78", "1234/567", "12/3", "/12", "12 /34", ""}) {
    auto got = lookup_hudoc_application(c, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, LookupError::Kind::Invalid) << bad;
  }
  // The number is checked before anything is sent, so a refusal costs no request.
  EXPECT_EQ(server.request_count(), 0u);
}

class EurLex : public ::testing::Test {
 protected:
  EurLex() : c(new_eurlex_client(server.base_url())) {
    c.limiter = nullptr;
    c.clock = &clock;
  }
  Lookup<EurLexPage> fetch(FakeResponse reply) {
    server.on("GET", "/legal-content/EN/TXT/", {std::move(reply)});
    return read_eurlex_page_title(c, server.url("/legal-content/EN/TXT/?uri=CELEX:62014CJ0362"), "62014CJ0362");
  }
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1767225600, 0}};
  EurLexClient c;
};

TEST_F(EurLex, PageTitleAndRawDigest) {
  // The page mixes bytes that are not valid UTF-8, an upper-case tag and a line break. The title
  // is trimmed at its ends but keeps the inner break, and the digest is taken over the raw bytes,
  // not over decoded text.
  const std::string page = "<html><head>\xff\xfe<TITLE> Judgment of the Court\n(Grand Chamber) </TITLE></head></html>";
  auto got = fetch(FakeResponse::text(200, page, "text/html; charset=iso-8859-1"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->title, "Judgment of the Court\n(Grand Chamber)");
  EXPECT_EQ((*got)->body_blake3, hash::blake3_hex(page));
  EXPECT_EQ((*got)->identifier, "62014CJ0362");
  EXPECT_EQ((*got)->url, server.url("/legal-content/EN/TXT/?uri=CELEX:62014CJ0362"));
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Accept"), "text/html");
  EXPECT_EQ(req.header("User-Agent"), "tamrow-cite/0.1");
}

TEST(EurLexTitle, LeftmostPlainTitleTag) {
  struct Case {
    const char* html;
    std::optional<std::string> title;
  };
  // A title needs at least one character between its tags: the empty pair is passed over and
  // "Later" is found, while three blanks do match, trim to nothing and end the search. Entities
  // stay undecoded, and a tag with attributes is not recognised.
  const Case cases[] = {
      {"<title>A &amp; B</title>", "A &amp; B"},
      {"<title>First</title><title>Second</title>", "First"},
      {"<title lang=\"en\">Attr</title>", std::nullopt},
      {"<title>   </title><title>Later</title>", std::nullopt},
      {"<title></title><title>Later</title>", "Later"},
      {"<title>Unclosed <b>x</b>", std::nullopt},
      {"no title at all", std::nullopt},
  };
  for (const auto& k : cases) EXPECT_EQ(extract_html_title(k.html), k.title) << k.html;
}

// The wording differs from the Hudoc lookup: "rate-limited" carries no status, and other failures
// begin with "HTTP" in place of "status". Messages are compared whole.
TEST_F(EurLex, PortalWording) {
  struct Case {
    FakeResponse reply;
    std::optional<std::string> error;  // none: not found
  };
  std::vector<Case> cases;
  cases.push_back({FakeResponse::text(404, ""), std::nullopt});
  cases.push_back({FakeResponse::text(429, ""), "rate-limited"});
  cases.push_back({FakeResponse::text(503, ""), "rate-limited"});
  cases.push_back({FakeResponse::text(403, ""), "HTTP 403 Forbidden"});
  for (auto& k : cases) {
    auto got = fetch(std::move(k.reply));
    if (!k.error) {
      ASSERT_TRUE(got && !*got);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), *k.error);
  }
}

// The page fetch has a time limit and a size cap like every other lookup.
TEST_F(EurLex, StalledOrEndlessPagesAreCut) {
  // The body is four times the cap, and the result is an error, not a page cut to 1024 bytes.
  c.max_body_bytes = 1024;
  auto big = fetch(FakeResponse::text(200, std::string(4096, 'x'), "text/html"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("transport: body read failed: ")) << big.error().message();

  // This body is far below the cap, so only the time limit can end the fetch: 200 ms against a
  // reply held back for 5 s.
  c.timeout = std::chrono::milliseconds(200);
  auto slow = fetch(FakeResponse::text(200, "<title>late</title>", "text/html").with_delay(std::chrono::seconds(5)));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, LookupError::Kind::Transport);
  EXPECT_TRUE(slow.error().message().starts_with("transport: timeout")) << slow.error().message();
  EXPECT_GT(new_eurlex_client().timeout.count(), 0);
}

}  // namespace
}  // namespace tamrow::public_apis::legal
