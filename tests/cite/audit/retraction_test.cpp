/*
 * Checks how a Crossref work record turns into a retraction status for an entry, and how a notice
 * is written as one line of text. An entry's DOI leads to one request, and the reply becomes
 * Notices, Clear, or Unknown with a reason. Clear needs a readable reply, so a failed lookup is
 * not mistaken for a work without notices.
 */
#include "audit_support.hpp"
#include "cite/audit/retraction.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite::audit {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using Kind = RetractionStatus::Kind;
using Tag = NoticeKind::Tag;

Entry with_doi(std::optional<std::string> doi) {
  Entry e;
  e.metadata.doi = std::move(doi);
  return e;
}

// Dereferences the parse result without a check, so the text must be a valid RFC 3339 time.
time::UtcTime at(const char* text) { return *time::parse_rfc3339(text); }

TEST(CrossrefRetraction, NoticesInCrossrefOrder) {
  FakeHttpServer server;
  server.on("GET", "/works/10.5555/retracted.2020", {FakeResponse::json(200, testing::fixture("crossref_retracted.json"))});
  const auto api = new_crossref_retraction_api("me@example.org", server.base_url());
  const RetractionStatus s = check_crossref_retraction(api, with_doi("10.5555/retracted.2020"));
  ASSERT_EQ(s.kind, Kind::Notices) << s.reason;
  // The order is part of the check. An Other notice carries its text, so one reading "Retraction"
  // is still distinct from Tag::Retraction. Details that are absent stay empty or unset, and the
  // notice is kept.
  const std::vector<RetractionNotice> expected = {
      {"10.5555/retraction.2021", "publisher", "rw-123", {Tag::Retraction, ""}, at("2021-03-04T12:00:00Z")},
      {"", "retraction-watch", std::nullopt, {Tag::Other, "Retraction"}, at("2021-03-05T12:00:00Z")},
      {"", "", std::nullopt, {Tag::Other, "new_edition"}, std::nullopt},
      {"", "", std::nullopt, {Tag::Other, "unknown"}, std::nullopt},
  };
  EXPECT_EQ(s.notices, expected);
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");
}

// The stored line of a notice; an Other kind's text is quoted so the line
// stays one line whatever the registry wrote.
TEST(CrossrefRetraction, NoticeLines) {
  // The parts are kind, DOI, source and time; the record id "rw-1" is left out of the line.
  EXPECT_EQ(notice_line({"10.5555/r.1", "publisher", "rw-1", {Tag::Retraction, ""}, at("2021-03-04T12:00:00Z")}),
            "Retraction:10.5555/r.1:publisher:2021-03-04T12:00:00Z");
  // An absent source and time leave their places empty, hence the two colons at the end.
  EXPECT_EQ(notice_line({"10.5555/c.1", "", std::nullopt, {Tag::Other, "say \"no\"\n"}, std::nullopt}),
            "Other(\"say \\\"no\\\"\\n\"):10.5555/c.1::");
  EXPECT_EQ(notice_kind_debug({Tag::ExpressionOfConcern, ""}), "ExpressionOfConcern");
}

TEST(CrossrefRetraction, ClearAndUnknownAnswers) {
  FakeHttpServer server;
  server.on("GET", "/works/10.1/empty", {FakeResponse::json(200, R"({"message":{"updated-by":[]}})")});
  server.on("GET", "/works/10.1/plain", {FakeResponse::json(200, R"({"message":{"title":["x"]}})")});
  server.on("GET", "/works/10.1/odd", {FakeResponse::json(200, R"({"message":"text"})")});
  server.on("GET", "/works/10.1/junk", {FakeResponse::json(200, "{oops")});
  server.on("GET", "/works/10.1/busy", {FakeResponse::text(503, "")});
  const auto api = new_crossref_retraction_api(std::nullopt, server.base_url());

  struct Case {
    std::optional<std::string> doi;
    Kind kind;
    std::string reason_prefix;
  };
  // A message that has no "updated-by", or is not even an object, counts as Clear. A 404 is
  // Unknown, since Crossref has then said nothing about the work.
  const Case cases[] = {
      {"10.1/empty", Kind::Clear, ""},
      {"10.1/plain", Kind::Clear, ""},
      {"10.1/odd", Kind::Clear, ""},
      {"10.1/missing", Kind::Unknown, "Crossref returned status 404 Not Found"},
      {"10.1/busy", Kind::Unknown, "Crossref returned status 503 Service Unavailable"},
      {"10.1/junk", Kind::Unknown, "malformed Crossref JSON: "},
      {std::nullopt, Kind::Unknown, "entry has no DOI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doi.value_or("<none>"));
    const RetractionStatus s = check_crossref_retraction(api, with_doi(c.doi));
    EXPECT_EQ(s.kind, c.kind);
    // Only the start of the reason is compared, which leaves the detail after "malformed Crossref
    // JSON: " open.
    EXPECT_EQ(s.reason.substr(0, c.reason_prefix.size()), c.reason_prefix);
    if (c.kind == Kind::Unknown) {
      EXPECT_FALSE(s.reason.empty());
    }
  }
  // Six of the seven cases send one request each: the entry without a DOI sends none, and the 503
  // is not retried.
  EXPECT_EQ(server.request_count(), std::size(cases) - 1);

  const auto dead = new_crossref_retraction_api(std::nullopt, testing::kDeadBaseUrl);
  const RetractionStatus t = check_crossref_retraction(dead, with_doi("10.1/x"));
  EXPECT_EQ(t.kind, Kind::Unknown);
  EXPECT_EQ(t.reason.rfind("Crossref transport error: ", 0), 0u) << t.reason;
}

}  // namespace
}  // namespace tamrow::cite::audit
