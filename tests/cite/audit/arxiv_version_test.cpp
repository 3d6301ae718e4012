/*
 * Checks how a cited arXiv version is compared with the newest one arXiv reports, and how the Atom
 * entry behind that check is fetched. A fake server supplies the replies, while a shared limiter
 * and a manual clock control the timing. Findings are returned as values, including some for bad
 * input or a 404, whereas rate limiting is returned as an error. Findings that rest on a usable
 * entry also carry evidence: the request address, a digest of the reply and the time of the check.
 */
#include "audit_support.hpp"
#include "base/hash.hpp"
#include "cite/audit/arxiv_version.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using namespace std::chrono_literals;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using K = ArxivVersionFinding::Kind;

// Both arguments are pasted in as raw markup. The id may end in a version, which is the one
// reported as newest, and leaving it off gives the reply without a version.
std::string feed_with(const std::string& id, const std::string& extra = "") {
  return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/" + id + "</id>" + extra +
         "</entry></feed>";
}

// The limiter's initialiser calls make_options, which reads the clock, the sleeper and the state
// directory, so time and state must be declared before it. The context then keeps pointers to the
// limiter and the clock.
struct VersionFixture : ::testing::Test {
  FakeHttpServer server;
  testing::FakeTime time;
  tamrow::testing::TempDir state;
  public_apis::HostRateLimiter limiter{make_options()};
  ArxivVersionContext ctx{&limiter, &time.clock};
  // The two extra slashes are deliberate input: the evidence check below expects an address with a
  // single slash before `api`, so they have to be trimmed on the way.
  CiteHttpClient api = build_cite_http_client(server.base_url() + "//", "me@example.org");

  public_apis::HostRateLimiterOptions make_options() {
    public_apis::HostRateLimiterOptions o;
    o.monotonic = &time.clock;
    o.wall = &time.clock;
    o.sleeper = &time.sleeper;
    o.state_dir = [d = state.path() / "rl"] { return d; };
    return o;
  }
  Entry entry(std::optional<std::string> id, std::optional<std::uint32_t> version) {
    Entry e;
    e.metadata.arxiv_id = std::move(id);
    e.metadata.arxiv_version = version;
    return e;
  }
};

// With v2 pinned, a reported v2 is Latest, v4 is Superseded and v1 is Unknown with a reason.
// Withdrawal outranks the comparison: v3 with the withdrawn comment is not Superseded. In the
// unpinned row the v2 inside the id text does not count as a pin; only the separate version field
// does, so the finding resolves to the reported v5.
TEST_F(VersionFixture, FindingsByPinnedAndReportedVersion) {
  struct Case {
    const char* name;
    std::string arxiv_id;
    std::optional<std::uint32_t> pinned;
    std::string reply;
    K kind;
    std::uint32_t a = 0, b = 0;  // version / cited, latest / resolved_to
    std::string reason;
  };
  const Case cases[] = {
      {"current", "2301.12345", 2, feed_with("2301.12345v2"), K::Latest, 2, 0, ""},
      {"superseded", "2301.12345", 2, feed_with("2301.12345v4"), K::Superseded, 2, 4, ""},
      {"pinned ahead of arXiv", "2301.12345", 2, feed_with("2301.12345v1"), K::Unknown, 0, 0,
       "cited version v2 is newer than upstream latest v1 \u2014 unexpected"},
      {"unpinned", "2301.12345v2", std::nullopt, feed_with("2301.12345v5"), K::AmbiguousResolved, 5, 0, ""},
      {"withdrawn", "2301.12345", 2, feed_with("2301.12345v3", "<arxiv:comment>withdrawn</arxiv:comment>"),
       K::Withdrawn, 0, 0, ""},
      {"no version reported", "2301.12345", 2, feed_with("2301.12345"), K::Unknown, 0, 0,
       "arXiv response did not report a version"},
      {"no entry", "2301.12345", 2, "<feed/>", K::Unknown, 0, 0, "arXiv response had no <entry>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/api/query", {FakeResponse::text(200, c.reply, "application/atom+xml")});
    auto f = check_arxiv_version_drift(api, entry(c.arxiv_id, c.pinned), ctx);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->reason, c.reason);
    // Each kind fills its own fields, so only those are compared. Withdrawn and Unknown are
    // covered by the kind and the reason alone.
    switch (c.kind) {
      case K::Latest: EXPECT_EQ(f->version, c.a); break;
      case K::Superseded:
        EXPECT_EQ(f->cited, c.a);
        EXPECT_EQ(f->latest, c.b);
        break;
      case K::AmbiguousResolved: EXPECT_EQ(f->resolved_to, c.a); break;
      default: break;
    }
    // The query never carries a version: arXiv answers with its newest.
    EXPECT_EQ(server.requests().back().query, "id_list=2301.12345");
    // Unknown carries no evidence in these rows even though the server answered with 200.
    if (c.kind == K::Unknown) {
      EXPECT_FALSE(f->evidence.has_value());
    } else {
      ASSERT_TRUE(f->evidence.has_value());
      EXPECT_EQ(f->evidence->request_url, server.base_url() + "/api/query?id_list=2301.12345");
      EXPECT_EQ(f->evidence->response_digest, hash::blake3_hex(c.reply));
      // Manual time moves only when something sleeps, so the exact moment of the check can be
      // compared.
      EXPECT_EQ(f->evidence->checked_at, time.clock.now());
    }
  }
}

// The digest covers the raw bytes, not the parsed content: one trailing space changes it although
// the entry says the same. The 64 characters are 32 bytes in hex.
TEST_F(VersionFixture, DigestFollowsTheReplyBytes) {
  const std::string a = feed_with("2301.12345v2");
  server.on("GET", "/api/query",
            {FakeResponse::text(200, a), FakeResponse::text(200, a), FakeResponse::text(200, a + " ")});
  std::vector<std::string> digests;
  for (int i = 0; i < 3; ++i) {
    auto f = check_arxiv_version_drift(api, entry("2301.12345", 2), ctx);
    ASSERT_TRUE(f && f->evidence);
    digests.push_back(f->evidence->response_digest);
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_NE(digests[1], digests[2]);
  EXPECT_EQ(digests[0].size(), 64u);
}

// A missing or malformed id is settled before anything is sent, and the parser's message is passed
// on in the reason. A 404 still gives a finding, but a 503 gives a rate-limit error, so callers
// must handle both the value and the error.
TEST_F(VersionFixture, ProblemsBeforeOrInsteadOfAReply) {
  const std::size_t sent = server.request_count();
  auto none = check_arxiv_version_drift(api, entry(std::nullopt, 2), ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reason, "entry has no arxiv_id");
  auto bad = check_arxiv_version_drift(api, entry("hep-th/99", 2), ctx);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->reason, "unparseable arxiv_id: old-style suffix must be 7 digits, got `99`");
  EXPECT_EQ(server.request_count(), sent);

  server.on("GET", "/api/query", {FakeResponse::text(404, "")});
  auto gone = check_arxiv_version_drift(api, entry("2301.12345", 2), ctx);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, "arXiv returned status 404 Not Found");

  server.on("GET", "/api/query", {FakeResponse::text(503, "")});
  auto limited = check_arxiv_version_drift(api, entry("2301.12345", 2), ctx);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), CiteErrorKind::ArxivRateLimited);
}

TEST_F(VersionFixture, FetchAtomEntry) {
  server.on("GET", "/api/query", {FakeResponse::text(200, feed_with("2301.12345v3"))});
  auto e = fetch_arxiv_atom_entry(api, "2301.12345", 3, ctx);
  // Two layers are tested: the call may fail, and a successful call may still hold no entry.
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->latest_version, 3u);
  EXPECT_EQ(server.requests().back().query, "id_list=2301.12345v3");

  server.on("GET", "/api/query", {FakeResponse::text(404, "")});
  // Here a 404 is an error, unlike in the drift check, which turns the same status into a finding.
  auto gone = fetch_arxiv_atom_entry(api, "2301.12345", std::nullopt, ctx);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "arxiv upstream unavailable for 2301.12345 after 1 attempt(s): HTTP 404 Not Found");

  server.on("GET", "/api/query", {FakeResponse::text(429, "")});
  auto limited = fetch_arxiv_atom_entry(api, "2301.12345", std::nullopt, ctx);
  ASSERT_FALSE(limited);
  ASSERT_NE(limited.error().as<cite_error::ArxivRateLimited>(), nullptr);
  // The reply has no Retry-After header, so the default of 3 s is reported. It is not slept: the
  // three calls make exactly three requests, and the recorded sleeps are just the two gaps between
  // them.
  EXPECT_EQ(limited.error().as<cite_error::ArxivRateLimited>()->retry_after_seconds, 3u);
  EXPECT_EQ(server.request_count(), 3u);

  // Every request passed the shared limiter: 127.0.0.1 is spaced 1 s apart.
  EXPECT_EQ(time.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
}

}  // namespace
}  // namespace tamrow::cite::audit
