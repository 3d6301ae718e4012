// Listing an author's works from a fake OpenAlex: the request, and how each
// work is reduced (DOI, arXiv id, PDF link, the author on the work, co-authors).

#include "cite/authors/author_works.hpp"

#include "support/fake_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tamrow::cite::authors {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Compares URL text, with no server started here: the base address need only come back as the
// prefix. The fixed select list and the mailto address close both URLs, so a field added to the
// request must be added here too.
TEST(WorksRequest, PageSizeFilterAndAuthorKey) {
  auto client = new_openalex_author_client("me@example.org", "http://127.0.0.1:1");
  const std::string select =
      "&select=doi,title,publication_year,cited_by_count,ids,best_oa_location,primary_location,locations,"
      "open_access,authorships&mailto=me@example.org";
  // The author may be given as a full OpenAlex address or as a bare key; both calls end in
  // author.id:A1. With no start year the filter has just two terms.
  EXPECT_EQ(openalex_works_url(client, "https://openalex.org/A1", 50, std::nullopt),
            "http://127.0.0.1:1/works?filter=author.id:A1,has_doi:true&sort=cited_by_count:desc&per_page=50" + select);
  // A page size of 0 asks for the largest page, 200. The year 2015 becomes
  // from_publication_date:2015-01-01 and joins the comma-separated filter, ahead of the sort.
  EXPECT_EQ(openalex_works_url(client, "A1", 0, 2015),
            "http://127.0.0.1:1/works?filter=author.id:A1,has_doi:true,from_publication_date:2015-01-01"
            "&sort=cited_by_count:desc&per_page=200" + select);
  // Zero and sizes from 200 upward give 200, while 199 passes unchanged. Both sides of the limit
  // are held here.
  for (std::uint32_t top : {0u, 200u, 500u, 1000u}) EXPECT_EQ(works_page_size(top), 200u) << top;
  EXPECT_EQ(works_page_size(199), 199u);
}

// Parses one work and reduces it as seen by author A1. A parse or reduction failure is recorded
// without stopping, and an empty AuthorWork comes back so that the caller can still compare.
// ASSERT macros can't be used here because they need a function returning void.
AuthorWork reduce(const std::string& work_json) {
  auto w = json::from_text<OaWork>(work_json);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  // The work is moved out of the parse result, so w's value must not be read again after this
  // call.
  auto r = reduce_openalex_work(w ? std::move(*w) : OaWork{}, "A1");
  EXPECT_TRUE(r.has_value()) << work_json;
  return r ? *r : AuthorWork{};
}

TEST(WorkReduction, ArxivIdentifiers) {
  struct Case {
    const char* work;
    std::optional<std::string> arxiv;
  };
  // In the first row the DOI wins: 10.48550/arXiv.2101.00001 gives 2101.00001, not the 9999.99999
  // of the landing page. In the other matches the version stays, while .pdf, a query, a fragment,
  // a trailing slash and a doubled abs/ go. An arxiv.org address that holds no identifier, such as
  // /list/new, does not end the search: the primary location is still tried. Old-style identifiers
  // are lowercased, and the same path on another host counts for nothing.
  const Case cases[] = {
      {R"({"doi":"https://doi.org/10.48550/arXiv.2101.00001","primary_location":{"landing_page_url":"https://arxiv.org/abs/9999.99999"}})",
       "2101.00001"},
      {R"({"doi":"https://doi.org/10.1/x","primary_location":{"landing_page_url":"https://arxiv.org/abs/2101.00001v2"}})",
       "2101.00001v2"},
      {R"({"doi":"https://doi.org/10.1/x","primary_location":{"pdf_url":"http://arxiv.org/pdf/2101.00001v2.pdf"}})",
       "2101.00001v2"},
      {R"({"doi":"https://doi.org/10.1/x","locations":[{"landing_page_url":"https://arxiv.org/abs/2101.00001v2?download=1"}]})",
       "2101.00001v2"},
      {R"({"doi":"https://doi.org/10.1/x","locations":[{"landing_page_url":"https://arxiv.org/abs/abs/2101.00001v2/#s1"}]})",
       "2101.00001v2"},
      {R"({"doi":"https://doi.org/10.1/x","best_oa_location":{"pdf_url":"https://pub.example/x.pdf","landing_page_url":"https://arxiv.org/list/new"},
          "primary_location":{"landing_page_url":"https://arxiv.org/abs/2101.00001"}})",
       "2101.00001"},
      {R"({"doi":"https://doi.org/10.1/x","primary_location":{"landing_page_url":"https://arxiv.org/abs/math.GT/0309136"}})",
       "math.gt/0309136"},
      {R"({"doi":"https://doi.org/10.1/x","primary_location":{"landing_page_url":"https://example.org/abs/2101.00001"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    EXPECT_EQ(reduce(c.work).arxiv_id, c.arxiv);
  }
}

TEST(WorkReduction, OpenAccessLink) {
  struct Case {
    const char* work;
    std::optional<std::string> pdf;
  };
  // The best location is taken even when marked closed, so B beats an open P. The primary location
  // counts when open; in the second row P and L0 are closed, which leaves L1. The oa_url serves
  // when no location gives a link, and a lone closed P gives none. The one-letter links come back
  // as they are, so this step does not check their form.
  const Case cases[] = {
      {R"({"doi":"10.1/x","best_oa_location":{"is_oa":false,"pdf_url":"B"},"primary_location":{"is_oa":true,"pdf_url":"P"}})", "B"},
      {R"({"doi":"10.1/x","primary_location":{"is_oa":false,"pdf_url":"P"},"locations":[{"is_oa":false,"pdf_url":"L0"},{"is_oa":true,"pdf_url":"L1"}]})",
       "L1"},
      {R"({"doi":"10.1/x","primary_location":{"is_oa":true,"pdf_url":"P"}})", "P"},
      {R"({"doi":"10.1/x","open_access":{"is_oa":true,"oa_url":"O"}})", "O"},
      {R"({"doi":"10.1/x","primary_location":{"is_oa":false,"pdf_url":"P"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.work);
    EXPECT_EQ(reduce(c.work).pdf_url, c.pdf);
  }
}

TEST(WorkReduction, TheAuthorAndTheCoauthors) {
  // The first author's printed name is blank, so the display name Jane Q. Doe gives "doe j". The
  // third author's printed "Doe, Jane" is preferred to the display name x and gives the same key.
  // A name of dashes gives no key.
  auto on = reduce(R"({"doi":"https://doi.org/10.1/X","title":"T","publication_year":2020,"cited_by_count":7,"authorships":[
      {"author":{"id":"https://openalex.org/A2","display_name":"Jane Q. Doe"},"raw_author_name":"  "},
      {"author":{"id":"https://openalex.org/A1","display_name":"Ada Lovelace"},"raw_author_name":"A. Lovelace",
       "institutions":[{"display_name":"Oxford"},{"display_name":""},{"display_name":"MIT"}]},
      {"author":{"id":"https://openalex.org/A3","display_name":"x"},"raw_author_name":"Doe, Jane"},
      {"author":{"id":"https://openalex.org/A4","display_name":"---"}}]})");
  // The resolver prefix is removed but the capital X stays: the reduction does not fold the DOI's
  // case.
  EXPECT_EQ(on.doi, "10.1/X");
  EXPECT_EQ(on.title, "T");
  EXPECT_EQ(on.publication_year, 2020u);
  EXPECT_EQ(on.cited_by_count, 7u);
  EXPECT_EQ(on.author_name_as_printed, "A. Lovelace");
  // The institution with an empty name is dropped and the other two keep their order.
  EXPECT_EQ(on.author_institutions, (std::vector<std::string>{"Oxford", "MIT"}));
  // A1 is not their own co-author. Two people with equal keys stay as two entries, so the list
  // must not be treated as a set.
  EXPECT_EQ(on.coauthor_keys, (std::vector<std::string>{"doe j", "doe j"}));

  // A1 is not on this work. That is no error: the author's own fields stay empty and both people
  // listed count as co-authors.
  auto off = reduce(R"({"doi":"10.1/y","authorships":[{"author":{"id":"https://openalex.org/A2","display_name":"Jane Doe"}},
      {"author":{"id":"https://openalex.org/A3","display_name":"Bo Li"}}]})");
  EXPECT_EQ(off.author_name_as_printed, std::nullopt);
  EXPECT_TRUE(off.author_institutions.empty());
  EXPECT_EQ(off.coauthor_keys, (std::vector<std::string>{"doe j", "li b"}));
}

// Members are initialised in the order declared, and client_ needs the address of a running
// server, so server_ must stay above it.
class WorksListingTest : public ::testing::Test {
 protected:
  WorksListingTest() : client_(new_openalex_author_client("me@example.org", server_.base_url())) {}
  FakeHttpServer server_;
  OpenAlexAuthorClient client_;
};

TEST_F(WorksListingTest, WorksWithoutDoiAreLeftOutAndOrderKept) {
  // Five results shrink to two. A null DOI, a missing one and a bare resolver prefix, which leaves
  // nothing once stripped, each drop their work without failing the listing.
  server_.on("GET", "/works", {FakeResponse::json(200, R"({"meta":{},"results":[
      {"doi":"https://doi.org/10.1/a","cited_by_count":9},{"doi":null},{"title":"no doi"},
      {"doi":"https://doi.org/"},{"doi":"https://doi.org/10.1/b","cited_by_count":3}]})")});
  auto works = list_openalex_author_works(client_, "https://openalex.org/A1", 2, std::nullopt);
  ASSERT_TRUE(works.has_value()) << works.error().message();
  ASSERT_EQ(works->size(), 2u);
  EXPECT_EQ((*works)[0].doi, "10.1/a");
  EXPECT_EQ((*works)[1].doi, "10.1/b");
  // The closing & matters: without it per_page=20 would match as well.
  EXPECT_EQ(server_.requests().at(0).query.rfind("filter=author.id:A1,has_doi:true&sort=cited_by_count:desc&per_page=2&", 0),
            0u);
}

TEST_F(WorksListingTest, FailuresAreErrorsNotEmptyLists) {
  struct Case {
    FakeResponse response;
    const char* starts;
  };
  // The first reply has status 200 but holds a null where a list is expected, and that fails the
  // whole listing, although a work may leave locations out. The last reply has a readable body,
  // yet its status 500 still makes it an error rather than an author without works.
  const Case cases[] = {
      {FakeResponse::json(200, R"({"results":[{"doi":"10.1/a","locations":null}]})"),
       "the openalex reply for "},
      {FakeResponse::json(429, R"({"error":"slow down"})"), "openalex upstream unavailable for "},
      {FakeResponse::json(500, R"({"results":[]})"), "openalex upstream unavailable for "},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/works", {c.response});
    auto works = list_openalex_author_works(client_, "A1", 10, std::nullopt);
    ASSERT_FALSE(works.has_value());
    EXPECT_EQ(works.error().message().rfind(c.starts, 0), 0u) << works.error().message();
  }
}

}  // namespace
}  // namespace tamrow::cite::authors
