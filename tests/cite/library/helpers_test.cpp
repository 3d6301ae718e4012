// The small helpers beside the entry file: metadata backfill, the cite HTTP
// client constructors and the e-print fetch summary.

#include "cite/library/backfill.hpp"
#include "cite/library/cite_http.hpp"

#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::cite {
namespace {

using Names = std::vector<std::string>;

// Sets the type and the eight text fields that backfilling looks at, all to the same text. The
// type is book and not misc because misc counts as unset.
Metadata every_considered_field(const std::string& text) {
  Metadata m;
  m.type = EntryType::book;
  m.journal = m.publisher = m.issn = m.volume = m.number = m.pages = m.isbn = m.series = text;
  return m;
}

TEST(BackfillEntryMetadata, FillsOnlyBlankFieldsInTheFixedOrder) {
  Metadata target;  // misc, everything absent
  target.title = "Kept";
  // Title, year and doi are given in the source on purpose: if they are missing from the result,
  // that is the rule at work and not a lack of data.
  const Metadata source = [] {
    Metadata s = every_considered_field(" value ");
    s.title = "Other title";
    s.year = 1999;
    s.doi = "10.1/x";
    return s;
  }();
  // The returned names are the fields that were filled, always in this order with the type first.
  // Callers can tell from an empty list that nothing changed.
  EXPECT_EQ(backfill_entry_metadata(target, source),
            (Names{"type", "journal", "publisher", "issn", "volume", "number", "pages", "isbn", "series"}));
  EXPECT_EQ(target.type, EntryType::book);
  EXPECT_EQ(target.journal, " value ");  // taken unchanged, not trimmed
  EXPECT_EQ(target.title, "Kept");
  EXPECT_FALSE(target.year);  // never filled, not even an absent one
  EXPECT_FALSE(target.doi);
}

// The year is the entry's: a filled volume does not bring the record's
// year with it, and a record whose year differs changes nothing.
TEST(BackfillEntryMetadata, TheYearIsNeverReplaced) {
  Metadata preprint;
  // Not misc, so the type is settled and cannot appear among the filled names.
  preprint.type = EntryType::article;
  preprint.year = 2015;
  Metadata journal;
  journal.journal = "J. Chem. Phys.";
  journal.volume = "144";
  journal.year = 2014;
  // backfill_entry_metadata changes its first argument in place, so it works on a copy and
  // preprint can serve again for the second half.
  Metadata target = preprint;
  EXPECT_EQ(backfill_entry_metadata(target, journal), (Names{"journal", "volume"}));
  EXPECT_EQ(target.volume, "144");
  EXPECT_EQ(target.year, 2015u);

  // Now the journal and volume are already there and equal to the record's. Only the year differs,
  // 2015 against 2014, and that alone must neither change the entry nor be reported.
  target = preprint;
  target.journal = "J. Chem. Phys.";
  target.volume = "144";
  EXPECT_TRUE(backfill_entry_metadata(target, journal).empty());
  EXPECT_EQ(target.year, 2015u);
}

TEST(BackfillEntryMetadata, BlanknessAndTheTypeRule) {
  struct Case {
    const char* what;
    Metadata target;
    Metadata source;
    Names filled;
    // Optional so that an absent journal and an empty one stay distinct: when the source is blank,
    // the absent journal must stay absent and not become an empty string.
    std::optional<std::string> journal_after;
    EntryType type_after;
  };
  auto with_journal = [](EntryType t, std::optional<std::string> j) {
    Metadata m;
    m.type = t;
    m.journal = std::move(j);
    return m;
  };
  // A text field is blank when it is absent, empty or only white space, and that includes
  // non-ASCII spaces such as U+00A0 and U+2003. For the type, misc plays the part of blank: misc
  // with a thesis source becomes thesis, article with a book source stays article, and misc with
  // misc is not reported as filled. The two rules are independent, so a type can be filled while
  // the journal is kept.
  const Case cases[] = {
      {"blank target journal", with_journal(EntryType::article, "   "), with_journal(EntryType::book, "Nature"),
       {"journal"}, "Nature", EntryType::article},
      {"unicode white space is blank", with_journal(EntryType::article, "\u00a0\u2003\t"),
       with_journal(EntryType::article, "Nature"), {"journal"}, "Nature", EntryType::article},
      {"empty target journal", with_journal(EntryType::misc, ""), with_journal(EntryType::misc, "Nature"),
       {"journal"}, "Nature", EntryType::misc},
      {"blank source fills nothing", with_journal(EntryType::misc, std::nullopt),
       with_journal(EntryType::misc, " \n "), {}, std::nullopt, EntryType::misc},
      {"present target kept", with_journal(EntryType::misc, "Science"), with_journal(EntryType::thesis, "Nature"),
       {"type"}, "Science", EntryType::thesis},
      {"non-misc type never replaced", with_journal(EntryType::article, "J"), with_journal(EntryType::book, "K"),
       {}, "J", EntryType::article},
  };
  // Taken by value because the table is const and the call modifies the target.
  for (auto c : cases) {
    EXPECT_EQ(backfill_entry_metadata(c.target, c.source), c.filled) << c.what;
    EXPECT_EQ(c.target.journal, c.journal_after) << c.what;
    EXPECT_EQ(c.target.type, c.type_after) << c.what;
  }
}

TEST(BackfillEntryMetadata, ACompleteTargetStaysUnchanged) {
  Metadata target = every_considered_field("mine");
  const Metadata before = target;
  // The source differs in all eight text fields, so any overwrite would show in the comparison
  // with the saved copy.
  EXPECT_TRUE(backfill_entry_metadata(target, every_considered_field("theirs")).empty());
  EXPECT_EQ(target, before);
}

TEST(CiteHttpClient, TrimsTheBaseAndIdentifiesItself) {
  struct Case {
    const char* base;
    std::optional<std::string_view> contact;
    const char* want_base;
    const char* want_agent;
  } cases[] = {
      {"http://x/api//", "me@example.org", "http://x/api", "tamrow-cite/0.1 (mailto:me@example.org)"},
      {"http://x/api", std::nullopt, "http://x/api", "tamrow-cite/0.1 (mailto:tamrow-user@example.invalid)"},
      {"http://x/", std::nullopt, "http://x", "tamrow-cite/0.1 (mailto:tamrow-user@example.invalid)"},
  };
  for (const auto& c : cases) {
    auto client = build_cite_http_client(c.base, c.contact);
    EXPECT_EQ(client.base_url, c.want_base);
    EXPECT_EQ(client.user_agent, c.want_agent);
    // The timeout does not depend on the base or the contact.
    EXPECT_EQ(client.timeout, std::chrono::milliseconds(5000));
  }
}

TEST(CiteHttpClient, RequestsCarryTheUserAgent) {
  testing::FakeHttpServer server;
  server.on("GET", "/api/query", {testing::FakeResponse::text(200, "<feed/>")});
  // The base is passed with a trailing slash on purpose. Once trimmed, adding `/query` gives
  // /api/query, the route registered above; untrimmed it would give /api//query.
  auto client = build_cite_http_client(server.url("/api/"), "me@example.org");
  // The request is made through the client, and the test sets no header itself, so the User-Agent
  // seen by the server comes from the client.
  auto res = client.send(client.request(http::Method::Get, client.base_url + "/query"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  // Must stop the test on failure, since the next line indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");
}

TEST(CiteHttpClientPlain, KeepsTheUserAgentBesideTheClient) {
  auto with = build_cite_http_client_plain("me@example.org");
  EXPECT_EQ(with.user_agent, "tamrow-cite/0.1 (mailto:me@example.org)");
  EXPECT_EQ(with.base_url, kCrossrefBaseUrl);
  auto without = build_cite_http_client_plain(std::nullopt, "http://127.0.0.1:1");
  // Without a contact this variant leaves out the mailto part entirely, unlike
  // build_cite_http_client, which falls back to a placeholder address.
  EXPECT_EQ(without.user_agent, "tamrow-cite/0.1");
  EXPECT_EQ(without.base_url, "http://127.0.0.1:1");
}

TEST(EprintFetchSummary, RendersOneLine) {
  struct Case {
    // Filled by position: identifier, PDF outcome, pinned version, then versions with source,
    // without source and failed. The total after the slash is the sum of the last three, so 1, 2
    // and 3 give `1/6`. A pinned version of 0 is still printed as `pinned v0`; only an absent one
    // drops the ending.
    EprintFetchReport report;
    const char* line;
  } cases[] = {
      {{"2101.00001", PdfBuildOutcome::Built, 2, 3, 1, 0},
       "eprint 2101.00001: tex 3/4 versions (no source 1, failed 0), pdf built, pinned v2"},
      {{"2101.00001", PdfBuildOutcome::Built, std::nullopt, 3, 1, 0},
       "eprint 2101.00001: tex 3/4 versions (no source 1, failed 0), pdf built"},
      {{"hep-th/9901001", PdfBuildOutcome::NotAttempted, 0, 0, 0, 0},
       "eprint hep-th/9901001: tex 0/0 versions (no source 0, failed 0), pdf not-attempted, pinned v0"},
      {{"x", PdfBuildOutcome::AlreadyPresent, std::nullopt, 1, 2, 3},
       "eprint x: tex 1/6 versions (no source 2, failed 3), pdf already-present"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_eprint_fetch_summary(c.report), c.line);

  // These labels are the same words the summary prints after `pdf`, so changing one changes that
  // line as well.
  const std::pair<PdfBuildOutcome, const char*> labels[] = {
      {PdfBuildOutcome::NotAttempted, "not-attempted"}, {PdfBuildOutcome::AlreadyPresent, "already-present"},
      {PdfBuildOutcome::Built, "built"},                 {PdfBuildOutcome::Attached, "attached"},
      {PdfBuildOutcome::Skipped, "skipped"},             {PdfBuildOutcome::Failed, "failed"},
  };
  for (const auto& [o, label] : labels) EXPECT_EQ(pdf_build_outcome_label(o), label);
}

}  // namespace
}  // namespace tamrow::cite
