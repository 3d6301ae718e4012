/*
 * Checks the Crossref search that looks an article up by its title. Title normalisation and
 * matching are tested first as plain functions, since they decide whether a hit counts. The search
 * then runs against a local HTTP server with canned replies, and each outcome is one of three: a
 * match, a successful lookup with no match, or an error whose text names the stage that failed.
 * Rate limiting is switched off except in the last test, which installs its own limiter on a
 * manual clock.
 */
#include "public-apis/crossref/article_search.hpp"

#include "base/hash.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::public_apis::crossref {
namespace {

using namespace std::chrono_literals;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

struct TitleCase {
  const char* query;
  const char* candidate;
  bool match;
};

TEST(ArticleTitles, NormaliseLikeWritersMeanThem) {
  EXPECT_EQ(normalise_article_title("Self-Attention: A Review"), "self attention a review");
  // An apostrophe, straight or curly, vanishes and joins its neighbours, so O'Brien becomes
  // obrien. Other punctuation separates words, and a run of separators shrinks to one space with
  // none left at the ends.
  EXPECT_EQ(normalise_article_title("  O'Brien__and\tthe  Net. "), "obrien and the net");
  EXPECT_EQ(normalise_article_title("SCHRÖDINGER’s Cat"), "schrödingers cat");
  EXPECT_EQ(normalise_article_title("?!..."), "");
}

TEST(ArticleTitles, MatchByWholeWordsOrCloseWordSets) {
  // A title matches when one side contains the other as whole words, in either direction, or when
  // the shared words are a large enough part of all distinct words. With 10 and 10 words sharing
  // 9, that part is 9 / (10 + 10 - 9), about 0.82, and fails; 19/21, about 0.90, passes. A title
  // that normalises to nothing matches nothing, not even itself.
  const TitleCase cases[] = {
      {"Attention Is All You Need", "Attention is all you need.", true},
      {"Deep residual learning", "Deep Residual Learning for Image Recognition", true},
      {"Residual", "Deep Residual Learning for Image Recognition", true},
      // A short title found only inside a longer word is another work.
      {"net", "Internet Protocol Version 6", false},
      {"Learning", "Deep Residual Learnings", false},
      {"Deep Residual Learning for Image Recognition", "residual learning", true},
      // 7 and 7 words sharing 6: 6/8.
      {"a1 a2 a3 a4 a5 a6 x", "a1 a2 a3 a4 a5 a6 y", false},
      // 10 and 10 sharing 9: 9/11.
      {"a1 a2 a3 a4 a5 a6 a7 a8 a9 x", "a1 a2 a3 a4 a5 a6 a7 a8 a9 y", false},
      // 20 and 20 sharing 19: 19/21.
      {"b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 b11 b12 b13 b14 b15 b16 b17 b18 b19 x",
       "b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 b11 b12 b13 b14 b15 b16 b17 b18 b19 y", true},
      {"", "Anything", false},
      {"...", "...", false},
      {"Graph Theory", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(article_titles_match(c.query, c.candidate), c.match) << c.query << " / " << c.candidate;
}

// The items are spliced in as raw JSON: an empty string gives an empty list, and several hits are
// joined by commas.
std::string reply_with(const std::string& items) { return R"({"status":"ok","message":{"items":[)" + items + "]}}"; }

class Search : public ::testing::Test {
 protected:
  Search() : s(new_crossref_article_search(server.base_url() + "//")) {
    s.limiter = nullptr;
    s.clock = &clock;
  }
  Lookup<CrossrefArticleMatch> answer(FakeResponse reply, std::string_view title = "Deep residual learning") {
    server.on("GET", "/works", {std::move(reply)});
    return search_crossref_articles(s, title);
  }
  // Has to be declared before s, because members are initialised in declaration order and s is
  // built from the server's base URL.
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1767225600, 5}};
  CrossrefArticleSearch s;
};

TEST_F(Search, MatchingFirstHitGivesItsDoiAndMetadata) {
  const std::string body = reply_with(
      R"({"DOI":"10.1109/CVPR.2016.90","title":["Deep Residual Learning for Image Recognition"],)"
      R"("container-title":["CVPR",""],"published":{"date-parts":[[2016,6]]},"score":12.5})");
  server.on("GET", "/works", {FakeResponse::json(200, body)});
  auto got = search_crossref_articles(s, "Schrödinger's cat", "He Zhang");
  ASSERT_TRUE(got) << got.error().message();
  // Two layers are checked: the lookup succeeded, and the optional inside it is empty.
  EXPECT_FALSE(*got);  // the title differs: asked, no match

  auto hit = search_crossref_articles(s, "Deep residual learning");
  ASSERT_TRUE(hit && *hit);
  const CrossrefArticleMatch& m = **hit;
  EXPECT_EQ(m.doi, "10.1109/CVPR.2016.90");
  EXPECT_EQ(m.title, "Deep Residual Learning for Image Recognition");
  EXPECT_EQ(m.container, "CVPR");
  EXPECT_EQ(m.year, 2016);
  // The fingerprint is the first 16 hex digits of the hash over the body as sent, so a change in
  // any field of the reply alters it.
  EXPECT_EQ(m.content_blake3, hash::blake3_hex(body).substr(0, 16));
  EXPECT_EQ(m.as_of, clock.now());

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The trailing slashes of the base are gone; the hint widens the query.
  EXPECT_EQ(reqs[0].path, "/works");
  // The title is sent as written, not normalised. Its UTF-8 bytes are percent-encoded, so ö
  // becomes %C3%B6, and a space becomes %20 rather than a plus sign.
  EXPECT_EQ(reqs[0].query, "query.bibliographic=Schr%C3%B6dinger%27s%20cat%20He%20Zhang&rows=3");
  EXPECT_EQ(reqs[1].query, "query.bibliographic=Deep%20residual%20learning&rows=3");
  EXPECT_EQ(reqs[0].header("User-Agent"),
            "tamrow-cite/0.1 (mailto:tamrow-user@example.invalid); Crossref article lookup");
}

TEST_F(Search, OnlyTheFirstHitIsJudged) {
  struct Case {
    const char* name;
    std::string body;
    bool match;
  };
  // Every row is a successful lookup, and only the match differs. In the array form, fields are
  // read by position: the nested lists are the reply, its message, the items and one item, which
  // starts with the DOI and the titles.
  const Case cases[] = {
      {"right work second", reply_with(R"({"DOI":"10.1/x","title":["Unrelated"]},{"DOI":"10.1/y","title":["Deep residual learning"]})"), false},
      {"no items", reply_with(""), false},
      {"empty message", R"({"message":{}})", false},
      {"no title", reply_with(R"({"DOI":"10.1/x"})"), false},
      {"empty first title", reply_with(R"({"DOI":"10.1/x","title":["","Deep residual learning"]})"), false},
      {"array form", R"([[[["10.1/x",["Deep residual learning"],[],null]]]])", true},
  };
  for (const auto& c : cases) {
    auto got = answer(FakeResponse::json(200, c.body));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value(), c.match) << c.name;
  }
}

TEST_F(Search, FirstHitWithoutDoiOrDateStillMatches) {
  auto got = answer(FakeResponse::json(200, reply_with(R"({"title":["Deep residual learning"],"published":null})")));
  ASSERT_TRUE(got && *got);
  // A missing DOI becomes an empty string, while a missing year or container stays unset.
  EXPECT_EQ((*got)->doi, "");
  EXPECT_EQ((*got)->year, std::nullopt);
  EXPECT_EQ((*got)->container, std::nullopt);
}

TEST_F(Search, FailuresAreReportedAsText) {
  struct Case {
    FakeResponse reply;
    std::string starts;
  };
  // 503 counts as rate limiting just like 429, but 500 does not. The 200 replies fail in decoding,
  // except the last, whose connection closes before the body is complete.
  std::vector<Case> cases;
  cases.push_back({FakeResponse::json(503, "{}"), "rate-limited (HTTP 503 Service Unavailable)"});
  cases.push_back({FakeResponse::json(429, "{}"), "rate-limited (HTTP 429 Too Many Requests)"});
  cases.push_back({FakeResponse::json(500, "{}"), "status 500 Internal Server Error"});
  cases.push_back({FakeResponse::json(404, "{}"), "status 404 Not Found"});
  cases.push_back({FakeResponse::json(200, "{}"), "json: missing field `message`"});
  cases.push_back({FakeResponse::json(200, "[]"), "json: invalid length 0"});
  cases.push_back({FakeResponse::json(200, R"({"message":{"items":[{"title":"x"}]}})"), "json: invalid type"});
  cases.push_back({FakeResponse::json(200, R"({"message":{},"message":{}})"), "json: duplicate field `message`"});
  cases.push_back({FakeResponse::close_mid_body(R"({"message":)"), "body: "});
  for (auto& c : cases) {
    auto got = answer(std::move(c.reply));
    ASSERT_FALSE(got) << c.starts;
    EXPECT_TRUE(got.error().message().starts_with(c.starts)) << got.error().message();
  }
}

TEST_F(Search, OversizedReplyIsRefusedUnread) {
  s.max_body_bytes = 64;
  // The padding is legal JSON whitespace, so without the 64-byte limit this reply would decode as
  // an empty result.
  auto got = answer(FakeResponse::json(200, reply_with(std::string(200, ' '))));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LookupError::Kind::Body);
}

TEST_F(Search, UnreachableRegistryIsATransportError) {
  CrossrefArticleSearch dead = new_crossref_article_search("http://127.0.0.1:1");
  dead.limiter = nullptr;
  auto got = search_crossref_articles(dead, "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("transport: ")) << got.error().message();
  CrossrefArticleSearch bad = new_crossref_article_search("not a url");
  bad.limiter = nullptr;
  EXPECT_EQ(search_crossref_articles(bad, "x").error().kind, LookupError::Kind::Transport);
}

// Searches are spaced as the registry's public host, wherever the base
// points, and across processes through its state file.
TEST_F(Search, SpacedAsTheRegistryHost) {
  tamrow::testing::TempDir state;
  time::ManualClock mono{time::UtcTime{1767225600, 0}};
  // The sleeper is tied to the same clock the limiter reads, so waits are recorded and the test
  // takes no real time.
  time::RecordingSleeper sleeper(&mono);
  HostRateLimiterOptions o;
  o.monotonic = &mono;
  o.wall = &mono;
  o.sleeper = &sleeper;
  o.state_dir = [d = state.path()] { return d; };
  HostRateLimiter limiter(std::move(o));
  s.limiter = &limiter;
  server.on("GET", "/works", {FakeResponse::json(200, reply_with(""))});
  ASSERT_TRUE(search_crossref_articles(s, "a"));
  ASSERT_TRUE(search_crossref_articles(s, "b"));
  // The first search goes straight through. The clock stands still between the two, so the second
  // waits the full second.
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>{1000ms});
  EXPECT_TRUE(std::filesystem::exists(state.path() / "api.crossref.org"));
  EXPECT_FALSE(std::filesystem::exists(state.path() / "127.0.0.1"));
}

}  // namespace
}  // namespace tamrow::public_apis::crossref
