/*
 * Drives the Federal Register citation lookup against a local fake HTTP server and checks which
 * documents it accepts. The fixture points a client at the server; a test scripts replies for the
 * documents path, runs the lookup, then inspects the result or the recorded request. A result has
 * two layers: the outer one tells an error from an answer, the inner one "not found" from a hit,
 * so the outer layer is checked first.
 */
#include "public-apis/legal/fedreg.hpp"

#include "base/hash.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::public_apis::legal {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

// Declaration order matters: the constructor takes the base URL from server and stores the address
// of clock, so both stand before c and are destroyed after it.
class FederalRegister : public ::testing::Test {
 protected:
  FederalRegister() : c(new_fedreg_client(server.base_url())) {
    c.limiter = nullptr;
    c.clock = &clock;
  }
  Lookup<FedRegHit> answer(const std::string& body, FederalRegisterCitation cite = {85, 100}) {
    server.on("GET", "/api/v1/documents.json", {FakeResponse::json(200, body)});
    return lookup_federal_register_citation(c, cite);
  }
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1767225600, 0}};
  FedRegClient c;
};

TEST_F(FederalRegister, AsksForTheCitationWithTheFieldsThatLocateEachDocument) {
  const std::string body = R"({"count":1,"results":[{"title":"Air Plan Approval","document_number":"2019-28197",
    "html_url":"https://www.federalregister.gov/d/2019-28197","publication_date":"2020-01-02",
    "citation":"85 FR 100","volume":85,"start_page":100,"end_page":103}]})";
  auto got = answer(body);
  ASSERT_TRUE(got && *got);
  // The digest covers the body exactly as sent, and the time can be compared for equality because
  // the manual clock stands still.
  EXPECT_EQ(**got, (FedRegHit{"https://www.federalregister.gov/d/2019-28197", "Air Plan Approval", "2019-28197",
                              "2020-01-02", hash::blake3_hex(body), clock.now()}));
  const auto req = server.requests().at(0);
  // The closing ampersand pins the end of the page number: a query for page 1000 would not match.
  EXPECT_TRUE(req.query.starts_with("conditions[citation]=85%20FR%20100&")) << req.query;
  for (const char* f : {"citation", "volume", "start_page", "end_page", "html_url", "title"})
    EXPECT_NE(req.query.find(std::string("fields[]=") + f), std::string::npos) << f;
}

// The answer must be the document asked for, not merely the first one
// the search returned.
TEST_F(FederalRegister, OnlyTheCitedDocumentIsAccepted) {
  struct Case {
    const char* name;
    const char* results;
    std::optional<std::string> number;  // none: not found
  };
  // The citation asked for is 85 FR 100. C spans pages 98 to 120 and so contains page 100, F stops
  // at 99, and E has the right page in volume 84.
  const Case cases[] = {
      {"first is another document, second is it",
       R"([{"document_number":"A","citation":"85 FR 2000","volume":85,"start_page":2000,"end_page":2004},
           {"document_number":"B","citation":"85 FR 100","volume":85,"start_page":100,"end_page":101}])",
       "B"},
      {"pinpoint page inside a document", R"([{"document_number":"C","citation":"85 FR 98","volume":85,"start_page":98,"end_page":120}])",
       "C"},
      {"citation text alone, other spacing and case", R"([{"document_number":"D","citation":"85  fr 100"}])", "D"},
      {"same page, other volume", R"([{"document_number":"E","citation":"84 FR 100","volume":84,"start_page":100,"end_page":100}])",
       std::nullopt},
      {"pages end before the cited one", R"([{"document_number":"F","volume":85,"start_page":90,"end_page":99}])",
       std::nullopt},
      {"nothing to check against", R"([{"document_number":"G","title":"Anything"}])", std::nullopt},
      {"no results", "[]", std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = answer(std::string(R"({"results":)") + k.results + "}");
    ASSERT_TRUE(got) << k.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), k.number.has_value()) << k.name;
    if (k.number) EXPECT_EQ((*got)->document_number, *k.number) << k.name;
  }
}

TEST_F(FederalRegister, StatusesMapAsForEveryLookup) {
  // Replies are used up in order, so 404, 429 and 502 belong to the first, second and third lookup
  // below.
  server.on("GET", "/api/v1/documents.json",
            {FakeResponse::json(404, "{}"), FakeResponse::json(429, "{}"), FakeResponse::json(502, "{}")});
  auto not_found = lookup_federal_register_citation(c, {85, 100});
  ASSERT_TRUE(not_found && !*not_found);
  EXPECT_EQ(lookup_federal_register_citation(c, {85, 100}).error().message(), "rate-limited (HTTP 429 Too Many Requests)");
  EXPECT_EQ(lookup_federal_register_citation(c, {85, 100}).error().message(), "status 502 Bad Gateway");
  // A row that cannot be decoded is an error, so a malformed answer is not mistaken for a missing
  // document.
  auto bad = answer(R"({"results":[{"title":null}]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("json: ")) << bad.error().message();
}

}  // namespace
}  // namespace tamrow::public_apis::legal
