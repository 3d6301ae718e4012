// Fetching pages from a fake web server: refused statuses, non-HTML bodies,
// the HTML path into a one-page transcript, and the limits on the fetch.

#include "cite/web/web_source.hpp"

#include "base/hash.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tamrow::cite::web {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// The tests below depend on these contents: the author is expected as "Lovelace, Ada", the year as
// 2020, and the two paragraphs as one text block and one equation. A change here has to be carried
// into those expectations.
constexpr const char* kPage =
    "<html><head><title>T</title><meta name=\"author\" content=\"Ada Lovelace\">"
    "<meta property=\"article:published_time\" content=\"2020-01-01\"></head>"
    "<body><article><p>Body</p><p>$a^2$</p></article></body></html>";

// The body is a complete readable page, so only the status can be the cause of the failure.
TEST(WebSource, AnErrorStatusFailsEvenWithAnHtmlBody) {
  FakeHttpServer server;
  server.on("GET", "/gone", {FakeResponse::text(404, kPage, "text/html")});
  auto r = fetch_web_source(server.url("/gone"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "audit failed: url-fetch could not verify HTTP 404 fetching " + server.url("/gone"));
}

// The media type is compared with case, and parameters may follow after a semicolon. Another type
// is not an error: the fetch succeeds with status and digest but without title, authors, year or
// document.
TEST(WebSource, OnlyHtmlIsRead) {
  struct Case {
    std::string content_type;
    bool html;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/HTML", false},
      {"application/pdf", false},
      {"text/plain", false},
      {"text/html\xC2\xA0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // A new server for each row keeps the responses queued for one content type from reaching
    // another.
    FakeHttpServer server;
    FakeResponse resp = FakeResponse::text(200, kPage, "text/plain");
    resp.content_type = c.content_type;
    server.on("GET", "/p", {resp});
    auto r = fetch_web_source(server.url("/p"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // The digest covers the body as it was sent, so it is the same for each content type.
    EXPECT_EQ(r->sha256, hash::sha256_hex(kPage));
    EXPECT_EQ(r->title.has_value(), c.html);
    EXPECT_EQ(r->document.has_value(), c.html);
    if (!c.html) {
      EXPECT_TRUE(r->authors.empty());
      EXPECT_EQ(r->year, std::nullopt);
    }
  }
}

// The request goes to an address that redirects, so these results also show that the redirect is
// followed before the page is read.
TEST(WebSource, HtmlPageBecomesAOnePageTranscript) {
  FakeHttpServer server;
  server.on("GET", "/moved", {FakeResponse::redirect("/post")});
  server.on("GET", "/post", {FakeResponse::text(200, kPage, "text/html")});
  std::size_t cleaned = 0;
  WebFetchOptions options;
  // The hook adds up the pages it is handed. The final count of 1 holds only if it saw the single
  // page once; a second call would make it 2.
  options.clean_math = [&](std::vector<ocr::OcrPage>& pages) { cleaned += pages.size(); };
  auto r = fetch_web_source(server.url("/moved"), options);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->title, "T");
  EXPECT_EQ(r->authors, (std::vector<std::string>{"Lovelace, Ada"}));
  EXPECT_EQ(r->year, 2020u);
  EXPECT_EQ(r->pdf_path, std::nullopt);
  ASSERT_TRUE(r->document.has_value());
  const auto& doc = *r->document;
  EXPECT_EQ(doc.schema_version, 1u);
  EXPECT_EQ(doc.backend, "web");
  EXPECT_EQ(doc.model_name, "web");
  EXPECT_EQ(doc.device, std::nullopt);
  EXPECT_EQ(doc.page_count, 1u);
  ASSERT_EQ(doc.pages.size(), 1u);
  // Pages are numbered from zero, so the only page is 0 while the page count is 1.
  EXPECT_EQ(doc.pages[0].page, 0u);
  ASSERT_EQ(doc.pages[0].blocks.size(), 2u);
  EXPECT_EQ(std::get<ocr::TextBlock>(doc.pages[0].blocks[0]).text, "Body");
  EXPECT_EQ(std::get<ocr::EquationBlock>(doc.pages[0].blocks[1]).latex, "a^2");
  EXPECT_EQ(cleaned, 1u);
  // The last request is the one made after the redirect, which shows that the user agent is sent
  // again there.
  EXPECT_EQ(server.requests().back().header("User-Agent"), web_user_agent());
}

TEST(WebSource, FetchLimits) {
  FakeHttpServer server;
  // The delay is a hundred times the 300 ms limit set below, so a slow machine cannot make the
  // response arrive in time.
  server.on("GET", "/hang", {FakeResponse::text(200, kPage, "text/html").with_delay(std::chrono::seconds(30))});
  server.on("GET", "/big", {FakeResponse::text(200, std::string(4096, 'x'), "text/html")});

  WebFetchOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto hung = fetch_web_source(server.url("/hang"), options);
  ASSERT_FALSE(hung.has_value());
  // The cast gives null for another kind of error, so it is checked before the fields are read.
  ASSERT_NE(hung.error().as<cite_error::Http>(), nullptr);
  EXPECT_EQ(hung.error().as<cite_error::Http>()->operation, "url fetch");
  EXPECT_EQ(hung.error().as<cite_error::Http>()->source.kind, http::HttpErrorKind::Timeout);

  WebFetchOptions capped;
  // The body of 4096 bytes is four times this cap. The error names the body stage, whereas the
  // timeout above names the fetch stage.
  capped.max_body_bytes = 1024;
  auto big = fetch_web_source(server.url("/big"), capped);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message().rfind("HTTP error during url body: ", 0), 0u) << big.error().message();

  // Other schemes and text that is no address fail as fetch errors. Only the start of the message
  // is compared, which leaves the detail after it free to vary.
  for (const char* url : {"file:///etc/passwd", "ftp://example.org/x", "not a url"}) {
    auto refused = fetch_web_source(url);
    ASSERT_FALSE(refused.has_value()) << url;
    EXPECT_EQ(refused.error().message().rfind("HTTP error during url fetch: ", 0), 0u) << refused.error().message();
  }
}

}  // namespace
}  // namespace tamrow::cite::web
