// The arXiv client through the shared rate limiter, on a manual clock.
#include "audit_support.hpp"
#include "cite/audit/arxiv.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tamrow::cite::audit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using Kind = LookupOutcome::Kind;
using Waits = std::vector<nanoseconds>;

std::string feed(const std::string& title, const std::vector<std::string>& authors, const std::string& published) {
  std::string out = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/2301.12345v2</id>";
  out += "<title>" + title + "</title><published>" + published + "</published>";
  for (const auto& a : authors) out += "<author><name>" + a + "</name></author>";
  return out + "</entry></feed>";
}

FakeResponse atom(int status, std::string body) {
  return FakeResponse::text(status, std::move(body), "application/atom+xml; charset=utf-8");
}

// The order of the members matters. The limiter's initialiser reads the clock, the sleeper and the
// state directory, and the client's reads the server address and the limiter, so each must be
// declared after what it uses. The limiter and client hold pointers to the earlier members, which
// are destroyed after them.
struct ArxivFixture : ::testing::Test {
  FakeHttpServer server;
  testing::FakeTime time;
  tamrow::testing::TempDir state;
  public_apis::HostRateLimiter limiter = make_limiter();
  ArxivClient client = make_client(server.base_url(), limiter);

  public_apis::HostRateLimiter make_limiter() {
    public_apis::HostRateLimiterOptions o;
    // Both clocks and the sleeper work on the same manual time. A sleep therefore moves the time
    // from which the limiter works out the remaining spacing, and no test really waits.
    o.monotonic = &time.clock;
    o.wall = &time.clock;
    o.sleeper = &time.sleeper;
    // The path is captured by value, so the callable does not depend on the fixture's expression.
    // Limiters built here all get the same directory, which is how two of them can share their
    // spacing.
    o.state_dir = [d = state.path() / "ratelimit"] { return d; };
    return public_apis::HostRateLimiter(std::move(o));
  }
  ArxivClient make_client(const std::string& base, public_apis::HostRateLimiter& l) {
    ArxivClient c = new_arxiv_audit_client("me@example.org", base);
    // The client's retry waits and the limiter's spacing waits go to the same recorder, so the
    // expected lists show both kinds in the order they happened.
    c.sleeper = &time.sleeper;
    c.limiter = &l;
    return c;
  }
  std::string message_of(const LookupOutcome& o) { return o.error ? o.error->message() : "<no error>"; }
};

// The version takes two paths: it stays in the query as `2301.12345v2`, but the metadata holds it
// apart from the bare id.
TEST_F(ArxivFixture, MetadataLookupQueriesTheNormalisedIdentifier) {
  server.on("GET", "/api/query", {atom(200, feed("Mice", {"Ada Quill"}, "2023-01-30T00:00:00Z"))});
  const LookupOutcome o = client.lookup(IdentifierKind::arxiv, " arXiv:2301.12345v2 ");
  ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(o.metadata.arxiv_id, "2301.12345");
  EXPECT_EQ(o.metadata.arxiv_version, 2u);
  EXPECT_EQ(o.metadata.authors, std::vector<std::string>{"Ada Quill"});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].query, "id_list=2301.12345v2");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");

  // An identifier of another kind, or one with an empty body, is answered as not found before
  // anything is sent, so the request count stays at one.
  EXPECT_EQ(client.lookup(IdentifierKind::doi, "2301.12345").kind, Kind::NotFound);
  EXPECT_EQ(client.lookup(IdentifierKind::arxiv, "arXiv:").kind, Kind::NotFound);
  EXPECT_EQ(server.request_count(), 1u);
}

// The single scripted 503 serves all three attempts. Four sleeps belong to three attempts because
// nothing is waited for after the last one: the lookup gives up and reports the rate limit, with
// the 3 s wait as advice in the message.
TEST_F(ArxivFixture, RateLimitedThreeTimesWaitsAndKeepsTheSpacing) {
  server.on("GET", "/api/query", {atom(503, "busy")});
  const LookupOutcome o = lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.12345");
  ASSERT_EQ(o.kind, Kind::Unreachable);
  EXPECT_EQ(o.error->kind(), CiteErrorKind::ArxivRateLimited);
  EXPECT_NE(message_of(o).find("wait 3s and retry"), std::string::npos) << message_of(o);
  EXPECT_EQ(server.request_count(), 3u);
  // The 3 s default wait, then what is left of the 3.1 s spacing.
  EXPECT_EQ(time.sleeper.sleeps(), (Waits{3s, 100ms, 3s, 100ms}));
}

TEST_F(ArxivFixture, RetryAfterIsCappedAndServerErrorsBackOff) {
  // The server asks for 120 s but the wait stops at 30 s. That is already longer than the 3.1 s
  // spacing, so the limiter adds no sleep of its own and the list has one item.
  server.on("GET", "/api/query",
            {atom(429, "").with_header("Retry-After", "120"), atom(200, feed("T", {}, "2020"))});
  EXPECT_EQ(lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.12345").kind, Kind::Found);
  EXPECT_EQ(time.sleeper.sleeps(), (Waits{30s}));

  FakeHttpServer flaky;
  flaky.on("GET", "/api/query", {atom(502, ""), atom(502, ""), atom(200, feed("T", {}, "2020"))});
  ArxivClient c = make_client(flaky.base_url(), limiter);
  testing::FakeTime fresh;
  // make_client wired in the fixture's sleeper, which already holds the 30 s wait. The sleeper and
  // the limiter must both be replaced before the lookup, and the new limiter needs its own
  // directory, or times from the first half could leak into the expected list.
  c.sleeper = &fresh.sleeper;
  public_apis::HostRateLimiterOptions o;
  o.monotonic = &fresh.clock;
  o.wall = &fresh.clock;
  o.sleeper = &fresh.sleeper;
  o.state_dir = [d = state.path() / "fresh"] { return d; };
  public_apis::HostRateLimiter own(std::move(o));
  c.limiter = &own;
  EXPECT_EQ(lookup_arxiv_metadata(c, IdentifierKind::arxiv, "2301.12345").kind, Kind::Found);
  // Backoff of 200 ms and 400 ms, each followed by the rest of the spacing.
  EXPECT_EQ(fresh.sleeper.sleeps(), (Waits{200ms, 2900ms, 400ms, 2700ms}));
}

// A 404 is final after one attempt, while a failure to connect is retried until three attempts are
// used up. Both end as unreachable, but the attempt count in the error tells them apart.
TEST_F(ArxivFixture, FailuresThatEndTheLookup) {
  server.on("GET", "/api/query", {atom(404, "")});
  const LookupOutcome o = lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.12345");
  EXPECT_EQ(message_of(o), "arxiv upstream unavailable for 2301.12345 after 1 attempt(s): HTTP 404");

  const ArxivClient dead = make_client(testing::kDeadBaseUrl, limiter);
  const LookupOutcome t = lookup_arxiv_metadata(dead, IdentifierKind::arxiv, "2301.12345");
  ASSERT_EQ(t.kind, Kind::Unreachable);
  const auto* e = t.error->as<cite_error::UpstreamUnavailable>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempts, 3u);
  // A search from position 0 that must return 0 is a starts-with test. The rest of the text comes
  // from the transport layer and is left open.
  EXPECT_EQ(e->detail.rfind("transport error: ", 0), 0u);
}

// A damaged reply is a failed lookup, never "no such paper": the entries
// the XML reader had read before the damage are not to be trusted.
TEST_F(ArxivFixture, DamagedFeedIsUnreachableNotNotFound) {
  const std::string whole = feed("Mice", {"Ada Quill"}, "2023-01-02T00:00:00Z");
  // The feed itself is complete and names the right paper; the damage follows its closing tag on a
  // second line. The lookup must fail all the same, which shows that the whole reply is read
  // before an entry is used.
  server.on("GET", "/api/query", {atom(200, whole + "\n<enry>\n\xff\xfff<_ef")});
  const LookupOutcome o = lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.12345");
  ASSERT_EQ(o.kind, Kind::Unreachable);
  EXPECT_EQ(message_of(o).rfind("arxiv upstream unavailable for 2301.12345 after 1 attempt(s): the reply is not a "
                                "well-formed Atom feed: not well-formed XML at line 2",
                                0),
            0u)
      << message_of(o);
  Entry entry;
  entry.metadata.arxiv_id = "2301.12345";
  server.on("GET", "/api/query", {atom(200, whole.substr(0, whole.size() / 2))});
  // Half a feed makes the audit step return an error. This differs from the feed without entries
  // in the next test, where it returns an outcome of kind Unreachable.
  EXPECT_FALSE(lookup_arxiv_entry(client, entry).has_value());
}

TEST_F(ArxivFixture, FeedWithoutEntries) {
  server.on("GET", "/api/query", {atom(200, testing::fixture("arxiv_empty.atom"))});
  EXPECT_EQ(lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.99999").kind, Kind::NotFound);
  Entry entry;
  entry.metadata.arxiv_id = "2301.99999";
  // The same empty feed reads differently at the two levels: the metadata lookup says NotFound,
  // while the audit step succeeds with an Unreachable outcome.
  auto audit = lookup_arxiv_entry(client, entry);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->kind, AuditOutcome::Kind::Unreachable);
}

// A feed is only believed about the id it was asked for: with several
// entries the matching one answers, and a feed holding only other papers
// (or arXiv's error entry for an id it does not know) finds nothing.
TEST_F(ArxivFixture, OnlyTheEntryOfTheQueriedIdAnswers) {
  const auto entry_xml = [](const std::string& id, const std::string& title) {
    return "<entry><id>http://arxiv.org/abs/" + id + "</id><title>" + title +
           "</title><published>2023-03-01T00:00:00Z</published><author><name>Ada Quill</name></author></entry>";
  };
  const std::string ns = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
  // The replies stand in the order of the four lookups below, one for each. Adding, removing or
  // moving a lookup means changing this list to match.
  server.on("GET", "/api/query",
            {atom(200, ns + entry_xml("2101.00001v1", "Wrong paper") + entry_xml("2303.12345v2", "Right paper") +
                           "</feed>"),
             atom(200, ns + entry_xml("2101.00001v1", "Wrong paper") + "</feed>"),
             atom(200, ns + "<entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_2303.99999</id>"
                            "<title>Error</title><summary>incorrect id format for 2303.99999</summary></entry></feed>"),
             atom(200, ns + entry_xml("2101.00001v1", "Wrong paper") + "</feed>")});
  const LookupOutcome right = lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2303.12345v2");
  ASSERT_EQ(right.kind, Kind::Found) << message_of(right);
  EXPECT_EQ(right.metadata.title, "Right paper");
  EXPECT_EQ(right.metadata.arxiv_id, "2303.12345");
  EXPECT_EQ(lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2303.12345").kind, Kind::NotFound);
  EXPECT_EQ(lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2303.99999").kind, Kind::NotFound);

  Entry entry;
  entry.metadata.arxiv_id = "2303.12345";
  entry.metadata.title = "Right paper";
  auto audit = lookup_arxiv_entry(client, entry);
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->kind, AuditOutcome::Kind::Unreachable);  // never compared with the wrong paper
}

// Each reply is compared with one entry for 2020. A year of 2019 still matches and 2017 drifts. A
// field the reply leaves empty, or a date without a year, lands in neither list, so a reply with
// nothing to compare counts as a match. Authors agree across `Ada Quill` and `Quill, A.`, so
// neither name order nor a shortened given name causes drift.
TEST_F(ArxivFixture, AuditStepComparesTitleAuthorsAndYear) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string reply;
    AuditOutcome::Kind kind;
    V matched, changed;
  };
  const Case cases[] = {
      {"year one off", feed("Field Mice", {"Ada Quill", "Ben Rowe"}, "2019-01-01"), AuditOutcome::Kind::Match,
       {"title", "authors", "year"}, {}},
      {"year three off", feed("Field Mice", {"Ada Quill", "Ben Rowe"}, "2017-01-01"), AuditOutcome::Kind::Drift,
       {"title", "authors"}, {"year"}},
      {"nothing to compare", feed("", {}, "n/a"), AuditOutcome::Kind::Match, {}, {}},
      {"other work", feed("Bird Songs", {"Cy Dune"}, "2020"), AuditOutcome::Kind::Drift, {"year"},
       {"title", "authors"}},
  };
  Entry entry;
  // The entry pins v1 while feed() reports v2, and the reply is still accepted: entries are
  // matched on the id without its version. The query checked after the loop keeps the v1.
  entry.metadata.arxiv_id = "2301.12345v1";
  entry.metadata.title = "Field Mice";
  entry.metadata.authors = {"Quill, A.", "Rowe, B."};
  entry.metadata.year = 2020;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/api/query", {atom(200, c.reply)});
    auto o = lookup_arxiv_entry(client, entry);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kind, c.kind);
    EXPECT_EQ(o->fields_matched, c.matched);
    EXPECT_EQ(o->fields_changed, c.changed);
  }
  EXPECT_EQ(server.requests().back().query, "id_list=2301.12345v1");

  // An id that is unset or blank gives MissingIdentifier without a request, so the count taken
  // here must not move.
  const std::size_t sent = server.request_count();
  for (std::optional<std::string> id : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    entry.metadata.arxiv_id = id;
    auto o = lookup_arxiv_entry(client, entry);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, AuditOutcome::Kind::MissingIdentifier);
  }
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(ArxivFixture, TwoRunsSideBySideShareTheSpacing) {
  server.on("GET", "/api/query", {atom(200, feed("T", {}, "2020"))});
  // Stands in for a second process: a separate limiter object with the same state directory.
  // Manual time does not advance between the lookups, so the second must wait the full 3.1 s, a
  // spacing it can only know from what the first limiter left behind.
  public_apis::HostRateLimiter other_process = make_limiter();
  const ArxivClient other = make_client(server.base_url(), other_process);
  EXPECT_EQ(lookup_arxiv_metadata(client, IdentifierKind::arxiv, "2301.12345").kind, Kind::Found);
  EXPECT_EQ(lookup_arxiv_metadata(other, IdentifierKind::arxiv, "2301.12345").kind, Kind::Found);
  EXPECT_EQ(time.sleeper.sleeps(), (Waits{3100ms}));
}

}  // namespace
}  // namespace tamrow::cite::audit
