// Crossref, DataCite and the DOI chain against one fake registry server.
#include "audit_support.hpp"
#include "cite/audit/chains.hpp"
#include "cite/audit/crossref.hpp"
#include "cite/audit/datacite.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using namespace std::chrono_literals;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using testing::FakeTime;
using testing::fixture;
using Kind = LookupOutcome::Kind;

// The record's DOI in lower case; the audit-step test asks for the same work in capitals.
constexpr const char* kDoi = "10.5555/quill.2019";

// One server plays both registries: Crossref is asked under /works/ at its root, DataCite under
// /dc/. The clients are built by member initialisers, so server and time must stay declared above
// them. GoogleTest makes a new fixture object for each test, so request counts and recorded sleeps
// start from nothing.
struct DoiFixture : ::testing::Test {
  FakeHttpServer server;
  FakeTime time;
  CrossrefClient crossref = make_crossref(server.base_url());
  DataciteClient datacite = new_datacite_client("me@example.org", server.base_url() + "/dc/");

  // Swaps in the fixture's fake sleeper, so the tests can read the waits between attempts as a
  // list. The client keeps a raw pointer into this fixture and must not outlive it. The base URL
  // is a parameter so that a test can aim at a dead host or at a server of its own.
  CrossrefClient make_crossref(const std::string& base) {
    CrossrefClient c = new_crossref_audit_client("me@example.org", base + "/");
    c.sleeper = &time.sleeper;
    return c;
  }
  // Tolerates an outcome without an error, because the assertions on kind also print this when the
  // kind is not the expected one.
  std::string message_of(const LookupOutcome& o) { return o.error ? o.error->message() : "<no error>"; }
};

TEST_F(DoiFixture, CrossrefRecordBecomesADraft) {
  server.on("GET", std::string("/works/") + kDoi, {FakeResponse::json(200, fixture("crossref_work.json"))});
  const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, kDoi);
  ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(o.source, SourceOfTruth::crossref);

  // The whole Metadata is compared below, so a field that is left out here must also be left at
  // its default by the lookup.
  Metadata expected;
  expected.type = EntryType::article;
  expected.title = "In vivo imaging of field mice";
  // An author with a family name and no given name keeps the comma and the space after it, as
  // "Rowe, ".
  expected.authors = {"Quill, Ada", "Rowe, "};
  expected.year = 2019;
  expected.journal = "Journal of Field Studies";
  expected.publisher = "Example Press";
  expected.volume = "12";
  expected.pages = "101-118";
  expected.isbn = "";
  expected.issn = "1234-5678";
  expected.doi = kDoi;
  EXPECT_EQ(o.metadata, expected);

  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");
}

TEST_F(DoiFixture, CrossrefRepliesThatAreMalformed) {
  // Each body arrives with status 200 and is still refused: a null or a plain string of the wrong
  // type, a repeated key, no message, text after the closing brace, and a year given as text. The
  // outcome is Unreachable and not NotFound, since an unreadable reply does not say whether the
  // DOI exists.
  const char* bodies[] = {
      R"({"message":{"volume":null}})",
      R"({"message":{"title":"not a list"}})",
      R"({"message":{"DOI":"a","DOI":"b"}})",
      R"({"status":"ok"})",
      R"({"message":{}} trailing)",
      R"({"message":{"issued":{"date-parts":[["2019"]]}}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    server.on("GET", "/works/10.1/x", {FakeResponse::json(200, body)});
    const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/x");
    ASSERT_EQ(o.kind, Kind::Unreachable);
    EXPECT_EQ(message_of(o), "the crossref reply for 10.1/x does not parse");
  }
}

TEST_F(DoiFixture, CrossrefFieldsOfSmallRecords) {
  struct Case {
    const char* message;
    EntryType type;
    std::optional<std::uint32_t> year;
    std::vector<std::string> authors;
  };
  // Types are compared with their exact case, so "Journal-Article" falls back to misc. A date of
  // [[null]] or an empty list means no year and is no parse failure, unlike the quoted year in the
  // test above. Of [[2019,5,1]] the first number is taken as the year.
  const Case cases[] = {
      {R"({"type":"Journal-Article","issued":{"date-parts":[[null]]}})", EntryType::misc, std::nullopt, {}},
      {R"({"type":"posted-content","issued":{"date-parts":[[2019,5,1]]}})", EntryType::preprint, 2019, {}},
      {R"({"type":"book-chapter","issued":{"date-parts":[]}})", EntryType::book, std::nullopt, {}},
      {R"({"type":"report-component","author":[{"family":"Quill"}]})", EntryType::techreport, std::nullopt,
       {"Quill, "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Registering the path again makes the next lookup see this case's reply.
    server.on("GET", "/works/10.1/y", {FakeResponse::json(200, std::string(R"({"message":)") + c.message + "}")});
    const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/y");
    ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
    EXPECT_EQ(o.metadata.type, c.type);
    EXPECT_EQ(o.metadata.year, c.year);
    EXPECT_EQ(o.metadata.authors, c.authors);
    // Fields the record does not mention stay unset; they do not become empty strings.
    EXPECT_FALSE(o.metadata.volume.has_value());
    EXPECT_FALSE(o.metadata.journal.has_value());
  }
}

TEST_F(DoiFixture, CrossrefRetriesRefusalsWithBackoffThenGivesUp) {
  // One scripted reply answers all three requests: the fake server goes on repeating the last one
  // it was given.
  server.on("GET", "/works/10.1/busy", {FakeResponse::text(503, "busy")});
  const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/busy");
  ASSERT_EQ(o.kind, Kind::Unreachable);
  EXPECT_EQ(message_of(o), "crossref upstream unavailable for 10.1/busy after 3 attempt(s): HTTP 503");
  EXPECT_EQ(server.request_count(), 3u);
  // Three attempts have two gaps: 200ms before the second and double that before the third. There
  // is no wait after the last failure, and the exact comparison leaves no room for random jitter.
  EXPECT_EQ(time.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

TEST_F(DoiFixture, CrossrefHonoursRetryAfterUpToThirtySeconds) {
  // Retry-After takes the place of the computed back-off. The 120 seconds asked for are cut to 30,
  // and the 2 seconds are used as they stand where the back-off would have been 400ms. The third
  // and last attempt then succeeds.
  server.on("GET", std::string("/works/") + kDoi,
            {FakeResponse::text(429, "slow down").with_header("Retry-After", "120"),
             FakeResponse::text(502, "bad gateway").with_header("Retry-After", "2"),
             FakeResponse::json(200, fixture("crossref_work.json"))});
  const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, kDoi);
  EXPECT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(time.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{30s, 2s}));
}

TEST_F(DoiFixture, CrossrefStatusesThatAreNotRetried) {
  // A 400 is final at the first attempt, so the message counts one attempt and no sleep is
  // recorded.
  server.on("GET", "/works/10.1/bad", {FakeResponse::text(400, "bad")});
  const LookupOutcome bad = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/bad");
  EXPECT_EQ(message_of(bad), "crossref upstream unavailable for 10.1/bad after 1 attempt(s): HTTP 400");

  // No reply is registered for this path, and the lookup reads the server's answer as an unknown
  // DOI.
  const LookupOutcome missing = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/unknown");
  EXPECT_EQ(missing.kind, Kind::NotFound);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(time.sleeper.sleeps().empty());

  // An identifier of another kind is turned away before any request, so the count stays at the two
  // sent above.
  EXPECT_EQ(lookup_crossref_work(crossref, IdentifierKind::isbn, "10.1/bad").kind, Kind::NotFound);
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DoiFixture, CrossrefUnreachableHostAfterThreeTries) {
  // A failed connection is retried on the same schedule as a 503: three attempts, with waits of
  // 200ms and 400ms.
  const CrossrefClient dead = make_crossref(testing::kDeadBaseUrl);
  const LookupOutcome o = lookup_crossref_work(dead, IdentifierKind::doi, kDoi);
  ASSERT_EQ(o.kind, Kind::Unreachable);
  // The cast gives a null pointer when the error is of another type, so the assertion has to come
  // before the fields are read.
  const auto* e = o.error->as<cite_error::UpstreamUnavailable>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->attempts, 3u);
  EXPECT_EQ(e->detail.rfind("transport error: ", 0), 0u) << e->detail;
  EXPECT_EQ(time.sleeper.sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 400ms}));
}

TEST_F(DoiFixture, DoiStaysInItsPathSegment) {
  // The client has to escape the space, the question mark and the hash. Left raw, "?" would start
  // a query with rows=1000 and "#" would cut off the rest; here the server sees the entire DOI in
  // the path and an empty query.
  const LookupOutcome o = lookup_crossref_work(crossref, IdentifierKind::doi, "10.1/a b?rows=1000#x");
  EXPECT_EQ(o.kind, Kind::NotFound);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/works/10.1/a b?rows=1000#x");
  EXPECT_EQ(server.requests()[0].query, "");
}

// Sets just the four fields the audit cases vary. The others keep their defaults, which is why
// they appear in neither result list unless a test fills them in.
Entry entry_with(std::optional<std::string> doi, std::string title, std::vector<std::string> authors,
                 std::optional<std::uint32_t> year) {
  Entry e;
  e.metadata.doi = std::move(doi);
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  e.metadata.year = year;
  return e;
}

TEST_F(DoiFixture, CrossrefAuditStep) {
  // The path carries the entry's own capitals while the draft has the lower-case DOI; "doi" still
  // counts as matched because case is ignored.
  server.on("GET", "/works/10.5555/QUILL.2019", {FakeResponse::json(200, fixture("crossref_work.json"))});
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Entry entry;
    AuditOutcome::Kind kind;
    V matched, changed;
  };
  // The record says 2019, so 2020 is within the one year allowed and 2021 is reported as changed.
  // "Quill, A." agrees with "Quill, Ada" by its initial, and "Rowe" has no initial to disagree
  // with. The record also names a journal, but the entries store none, so it is not listed.
  const Case cases[] = {
      {"agreeing entry, DOI in capitals, year one off",
       entry_with("10.5555/QUILL.2019", "In vivo imaging of field mice", {"Quill, A.", "Rowe"}, 2020),
       AuditOutcome::Kind::Match, {"doi", "title", "authors", "year"}, {}},
      {"year two off, other title",
       entry_with("10.5555/QUILL.2019", "Field mice at night", {"Quill, A.", "Rowe"}, 2021),
       AuditOutcome::Kind::Drift, {"doi", "authors"}, {"title", "year"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = audit_doi_crossref(crossref, c.entry);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kind, c.kind);
    EXPECT_EQ(o->fields_matched, c.matched);
    EXPECT_EQ(o->fields_changed, c.changed);
  }

  // The record holds nothing but an ISBN, so the entry's DOI, title and authors go unreported.
  // That "doi" is not matched shows that the Crossref draft is not filled in from the DOI asked
  // for.
  server.on("GET", "/works/10.1/bare", {FakeResponse::json(200, R"({"message":{"ISBN":["1"]}})")});
  Entry bare = entry_with("10.1/bare", "Anything", {"Quill, A."}, std::nullopt);
  bare.metadata.isbn = "2";
  auto o = audit_doi_crossref(crossref, bare);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->fields_matched, V{});
  EXPECT_EQ(o->fields_changed, V{"isbn"});

  // An unknown DOI is a normal result of kind Unreachable, whereas the unreadable reply below
  // comes back as the error side of the result.
  auto gone = audit_doi_crossref(crossref, entry_with("10.1/unknown", "", {}, std::nullopt));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, AuditOutcome::Kind::Unreachable);

  server.on("GET", "/works/10.1/junk", {FakeResponse::json(200, "[]")});
  auto junk = audit_doi_crossref(crossref, entry_with("10.1/junk", "", {}, std::nullopt));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "the crossref reply for 10.1/junk does not parse");

  // Without a DOI the step must answer before it touches the network.
  const std::size_t before = server.request_count();
  auto none = audit_doi_crossref(crossref, entry_with(std::nullopt, "", {}, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, AuditOutcome::Kind::MissingIdentifier);
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(DoiFixture, DataciteRecordBecomesADraft) {
  // The client's base URL ends in a slash, and the request still has a single slash before "dois".
  server.on("GET", "/dc/dois/10.5555/dc.1", {FakeResponse::json(200, fixture("datacite_doi.json"))});
  const LookupOutcome o = lookup_datacite_doi(datacite, IdentifierKind::doi, "10.5555/dc.1");
  ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(o.source, SourceOfTruth::datacite);
  Metadata expected;
  expected.type = EntryType::misc;
  expected.title = "A Dataset of Field Mice";
  // A creator that is a group keeps its name as it stands, with no comma added.
  expected.authors = {"Quill, Ada", "Field Survey Team"};
  expected.year = 2020;
  expected.doi = "10.5555/dc.1";
  EXPECT_EQ(o.metadata, expected);
}

// The publisher comes as a name, or in newer replies as an object with one.
TEST_F(DoiFixture, DatacitePublisherIsKept) {
  // The prefix leaves three braces open, and each variant below supplies a publisher value and
  // then closes them.
  const std::string head = R"({"data":{"attributes":{"titles":[{"title":"T"}],"publisher":)";
  server.on("GET", "/dc/dois/10.1/p", {FakeResponse::json(200, head + R"("Zenodo"}}})"),
                                        FakeResponse::json(200, head + R"({"name":"Dryad","lang":"en"}}}})"),
                                        FakeResponse::json(200, head + R"(""}}})")});
  // The three replies are served in turn, one for each lookup, so this list must keep their order.
  // An empty publisher name reads as no publisher at all.
  for (std::optional<std::string> want : {std::optional<std::string>("Zenodo"), std::optional<std::string>("Dryad"),
                                          std::optional<std::string>()}) {
    const LookupOutcome o = lookup_datacite_doi(datacite, IdentifierKind::doi, "10.1/p");
    ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
    EXPECT_EQ(o.metadata.publisher, want);
  }
}

TEST_F(DoiFixture, DataciteRepliesOfEveryKind) {
  struct Case {
    const char* name;
    FakeResponse reply;
    Kind kind;
    const char* message;  // for Unreachable
  };
  // Missing attributes still give an empty draft, but a missing "data" is a reply that does not
  // parse. Among the failing statuses 404 alone means the DOI is unknown; 410 is treated as a
  // failure, like 503.
  const Case cases[] = {
      {"no attributes", FakeResponse::json(200, R"({"data":{}})"), Kind::Found, ""},
      {"null year", FakeResponse::json(200, R"({"data":{"attributes":{"publicationYear":null}}})"), Kind::Found,
       ""},
      {"year as text", FakeResponse::json(200, R"({"data":{"attributes":{"publicationYear":"2020"}}})"),
       Kind::Unreachable, "the datacite reply for 10.1/d does not parse"},
      {"no data", FakeResponse::json(200, R"({})"), Kind::Unreachable, "the datacite reply for 10.1/d does not parse"},
      {"gone", FakeResponse::text(410, "gone"), Kind::Unreachable,
       "datacite upstream unavailable for 10.1/d after 1 attempt(s): HTTP 410"},
      {"busy", FakeResponse::text(503, "busy"), Kind::Unreachable,
       "datacite upstream unavailable for 10.1/d after 1 attempt(s): HTTP 503"},
      {"unknown", FakeResponse::text(404, "no"), Kind::NotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("GET", "/dc/dois/10.1/d", {c.reply});
    const LookupOutcome o = lookup_datacite_doi(datacite, IdentifierKind::doi, "10.1/d");
    EXPECT_EQ(o.kind, c.kind);
    if (o.kind == Kind::Unreachable) {
      EXPECT_EQ(message_of(o), c.message);
    }
    if (o.kind == Kind::Found) {
      EXPECT_EQ(o.metadata.title, "");
      EXPECT_EQ(o.metadata.year, std::nullopt);
      // None of these replies contains a DOI, so the draft must have taken it from the request.
      EXPECT_EQ(o.metadata.doi, "10.1/d");
    }
  }
  // One request for each case shows that DataCite is not retried, even after a 503 that Crossref
  // would get three tries for.
  EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST_F(DoiFixture, ChainCombinesCrossrefAndDatacite) {
  // An empty datacite list means that DataCite must not be asked in that case.
  struct Case {
    const char* name;
    std::vector<FakeResponse> crossref;
    std::vector<FakeResponse> datacite;
    Kind kind;
    std::optional<SourceOfTruth> source;
    const char* message;
  };
  const std::string dc = fixture("datacite_doi.json");
  // A record from either registry wins, even when Crossref failed first. If neither has one, a
  // failure outweighs a 404: with Crossref down and DataCite answering 404 the chain stays
  // Unreachable and reports Crossref's error, because the work may still exist there.
  const Case cases[] = {
      {"crossref knows it", {FakeResponse::json(200, fixture("crossref_work.json"))}, {}, Kind::Found,
       SourceOfTruth::crossref, ""},
      {"crossref 404, datacite knows it", {FakeResponse::text(404, "")}, {FakeResponse::json(200, dc)},
       Kind::Found, SourceOfTruth::datacite, ""},
      {"crossref down, datacite knows it", {FakeResponse::text(503, "")}, {FakeResponse::json(200, dc)},
       Kind::Found, SourceOfTruth::datacite, ""},
      {"crossref down, datacite 404", {FakeResponse::text(503, "")}, {FakeResponse::text(404, "")},
       Kind::Unreachable, std::nullopt, "crossref upstream unavailable for 10.1/c after 3 attempt(s): HTTP 503"},
      {"crossref 404, datacite down", {FakeResponse::text(404, "")}, {FakeResponse::text(500, "")},
       Kind::Unreachable, std::nullopt, "datacite upstream unavailable for 10.1/c after 1 attempt(s): HTTP 500"},
      {"neither knows it", {FakeResponse::text(404, "")}, {FakeResponse::text(404, "")}, Kind::NotFound,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its request count apart from the others.
    FakeHttpServer registry;
    registry.on("GET", "/works/10.1/c", c.crossref);
    if (!c.datacite.empty()) registry.on("GET", "/dc/dois/10.1/c", c.datacite);
    // Here the DataCite base has no trailing slash, which works as well as the form in the
    // fixture. The Crossref client still uses the fixture's fake sleeper for its retries.
    const DoiChain chain(make_crossref(registry.base_url()), new_datacite_client(std::nullopt, registry.url("/dc")));
    const LookupOutcome o = chain.lookup(IdentifierKind::doi, "10.1/c");
    EXPECT_EQ(o.kind, c.kind);
    if (c.source) {
      EXPECT_EQ(o.source, *c.source);
    }
    if (o.kind == Kind::Unreachable) {
      EXPECT_EQ(message_of(o), c.message);
    }
    if (c.datacite.empty()) {
      EXPECT_EQ(registry.request_count(), 1u);
    }
  }

  FakeHttpServer registry;
  const DoiChain chain(make_crossref(registry.base_url()), new_datacite_client(std::nullopt, registry.base_url()));
  EXPECT_EQ(chain.lookup(IdentifierKind::isbn, "10.1/c").kind, Kind::NotFound);
  EXPECT_EQ(registry.request_count(), 0u);
  // The chain names Crossref as its source, although a single lookup can come back marked as
  // DataCite.
  EXPECT_EQ(chain.source(), SourceOfTruth::crossref);
  EXPECT_TRUE(chain.supports(IdentifierKind::doi));
  EXPECT_FALSE(chain.supports(IdentifierKind::arxiv));
}

}  // namespace
}  // namespace tamrow::cite::audit
