// Pulling items from a fake Zotero Web API: the request, the pages, the
// projection of items and the failures that end a pull.

#include "cite/zotero/zotero_pull.hpp"

#include "support/fake_http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tamrow::cite::zotero {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr const char* kItems = "/users/u1/items";

ZoteroClient client_for(const FakeHttpServer& server) {
  // The added slash makes these tests depend on the client cutting it off; otherwise the request
  // path would start with two slashes and miss the route registered under kItems.
  auto c = new_zotero_client(server.base_url() + "/", "u1", "key-123");
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// `n` minimal items numbered from `first`.
std::string items_json(int first, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Key, version and title carry the same number, so a test can tell from any item where it
    // stood: items_json(100, 30) gives K100 to K129. Doubled braces are literal braces to fmt.
    out += fmt::format(R"({{"key":"K{}","version":{},"data":{{"title":"T{}"}}}})", first + i, first + i, first + i);
  }
  return out + "]";
}

// The query is compared as one string, so both the order of its parameters and the encoding of the
// comma as %2C are fixed. Without a since value the parameter is left out altogether, not sent
// empty or as zero.
TEST(ZoteroPull, RequestCarriesQueryInOrderAndTheHeaders) {
  FakeHttpServer server;
  server.on("GET", kItems, {FakeResponse::json(200, "[]").with_header("Last-Modified-Version", "7")});
  auto client = client_for(server);

  auto with_since = pull_zotero_items(client, 1234);
  ASSERT_TRUE(with_since.has_value()) << with_since.error().message();
  auto without = pull_zotero_items(client, std::nullopt);
  ASSERT_TRUE(without.has_value());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "format=json&include=data%2Cbibtex&limit=100&since=1234");
  EXPECT_EQ(reqs[1].query, "format=json&include=data%2Cbibtex&limit=100");
  EXPECT_EQ(reqs[0].header("Zotero-API-Key"), "key-123");
  EXPECT_EQ(reqs[0].header("Zotero-API-Version"), "3");
  EXPECT_EQ(reqs[0].header("User-Agent"), "tamrow-cite/0.1");
}

// A readable header wins over since, as in the case with 42 and 5. A header such as "42x" is
// treated as missing, so the version falls back to the 9 the caller already had, and to 0 when
// there is no since either.
TEST(ZoteroPull, LibraryVersionFallsBackToSinceThenZero) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> since;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"42", std::nullopt, 42}, {"+42", 5, 42}, {std::nullopt, 5, 5},
      {std::nullopt, std::nullopt, 0}, {"42x", 9, 9},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    auto resp = FakeResponse::json(200, "[]");
    if (c.header) resp.headers.emplace_back("Last-Modified-Version", *c.header);
    server.on("GET", kItems, {resp});
    auto client = client_for(server);
    auto pulled = pull_zotero_items(client, c.since);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
    EXPECT_TRUE(pulled->items.empty());
    EXPECT_EQ(pulled->library_version, c.expected);
  }
}

// Each page holds at most 100 items, so a total of 250 takes three requests, starting at 0, 100
// and 200. The last page carries no version header, which does no harm because the version has
// been taken by then.
TEST(ZoteroPull, ReadsEveryPageUntilTheTotalIsReached) {
  FakeHttpServer server;
  server.on("GET", kItems,
            {FakeResponse::json(200, items_json(0, 100))
                 .with_header("Total-Results", "250")
                 .with_header("Last-Modified-Version", "90"),
             FakeResponse::json(200, items_json(100, 100))
                 .with_header("Total-Results", "250")
                 .with_header("Last-Modified-Version", "91"),
             FakeResponse::json(200, items_json(200, 50)).with_header("Total-Results", "250")});
  auto client = client_for(server);
  auto pulled = pull_zotero_items(client, 3);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  ASSERT_EQ(pulled->items.size(), 250u);
  EXPECT_EQ(pulled->items.front().key, "K0");
  // Position 137 lies in the second page, so this shows that pages are appended in order and
  // without gaps.
  EXPECT_EQ(pulled->items[137].title, "T137");
  EXPECT_EQ(pulled->items.back().key, "K249");
  // Taking 91 could lose changes made while the pages were being read. With 90 as the next since
  // value, the server reports whatever changed after the first page again.
  EXPECT_EQ(pulled->library_version, 90u);  // the version of the first page

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The since value is repeated on each later page, so all pages belong to the same selection;
  // start is added only from the second page on.
  EXPECT_EQ(reqs[1].query, "format=json&include=data%2Cbibtex&limit=100&since=3&start=100");
  EXPECT_EQ(reqs[2].query, "format=json&include=data%2Cbibtex&limit=100&since=3&start=200");
}

// With no Total-Results header, a full page of 100 means there may be more, and the page of 30
// ends the loop. A library of exactly 100 items would therefore need a second request to find the
// end.
TEST(ZoteroPull, WithoutATotalStopsAtAShortPage) {
  FakeHttpServer server;
  server.on("GET", kItems,
            {FakeResponse::json(200, items_json(0, 100)), FakeResponse::json(200, items_json(100, 30))});
  auto client = client_for(server);
  auto pulled = pull_zotero_items(client, std::nullopt);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->items.size(), 130u);
  EXPECT_EQ(server.request_count(), 2u);
}

// The total of 150 forces a second request, and its failure discards the 100 items already read. A
// partial list returned with a library version would let the caller believe it was up to date.
TEST(ZoteroPull, AFailingLaterPageFailsTheWholePull) {
  FakeHttpServer server;
  server.on("GET", kItems,
            {FakeResponse::json(200, items_json(0, 100)).with_header("Total-Results", "150"),
             FakeResponse::json(429, "slow down").with_header("Retry-After", "120")});
  auto client = client_for(server);
  auto pulled = pull_zotero_items(client, std::nullopt);
  ASSERT_FALSE(pulled.has_value());
  EXPECT_EQ(pulled.error().message(), "Zotero rate-limited the request (retry after 120s)");
}

// Inside data the reader is lenient: a member of the wrong type or set to null reads as absent and
// does not fail the item. The item's own version, by contrast, is required, as FailuresEndThePull
// shows.
TEST(ZoteroPull, ProjectsItemMembers) {
  const std::string body = R"([
    {"key":"NULLDATA","version":3,"data":null,"bibtex":"@misc{x}"},
    {"key":"TYPED","version":4,"library":{"id":1},"data":{
       "itemType":"journalArticle","title":12,"DOI":null,"ISBN":"978-0","url":"https://e.example/",
       "date":"2020","publicationTitle":"J",
       "creators":[{"creatorType":"author","lastName":"Lovelace"},5,{"firstName":"Orphan"},
                   {"creatorType":"editor","name":"Committee"},["author","Ada","King"],["author",1],[]]}}
  ])";
  FakeHttpServer server;
  server.on("GET", kItems, {FakeResponse::json(200, body)});
  auto client = client_for(server);
  auto pulled = pull_zotero_items(client, std::nullopt);
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  ASSERT_EQ(pulled->items.size(), 2u);

  const auto& a = pulled->items[0];
  EXPECT_EQ(a.key, "NULLDATA");
  EXPECT_EQ(a.version, 3u);
  EXPECT_EQ(a.bibtex, "@misc{x}");
  // An item whose data is null is still returned, with its key, version and bibtex. Members read
  // from data then take their defaults, empty for type and title and nullopt for optional ones.
  EXPECT_TRUE(a.data.is_null());
  EXPECT_EQ(a.item_type, "");
  EXPECT_EQ(a.title, "");
  EXPECT_TRUE(a.creators.empty());
  EXPECT_EQ(a.date, std::nullopt);

  const auto& b = pulled->items[1];
  EXPECT_EQ(b.item_type, "journalArticle");
  EXPECT_EQ(b.title, "");  // a number is no title
  EXPECT_EQ(b.doi, std::nullopt);
  EXPECT_EQ(b.isbn, "978-0");
  EXPECT_EQ(b.url, "https://e.example/");
  EXPECT_EQ(b.date, "2020");
  EXPECT_EQ(b.publication_title, "J");
  EXPECT_EQ(b.bibtex, std::nullopt);
  EXPECT_EQ(b.data["title"], 12);  // the raw data is kept whole
  // Seven elements give three creators. A missing lastName or firstName becomes an empty string,
  // but an element without creatorType is dropped, as are the number 5, the short array and the
  // empty one. An array is read by position as type, first name, last name.
  const std::vector<ZoteroCreator> creators = {
      {"author", "", "Lovelace"}, {"editor", "", ""}, {"author", "Ada", "King"}};
  EXPECT_EQ(b.creators, creators);
}

TEST(ZoteroPull, FailuresEndThePull) {
  struct Case {
    const char* name;
    FakeResponse response;
    // Only the start of the message is compared, since what follows can hold details of the parser
    // or the transport.
    const char* message_start;
  };
  const Case cases[] = {
      {"missing version", FakeResponse::json(200, R"([{"key":"A"}])"), "JSON (de)serialise error: missing field `version`"},
      {"duplicate data", FakeResponse::json(200, R"([{"key":"A","version":1,"data":1,"data":2}])"),
       "JSON (de)serialise error: duplicate field `data`"},
      {"not an array", FakeResponse::json(200, R"({"key":"A"})"), "JSON (de)serialise error: invalid type: map"},
      {"unauthorised", FakeResponse::json(401, "no"), "Zotero rejected the request (401 Unauthorised)"},
      {"unavailable", FakeResponse::text(503, "down"),
       "Zotero response malformed: unexpected status 503 Service Unavailable"},
      {"cut body", FakeResponse::close_mid_body("[{\"key\":"), "HTTP error during zotero pull body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the reply of one case from answering the next.
    FakeHttpServer server;
    server.on("GET", kItems, {c.response});
    auto client = client_for(server);
    auto pulled = pull_zotero_items(client, std::nullopt);
    ASSERT_FALSE(pulled.has_value());
    // With a start position of 0, rfind can match only at the very beginning, so this is a test
    // for a prefix.
    EXPECT_EQ(pulled.error().message().rfind(c.message_start, 0), 0u) << pulled.error().message();
  }
}

TEST(ZoteroPull, UnreachableServerIsATransportError) {
  std::string base;
  {
    // The server ends with this block while its address lives on in base, which leaves an address
    // where nothing listens any more.
    FakeHttpServer gone;
    base = gone.base_url();
  }
  auto client = new_zotero_client(base, "u1", "k");
  ASSERT_TRUE(client.has_value());
  auto pulled = pull_zotero_items(*client, std::nullopt);
  ASSERT_FALSE(pulled.has_value());
  // The prefix differs from the "zotero pull body" one for a reply cut short, so a caller can tell
  // a request that got no answer from a body that broke off.
  EXPECT_EQ(pulled.error().message().rfind("HTTP error during zotero pull: ", 0), 0u) << pulled.error().message();
}

}  // namespace
}  // namespace tamrow::cite::zotero
