// Open Library, Google Books and the ISBN chain against one fake registry.
#include "audit_support.hpp"
#include "cite/audit/chains.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using testing::fixture;
using Kind = LookupOutcome::Kind;

// The 13-digit form of 0-306-40615-2: the prefix 978 is put in front, the old check digit 2 is
// dropped, and a new one is computed. The weighted sum of the first twelve digits is 93, so the
// check digit is 7.
constexpr const char* kIsbn13 = "9780306406157";

std::string message_of(const LookupOutcome& o) { return o.error ? o.error->message() : "<no error>"; }

// Both catalogues live on one server, told apart by the prefixes /ol and /gb. The server must be
// declared before the clients, which read its URL when they are built.
struct IsbnFixture : ::testing::Test {
  FakeHttpServer server;
  OpenLibraryClient ol = new_openlibrary_client("me@example.org", server.url("/ol"));
  GoogleBooksClient gb = new_google_books_client("me@example.org", server.url("/gb"));

  // The ISBN travels in the query, so this one path answers for whichever book is asked for.
  // Calling it again sets the reply for the next lookup.
  void open_library_says(std::vector<FakeResponse> r) { server.on("GET", "/ol/api/books", std::move(r)); }
  void google_says(std::vector<FakeResponse> r) { server.on("GET", "/gb/books/v1/volumes", std::move(r)); }
};

TEST_F(IsbnFixture, OpenLibraryFindsAnIsbnTenListedRecord) {
  open_library_says({FakeResponse::json(200, fixture("openlibrary_book.json"))});
  // Asked with a hyphenated ISBN-10, the lookup converts it first: both the query and the draft's
  // ISBN below hold the 13-digit form.
  const LookupOutcome o = lookup_openlibrary_isbn(ol, "0-306-40615-2", IdentifierKind::isbn);
  ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(o.source, SourceOfTruth::open_library);
  Metadata expected;
  expected.type = EntryType::book;
  expected.title = "Deep Learning: Methods and Applications";
  expected.authors = {"Quill, Ada", "Rowe, Ben"};
  expected.year = 2016;
  expected.publisher = "Example Press";
  expected.isbn = kIsbn13;
  EXPECT_EQ(o.metadata, expected);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].query, "bibkeys=ISBN:9780306406157&format=json&jscmd=data");
}

TEST_F(IsbnFixture, OpenLibraryAnswersWithoutARecord) {
  struct Case {
    const char* name;
    FakeResponse reply;
  };
  // All of these are NotFound, even the array body, which is not treated as a broken reply. A
  // record filed under the asked key is not enough: its own identifiers must list the ISBN, so "no
  // identifiers" and "other books only" both fail.
  const Case cases[] = {
      {"empty object", FakeResponse::json(200, "{}")},
      {"no identifiers", FakeResponse::json(200, R"({"ISBN:9780306406157":{"title":"X"}})")},
      {"other books only",
       FakeResponse::json(200, R"({"ISBN:9780306406157":{"identifiers":{"isbn_13":["9780131103627"],"isbn_10":null}}})")},
      {"array body", FakeResponse::json(200, "[]")},
      {"null title", FakeResponse::json(200, R"({"ISBN:9780306406157":{"title":null}})")},
      {"404", FakeResponse::text(404, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_library_says({c.reply});
    EXPECT_EQ(lookup_openlibrary_isbn(ol, kIsbn13, IdentifierKind::isbn).kind, Kind::NotFound);
  }
  // Text that is no ISBN and an identifier of another kind are both answered without a request.
  const std::size_t sent = server.request_count();
  EXPECT_EQ(lookup_openlibrary_isbn(ol, "not an isbn", IdentifierKind::isbn).kind, Kind::NotFound);
  EXPECT_EQ(lookup_openlibrary_isbn(ol, kIsbn13, IdentifierKind::doi).kind, Kind::NotFound);
  EXPECT_EQ(server.request_count(), sent);
}

// A catalogue that is down or refusing us has told us nothing about the
// book: that must not read as "no such book".
TEST_F(IsbnFixture, CatalogueFailuresAreUnreachable) {
  struct Case {
    const char* name;
    FakeResponse reply;
    const char* detail;
  };
  const Case cases[] = {
      {"rate limited", FakeResponse::text(429, ""), "HTTP 429"},
      {"server error", FakeResponse::text(503, ""), "HTTP 503"},
  };
  // Each message reports one attempt, so neither catalogue is retried after a 429 or a 503. The
  // book is named by its normalised ISBN.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_library_says({c.reply});
    google_says({c.reply});
    const LookupOutcome a = lookup_openlibrary_isbn(ol, kIsbn13, IdentifierKind::isbn);
    EXPECT_EQ(message_of(a),
              std::string("openlibrary upstream unavailable for 9780306406157 after 1 attempt(s): ") + c.detail);
    const LookupOutcome b = lookup_google_books_isbn(gb, kIsbn13, IdentifierKind::isbn);
    EXPECT_EQ(message_of(b),
              std::string("google_books upstream unavailable for 9780306406157 after 1 attempt(s): ") + c.detail);
  }
  const auto dead = new_openlibrary_client(std::nullopt, testing::kDeadBaseUrl);
  const LookupOutcome t = lookup_openlibrary_isbn(dead, kIsbn13, IdentifierKind::isbn);
  ASSERT_EQ(t.kind, Kind::Unreachable);
  EXPECT_NE(message_of(t).find("transport error: "), std::string::npos);
}

TEST_F(IsbnFixture, GoogleBooksExaminesOnlyTheFirstVolume) {
  google_says({FakeResponse::json(200, fixture("google_books_volume.json"))});
  // The hyphens are removed before the query is built, as the recorded request shows.
  const LookupOutcome o = lookup_google_books_isbn(gb, "978-0-306-40615-7", IdentifierKind::isbn);
  ASSERT_EQ(o.kind, Kind::Found) << message_of(o);
  EXPECT_EQ(o.source, SourceOfTruth::google_books);
  EXPECT_EQ(o.metadata.title, "Deep Learning");
  EXPECT_EQ(o.metadata.authors, std::vector<std::string>{"Quill, Ada"});
  EXPECT_EQ(o.metadata.isbn, kIsbn13);
  EXPECT_EQ(server.requests().back().query, "q=isbn:9780306406157");

  struct Case {
    const char* name;
    const char* body;
  };
  // When the asked ISBN is in the second item, the first item's 9780131103627 decides and the
  // answer is NotFound. An identifier counts only with its type written exactly as "ISBN_13";
  // lower case or no type at all does not match.
  const Case cases[] = {
      {"no items", R"({"totalItems":0})"},
      {"empty items", R"({"items":[]})"},
      {"asked ISBN only in the second item",
       R"({"items":[{"volumeInfo":{"industryIdentifiers":[{"type":"ISBN_13","identifier":"9780131103627"}]}},
                    {"volumeInfo":{"industryIdentifiers":[{"type":"ISBN_13","identifier":"9780306406157"}]}}]})"},
      {"type in lower case", R"({"items":[{"volumeInfo":{"industryIdentifiers":[{"type":"isbn_13","identifier":"9780306406157"}]}}]})"},
      {"item without volumeInfo", R"({"items":[{}]})"},
      {"null authors", R"({"items":[{"volumeInfo":{"authors":null}}]})"},
      {"identifier without type", R"({"items":[{"volumeInfo":{"industryIdentifiers":[{"identifier":"9780306406157"}]}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google_says({FakeResponse::json(200, c.body)});
    EXPECT_EQ(lookup_google_books_isbn(gb, kIsbn13, IdentifierKind::isbn).kind, Kind::NotFound);
  }
}

TEST_F(IsbnFixture, ChainGoesFromOpenLibraryToGoogleBooks) {
  struct Case {
    const char* name;
    FakeResponse open_library;
    FakeResponse google;
    Kind kind;
    std::optional<SourceOfTruth> source;
    const char* message;
  };
  // In the first case Google would answer 500, yet Open Library's record stands. When Open Library
  // is down and Google has nothing, the chain keeps the Open Library failure, so an outage does
  // not read as a missing book.
  const Case cases[] = {
      {"open library knows it", FakeResponse::json(200, fixture("openlibrary_book.json")),
       FakeResponse::text(500, ""), Kind::Found, SourceOfTruth::open_library, ""},
      {"open library does not", FakeResponse::json(200, "{}"),
       FakeResponse::json(200, fixture("google_books_volume.json")), Kind::Found, SourceOfTruth::google_books, ""},
      {"open library down", FakeResponse::text(503, ""), FakeResponse::json(200, fixture("google_books_volume.json")),
       Kind::Found, SourceOfTruth::google_books, ""},
      {"open library down, google has nothing", FakeResponse::text(503, ""), FakeResponse::json(200, "{}"),
       Kind::Unreachable, std::nullopt, "openlibrary upstream unavailable for 9780306406157 after 1 attempt(s): HTTP 503"},
      {"nobody has it", FakeResponse::json(200, "{}"), FakeResponse::json(200, "{}"), Kind::NotFound, std::nullopt,
       ""},
  };
  // The chain gets shared copies of the fixture's clients. It is reused for all cases with the
  // same ISBN, so an answer remembered from an earlier case would make a later one fail.
  const IsbnChain chain(std::make_shared<OpenLibraryClient>(ol), std::make_shared<GoogleBooksClient>(gb));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_library_says({c.open_library});
    google_says({c.google});
    // The argument is an ISBN-10 without hyphens, while the expected error names the 13-digit
    // form.
    const LookupOutcome o = chain.lookup(IdentifierKind::isbn, "0306406152");
    EXPECT_EQ(o.kind, c.kind);
    if (c.source) {
      EXPECT_EQ(o.source, *c.source);
    }
    // The expected message is checked only for failures, as the other cases leave it empty.
    if (o.kind == Kind::Unreachable) {
      EXPECT_EQ(message_of(o), c.message);
    }
  }
  const std::size_t sent = server.request_count();
  EXPECT_EQ(chain.lookup(IdentifierKind::doi, "0306406152").kind, Kind::NotFound);
  EXPECT_EQ(server.request_count(), sent);
}

TEST_F(IsbnFixture, AuditSteps) {
  // An entry without an ISBN is reported as such before any request goes out.
  Entry entry;
  auto none = audit_isbn_openlibrary(ol, entry);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, AuditOutcome::Kind::MissingIdentifier);
  EXPECT_EQ(server.request_count(), 0u);

  entry.metadata.isbn = "0-306-40615-2";
  entry.metadata.title = "Deep Learning";
  entry.metadata.authors = {"Quill, A."};
  // The record says 2016, and here a difference of one year is already a change, unlike in the
  // Crossref step. The short title still agrees with the record's "Deep Learning: Methods and
  // Applications".
  entry.metadata.year = 2015;
  open_library_says({FakeResponse::json(200, fixture("openlibrary_book.json"))});
  auto o = audit_isbn_openlibrary(ol, entry);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, AuditOutcome::Kind::Drift);
  EXPECT_EQ(o->fields_matched, (std::vector<std::string>{"isbn", "title", "authors"}));
  EXPECT_EQ(o->fields_changed, std::vector<std::string>{"year"});

  // A catalogue that lacks the book gives a normal result of kind Unreachable, not an error.
  google_says({FakeResponse::json(200, "{}")});
  auto g = audit_isbn_google_books(gb, entry);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, AuditOutcome::Kind::Unreachable);
}

}  // namespace
}  // namespace tamrow::cite::audit
