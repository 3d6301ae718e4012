// Resolving an author against a fake OpenAlex: which path a query takes,
// how a name is encoded, and when a name search may pick an author.

#include "cite/authors/author_openalex.hpp"

#include "support/fake_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tamrow::cite::authors {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Empty arguments become an empty affiliation list and a JSON null. The doubled braces are fmt
// escapes for single ones. Values are inserted without JSON escaping, so they must not contain
// quotes or backslashes.
std::string author_json(const std::string& id, const std::string& name, const std::string& affil = "",
                        const std::string& orcid = "") {
  std::string affs = affil.empty() ? "[]" : fmt::format(R"([{{"institution":{{"display_name":"{}"}}}}])", affil);
  const std::string orcid_json = orcid.empty() ? "null" : "\"https://orcid.org/" + orcid + "\"";
  return fmt::format(R"({{"id":"https://openalex.org/{}","display_name":"{}","works_count":3,"cited_by_count":40,)"
                     R"("orcid":{},"affiliations":{}}})",
                     id, name, orcid_json, affs);
}

// The count in meta stays at 1 whatever the number of authors, so a resolver that trusted it over
// the results would fail the disambiguation test.
std::string page(const std::vector<std::string>& authors) {
  std::string out = R"({"meta":{"count":1},"results":[)";
  for (std::size_t i = 0; i < authors.size(); ++i) out += (i ? "," : "") + authors[i];
  return out + "]}";
}

class ResolveTest : public ::testing::Test {
 protected:
  // The extra slash at the end of the base URL must not show up in the request path; the tests
  // expect /authors and not //authors.
  ResolveTest() : client_(new_openalex_author_client("me@example.org", server_.base_url() + "/")) {}
  Result<AuthorCandidate, AuthorLookupError> resolve(const AuthorQuery& q) {
    return resolve_openalex_author(client_, q, listing_);
  }
  // The query comes back as it was sent, still percent-encoded, and at least one request must have
  // been made.
  std::string last_query() { return server_.requests().back().query; }

  // The order of these members matters: the client is built from the server's address, so the
  // server has to be declared first.
  FakeHttpServer server_;
  OpenAlexAuthorClient client_;
  // Collects the listing over all calls within one test and is not cleared in between.
  std::ostringstream listing_;
};

TEST_F(ResolveTest, OrcidWinsOverIdAndIdOverName) {
  server_.on("GET", "/authors",
             {FakeResponse::json(200, page({author_json("A1", "Ada Lovelace", "", "0000-0002-1825-0097")}))});
  server_.on("GET", "/authors/A2", {FakeResponse::json(200, author_json("A2", "Other"))});

  // Every field is filled, so the request shows which one wins. The link prefix stands there twice
  // and both copies have to go before the ORCID is put into the filter.
  AuthorQuery q{"Ada", "https://orcid.org/https://orcid.org/0000-0002-1825-0097", "A2", "x", true};
  auto a = resolve(q);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->id, "A1");
  // A lookup by ORCID needs one record, hence per_page=1, where the name search asks for ten.
  EXPECT_EQ(last_query(), "filter=orcid:0000-0002-1825-0097&per_page=1&mailto=me@example.org");
  EXPECT_EQ(server_.requests().back().header("User-Agent"), openalex_author_user_agent());

  // The id is given as a link here and is reduced to A2 for the path.
  auto b = resolve(AuthorQuery{"Ada", std::nullopt, "https://openalex.org/A2", std::nullopt, false});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->id, "A2");
  EXPECT_EQ(server_.requests().back().path, "/authors/A2");
  EXPECT_EQ(last_query(), "mailto=me@example.org");
}

TEST_F(ResolveTest, TypedIdentifiersCannotAddQueryParameters) {
  // The prefix route answers both the list and the single author path. What resolve returns is
  // ignored, as this test looks at the requests.
  server_.on_prefix("GET", "/authors", {FakeResponse::json(200, R"({"results":[]})")});
  (void)resolve(AuthorQuery{"", std::nullopt, "A1?per_page=200&x=", std::nullopt, false});
  (void)resolve(AuthorQuery{"", "0000-0001&per_page=200", std::nullopt, std::nullopt, false});
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The question mark in the typed id opens no query of its own; per_page=200 does not turn up
  // among the parameters.
  EXPECT_EQ(reqs[0].query, "mailto=me@example.org");
  // The ampersand becomes %26 and the equals sign %3D, so the typed text stays within the filter
  // value and per_page keeps its value 1.
  EXPECT_EQ(reqs[1].query, "filter=orcid:0000-0001%26per_page%3D200&per_page=1&mailto=me@example.org");
}

TEST_F(ResolveTest, FailureMessagesTellTheUserWhatToPass) {
  server_.on("GET", "/authors", {FakeResponse::json(200, R"({"results":[]})")});
  server_.on("GET", "/authors/A404", {FakeResponse::json(404, R"({"error":"not found"})")});
  server_.on("GET", "/authors/A500", {FakeResponse::json(500, R"({"error":"boom"})")});
  server_.on("GET", "/authors/Ahtml", {FakeResponse::text(200, "<html>busy</html>", "text/html")});
  const std::string base = server_.base_url();
  struct Case {
    AuthorQuery query;
    std::string message;
  };
  // A name made of blanks counts as no name. Messages repeat the identifier as the user typed it,
  // link included, although the request carries the bare form. A 404 reads as a plain "no author",
  // while a 500 or an HTML page keeps the address and a prefix naming the lookup.
  const Case cases[] = {
      {{" \t ", {}, {}, {}, false}, "supply an author name, --orcid, or --openalex-id"},
      {{"", "https://orcid.org/0000-0001", {}, {}, false}, "no OpenAlex author for ORCID https://orcid.org/0000-0001"},
      {{"Nobody", {}, {}, {}, true}, "no OpenAlex authors matched 'Nobody'"},
      {{"", {}, "A404", {}, false}, "no OpenAlex author with id A404"},
      {{"", {}, "A500", {}, false},
       "id lookup: openalex upstream unavailable for " + base +
           "/authors/A500?mailto=me@example.org after 1 attempt(s): status 500 Internal Server Error"},
      {{"", {}, "Ahtml", {}, false},
       "id lookup: the openalex reply for " + base + "/authors/Ahtml?mailto=me@example.org does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = resolve(c.query);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The stream gathers output from all the cases, so this one check shows that none of them
  // printed a listing.
  EXPECT_TRUE(listing_.str().empty());
}

// An overloaded service must not be reported as "no authors matched", which would make the user
// doubt the name.
TEST_F(ResolveTest, AnErrorReplyIsNotNobody) {
  server_.on("GET", "/authors", {FakeResponse::json(503, R"({"error":"overloaded"})")});
  auto r = resolve(AuthorQuery{"Ada", {}, {}, {}, true});
  ASSERT_FALSE(r.has_value());
  // Compares the beginning alone, because the rest holds the address of the fake server. The ORCID
  // lookup below has a prefix of its own.
  EXPECT_EQ(r.error().message().rfind("author search: openalex upstream unavailable for ", 0), 0u) << r.error().message();
  auto o = resolve(AuthorQuery{"", "0000-0001", {}, {}, false});
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message().rfind("orcid lookup: ", 0), 0u) << o.error().message();
}

TEST_F(ResolveTest, UndecodableSearchReplies) {
  // The replies are served in turn, one per pass of the loop: first an object with the results key
  // twice, then an HTML page. The repeated key is refused rather than settled in favour of one of
  // the two.
  server_.on("GET", "/authors", {FakeResponse::json(200, R"({"results":[],"results":[]})"),
                                 FakeResponse::text(200, "<html></html>", "text/html")});
  for (int i = 0; i < 2; ++i) {
    auto r = resolve(AuthorQuery{"Ada", {}, {}, {}, true});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "author search: the openalex reply for " + server_.base_url() +
                                       "/authors?search=Ada&per_page=10&mailto=me@example.org does not parse");
    // The kind separates a failed lookup from an author who was not found, and the cause keeps the
    // underlying error for the caller.
    EXPECT_EQ(r.error().kind, AuthorLookupError::Kind::lookup);
    ASSERT_TRUE(r.error().cause);
    EXPECT_EQ(r.error().cause->kind(), CiteErrorKind::MalformedReply);
  }
}

// A reply is the author's only when it is an author record carrying the
// ORCID or id asked for; anything else is named and never taken.
TEST_F(ResolveTest, AReplyAboutSomeoneElseIsNotTheAuthor) {
  // The record has an id and a name and so could be decoded as an author; the W in its id is what
  // gives it away.
  const std::string work = R"({"id":"https://openalex.org/W123","display_name":"A Paper","cited_by_count":9})";
  const std::string orcid = "0000-0002-1825-0097";
  struct Case {
    const char* name;
    AuthorQuery query;
    std::string reply;
    std::string message;  // empty when the author is taken
  };
  // The ORCID is compared without regard to case, so the link ending in a small x accepts the
  // record with a capital X. In the last case the first hit is a proper author and the top-hit
  // flag is set, yet the one work in the page still makes the whole search fail.
  const Case cases[] = {
      {"orcid_answered_by_a_work", {"", orcid, {}, {}, false}, page({work}),
       "OpenAlex answered the lookup of ORCID " + orcid + " with https://openalex.org/W123, which is not an author"},
      {"orcid_answered_by_another_orcid", {"", orcid, {}, {}, false},
       page({author_json("A9", "Someone", "", "0000-0001-5109-3700")}),
       "OpenAlex answered the lookup of ORCID " + orcid +
           " with author https://openalex.org/A9 with ORCID https://orcid.org/0000-0001-5109-3700"},
      {"orcid_answered_by_an_author_without_one", {"", orcid, {}, {}, false}, page({author_json("A9", "Someone")}),
       "OpenAlex answered the lookup of ORCID " + orcid + " with author https://openalex.org/A9, who has no ORCID"},
      {"orcid_as_a_link_with_a_small_x", {"", "https://orcid.org/0000-0002-1694-233x", {}, {}, false},
       page({author_json("A7", "Ex", "", "0000-0002-1694-233X")}), ""},
      {"id_answered_by_a_work", {"", {}, "A5", {}, false}, work,
       "OpenAlex answered the lookup of author A5 with https://openalex.org/W123, which is not an author"},
      {"id_answered_by_another_author", {"", {}, "https://openalex.org/A5", {}, false}, author_json("A6", "Six"),
       "OpenAlex answered the lookup of author https://openalex.org/A5 with author https://openalex.org/A6, who has "
       "no ORCID"},
      {"name_search_answered_with_a_work", {"Ada", {}, {}, {}, true}, page({author_json("A1", "Ada"), work}),
       "OpenAlex answered the author search for 'Ada' with https://openalex.org/W123, which is not an author"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `on` replaces the route's earlier script.
    server_.on("GET", c.query.openalex_id ? "/authors/A5" : "/authors", {FakeResponse::json(200, c.reply)});
    auto r = resolve(c.query);
    // An empty message marks the case in which the author is accepted, so the checks for an error
    // are skipped.
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // The reply was readable but about someone else, so it counts as not found and not as a failed
    // lookup.
    EXPECT_EQ(r.error().kind, AuthorLookupError::Kind::not_found);
  }
}

TEST(SearchEncoding, CharactersAndNames) {
  // A space turns into a plus sign and the apostrophe into %27.
  EXPECT_EQ(encode_search_text("Ann O'Brien"), "Ann+O%27Brien");
  // Blanks at both ends are encoded, not trimmed, and the accented letter is encoded as its two
  // UTF-8 bytes.
  EXPECT_EQ(encode_search_text(" Jos\xC3\xA9 "), "+Jos%C3%A9+");
  EXPECT_EQ(encode_search_text("a-b.c_d9&x=1"), "a-b.c_d9%26x%3D1");
  // A byte that is not valid UTF-8 is encoded by itself instead of being dropped or replaced.
  EXPECT_EQ(encode_search_text("\xFF"), "%FF");
  // The code point 4E2D takes three bytes in UTF-8: 1110 0100, 1011 1000 and 1010 1101, which are
  // E4, B8 and AD.
  EXPECT_EQ(encode_search_char(U'\u4e2d'), "%E4%B8%AD");
}

TEST_F(ResolveTest, NameSearchSendsTheEncodedName) {
  server_.on("GET", "/authors", {FakeResponse::json(200, page({author_json("A1", "Ann")}))});
  // The leading space is sent as a plus, as the name is not trimmed for the search. The top-hit
  // flag is set because even a single hit is not taken without it or a hint.
  ASSERT_TRUE(resolve(AuthorQuery{" Ann O'Brien", {}, {}, {}, true}).has_value());
  EXPECT_EQ(last_query(), "search=+Ann+O%27Brien&per_page=10&mailto=me@example.org");
}

TEST_F(ResolveTest, DisambiguationIsGated) {
  // A3 alone has Oxford, while A5 and A6 both have MIT, so one hint is unique and the other is
  // not. A0 has no affiliation, which shows that the top hit is not chosen among the matches.
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i)
    ten.push_back(author_json(fmt::format("A{}", i), fmt::format("Jane Doe {}", i),
                              i == 3 ? "University of Oxford" : (i == 5 || i == 6 ? "MIT" : "")));
  server_.on("GET", "/authors", {FakeResponse::json(200, page(ten))});

  // A hint that matches exactly one candidate picks it, even when it is not first.
  auto one = resolve(AuthorQuery{"Jane Doe", {}, {}, "oxford", false});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, "A3");

  // A hint matching two, with the top-hit flag, takes the first of the whole list.
  auto top = resolve(AuthorQuery{"Jane Doe", {}, {}, "mit", true});
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->id, "A0");

  // Otherwise the first eight are listed and the user must choose.
  auto ambiguous = resolve(AuthorQuery{"Jane Doe", {}, {}, "mit", false});
  ASSERT_FALSE(ambiguous.has_value());
  // The message is short because the candidates themselves go to the listing stream.
  EXPECT_EQ(ambiguous.error().message(), "disambiguation required; re-run with --openalex-id");
  // The two earlier calls were resolved, so they must have printed nothing; otherwise the heading
  // would not be at position 0.
  const std::string out = listing_.str();
  EXPECT_EQ(out.rfind("ambiguous author 'Jane Doe'; pass --openalex-id <id> (or --orcid, or an --affiliation that "
                      "uniquely matches):\n",
                      0),
            0u);
  // Counting from A0, the eighth candidate is A7 and A8 is the first one left out.
  EXPECT_NE(out.find("  A7 "), std::string::npos);
  EXPECT_EQ(out.find("  A8 "), std::string::npos);
  // One heading and eight candidates make nine lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
}

// One hit may still be the wrong person, so the user has to confirm it by passing an id, a hint or
// the flag.
TEST_F(ResolveTest, ASingleHitIsStillListedWithoutHintOrFlag) {
  server_.on("GET", "/authors", {FakeResponse::json(200, page({author_json("A1", "Ada")}))});
  auto r = resolve(AuthorQuery{"Ada", {}, {}, {}, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(listing_.str().find("affil=[]"), std::string::npos);
}

TEST(AuthorCandidate, AffiliationsDropOnlyConsecutiveRepeats) {
  // The second A directly follows the first once the null institution is skipped, so it is
  // dropped. The entry with just years and the one with an empty name add nothing. The last known
  // institutions follow with B and A, and this A stays because B stands before it, which gives A,
  // B, A.
  auto author = json::from_text<OaAuthor>(R"({"id":"https://openalex.org/A9","display_name":"X",
      "affiliations":[{"institution":{"display_name":"A"}},{"institution":null},{"institution":{"display_name":"A"}},
                      {"years":[2020]},{"institution":{"display_name":""}}],
      "last_known_institutions":[{"display_name":"B"},{"display_name":"A"}]})");
  ASSERT_TRUE(author.has_value()) << author.error().message();
  auto c = to_author_candidate(std::move(*author));
  // The link prefix is removed from the id.
  EXPECT_EQ(c.id, "A9");
  EXPECT_EQ(c.affiliations, (std::vector<std::string>{"A", "B", "A"}));
  // The reply has no works_count, and the candidate then gets zero.
  EXPECT_EQ(c.works_count, 0u);
}

TEST(AuthorCandidate, ListingLine) {
  AuthorCandidate c{"A5024681357", "Jane \"JD\" Doe", std::nullopt, 12, 345, {"Oxford", "MIT", "ETH"}};
  // Two of the three affiliations are shown, in quotes, while the quotes inside the name are
  // printed as they are. The padding is part of the expected text, so a change of column width
  // breaks this test.
  EXPECT_EQ(candidate_line(c),
            "  A5024681357   Jane \"JD\" Doe                  works=12    cited=345     affil=[\"Oxford\", \"MIT\"]\n");
}

TEST(AuthorCandidate, AffiliationHintMatching) {
  EXPECT_TRUE(affiliation_matches({"University of Oxford"}, "OXFORD"));
  // Letter case is ignored beyond ASCII too: the capital U with umlaut matches the small one.
  EXPECT_TRUE(affiliation_matches({"ETH Z\xC3\x9CRICH"}, "z\xC3\xBCrich"));
  // The hint is looked for as a part of each affiliation, and an empty hint is part of any text.
  // With no affiliation at all there is nothing to match, so the next line expects false.
  EXPECT_TRUE(affiliation_matches({"X"}, ""));
  EXPECT_FALSE(affiliation_matches({}, ""));
  EXPECT_FALSE(affiliation_matches({"Cambridge"}, "oxford"));
}

}  // namespace
}  // namespace tamrow::cite::authors
