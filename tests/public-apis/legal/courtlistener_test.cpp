/*
 * Checks the opinion search against a local fake server: the request it sends, the result it picks
 * and how failures are reported. A lookup has three ends: an error, a successful answer without a
 * hit, or a hit. Picking has two stages, first by the cite text and then by a comparison of case
 * names, which the `CaseNameGuard` test also covers on its own.
 */
#include "public-apis/legal/courtlistener.hpp"

#include "base/hash.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::public_apis::legal {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

const OpinionCitation kRoe{"Roe v. Wade", 410, "U.S.", 113};

// The server is declared before the client, whose initializer needs its address. `answer`
// registers a reply and searches at once, so one test can run many replies in turn.
class Opinions : public ::testing::Test {
 protected:
  Opinions() : c(new_courtlistener_client(server.base_url() + "/")) {
    c.limiter = nullptr;
    c.clock = &clock;
  }
  Lookup<CourtListenerHit> answer(FakeResponse reply, const OpinionCitation& cite = kRoe) {
    server.on("GET", "/api/rest/v4/search/", {std::move(reply)});
    return search_courtlistener_opinions(c, cite);
  }
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1767225600, 0}};
  CourtListenerClient c;
};

TEST_F(Opinions, FindsTheOpinionListingTheCiteText) {
  // The first result has the same volume but another page. The second lists the cite as `410 u.s.
  // 113`, so the match ignores case and looks through the whole citation list.
  const std::string body = R"({"count":2,"results":[
    {"absolute_url":"/opinion/1/doe-v-bolton/","caseName":"Doe v. Bolton","court":"scotus","citation":["410 U.S. 179"]},
    {"absolute_url":"/opinion/2/roe-v-wade/","caseName":"Roe v. Wade","dateFiled":"1973-01-22","court":"Supreme Court",
     "citation":["93 S. Ct. 705","410 u.s. 113"],"snippet":null}]})";
  auto got = answer(FakeResponse::json(200, body));
  // The lookup itself must succeed and also hold a hit; `**got` below relies on both.
  ASSERT_TRUE(got && *got) << (got ? "not found" : got.error().message());
  const CourtListenerHit& h = **got;
  // A relative URL is joined to the base without doubling the slash that the client was given.
  EXPECT_EQ(h.url, server.base_url() + "/opinion/2/roe-v-wade/");
  EXPECT_EQ(h.case_name, "Roe v. Wade");
  EXPECT_EQ(h.date_filed, "1973-01-22");
  EXPECT_EQ(h.court, "Supreme Court");
  // The hash is taken over the body exactly as received, not over parsed values.
  EXPECT_EQ(h.body_blake3, hash::blake3_hex(body));
  EXPECT_EQ(h.fetched_at, clock.now());
  const auto req = server.requests().at(0);
  // Name and cite are sent as two quoted phrases, with `%22` for the quotes and `%20` for spaces.
  EXPECT_EQ(req.query, "q=%22Roe%20v.%20Wade%22%20%22410%20U.S.%20113%22&type=o");
  EXPECT_EQ(req.header("User-Agent"), "tamrow-cite/0.1 (mailto:tamrow-user@example.invalid)");
  EXPECT_FALSE(req.header("Authorization"));
}

// The picked result must carry the whole cited name, not just its first
// word: "Roe v. Smith" is another case.
TEST(CaseNameGuard, EveryWordOfBothPartiesMustBeThere) {
  struct Case {
    const char* cited;
    const char* found;
    bool agree;
  };
  // Whole words are compared without regard to case, so `Monroe` does not stand in for `Roe`.
  // Extra words in the found name do no harm. An empty cited name demands nothing and agrees with
  // anything, while an empty found name fails a real one.
  const Case cases[] = {
      {"Roe v. Wade", "Roe v. Wade", true},
      {"Roe v. Wade", "Jane Roe, et al. v. Henry Wade", true},
      {"Brown v. Board of Education", "Brown v. Board of Education of Topeka", true},
      {"Roe v. Wade", "Roe v. Smith", false},
      {"Roe v. Wade", "Doe v. Bolton", false},
      {"Roe v. Wade", "Monroe v. Wadesboro", false},
      {"Miranda v. Arizona", "MIRANDA V. ARIZONA", true},
      {"In re Gault", "In re Gault", true},
      {"", "Anything", true},
      {"Roe v. Wade", "", false},
  };
  for (const auto& k : cases) EXPECT_EQ(case_names_agree(k.cited, k.found), k.agree) << k.cited << " / " << k.found;
}

TEST_F(Opinions, WhichResultIsTakenAndWhenItIsRefused) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> url;  // none: not found
  };
  // If no result lists the cite, only the first is considered: a rightly named second one is not
  // tried. Listing the cite is not enough either, as the name must still agree. Absolute URLs are
  // kept as they are, and an empty one stays empty instead of turning into the base address.
  const Case cases[] = {
      {"none lists the cite: first, named right",
       R"({"results":[{"absolute_url":"https://x.test/o/9","case_name":"Roe v. Wade"},{"absolute_url":"/o/2","case_name":"Roe v. Wade"}]})",
       "https://x.test/o/9"},
      {"none lists the cite: first is another case",
       R"({"results":[{"absolute_url":"/o/1","case_name":"Doe v. Bolton"},{"absolute_url":"/o/2","case_name":"Roe v. Wade"}]})",
       std::nullopt},
      {"listed result named otherwise",
       R"({"results":[{"absolute_url":"/o/1","case_name":"Roe v. Smith","citation":["410 U.S. 113"]}]})", std::nullopt},
      {"no case name", R"({"results":[{"absolute_url":"/o/1"}]})", std::nullopt},
      {"empty url", R"({"results":[{"absolute_url":"","case_name":"Roe v. Wade"}]})", ""},
      {"empty results", R"({"results":[]})", std::nullopt},
      {"no results key", R"({"count":0})", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = answer(FakeResponse::json(200, k.body));
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), k.url.has_value()) << k.name;
    if (k.url) EXPECT_EQ((*got)->url, *k.url) << k.name;
  }
}

TEST_F(Opinions, StatusesAndUnreadableBodies) {
  struct Case {
    FakeResponse reply;
    std::optional<std::string> error_starts;  // none: not found
  };
  std::vector<Case> cases;
  // A 404 is an ordinary "not found", unlike the other statuses here, which are errors.
  cases.push_back({FakeResponse::json(404, "{}"), std::nullopt});
  cases.push_back({FakeResponse::json(429, "{}"), "rate-limited (HTTP 429 Too Many Requests)"});
  cases.push_back({FakeResponse::json(503, "{}"), "rate-limited (HTTP 503 Service Unavailable)"});
  cases.push_back({FakeResponse::json(500, "{}"), "status 500 Internal Server Error"});
  cases.push_back({FakeResponse::json(200, R"("results")"), "json: invalid type: string \"results\", expected struct ResponseShape"});
  // Both spellings fill one field, so giving the two together is a duplicate.
  cases.push_back({FakeResponse::json(200, R"({"results":[{"caseName":"A","case_name":"B"}]})"),
                   "json: duplicate field `case_name` at line 1"});
  // Null is an error for a known field such as this one, though the null `snippet` in the earlier
  // test is accepted.
  cases.push_back({FakeResponse::json(200, R"({"results":[{"dateFiled":null}]})"), "json: invalid type: null"});
  cases.push_back({FakeResponse::json(200, R"({"results":[]} x)"), "json: trailing characters"});
  cases.push_back({FakeResponse::close_mid_body(R"({"results":)"), "body: "});
  // Not const, since each reply is moved into the server; the expected text stays usable
  // afterwards.
  for (auto& k : cases) {
    auto got = answer(std::move(k.reply));
    if (!k.error_starts) {
      ASSERT_TRUE(got && !*got);
      continue;
    }
    ASSERT_FALSE(got) << *k.error_starts;
    EXPECT_TRUE(got.error().message().starts_with(*k.error_starts)) << got.error().message();
  }
}

TEST_F(Opinions, UnparseableBaseIsATransportFailureWithoutARequest) {
  // Creating the client accepts any text; the bad address surfaces only when a search is made, as
  // an error value.
  CourtListenerClient bad = new_courtlistener_client("no scheme here");
  bad.limiter = nullptr;
  auto got = search_courtlistener_opinions(bad, kRoe);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("transport: ")) << got.error().message();
}

}  // namespace
}  // namespace tamrow::public_apis::legal
