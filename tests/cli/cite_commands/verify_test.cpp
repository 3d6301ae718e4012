// `cite verify` against a fake Crossref: a drifted and a retracted entry
// give their findings, the flagged verdict and its exit status, and the
// entries record what was found. Books against fake catalogues: Open
// Library first, Google Books when it has no record or cannot be reached;
// an entry no registry knows is not checked, and never makes a run clean.

#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <optional>
#include <vector>

namespace tamrow::cli::cite_cmd {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

// Runs the verify command end to end against a local HTTP server and checks the exit number, the
// report and the entries left on disk. Each test points TAMROW_CONFIG at a config file in a
// temporary directory, opens a library there, writes entries and then calls run_cite_verify, whose
// output reaches the test through the CiteIo callback. TAMROW_CONFIG belongs to the whole process,
// so the config has to name this test's own server before the run starts. The entry builders and
// the canned registry records agree on author, year and usual title, so a case changes only the
// detail it is about.
cite::Entry entry(std::string key, std::string doi) {
  cite::Entry e;
  e.key = std::move(key);
  e.metadata.title = "Graph minors";
  e.metadata.authors = {"Alphason, A."};
  e.metadata.year = 2020;
  e.metadata.doi = std::move(doi);
  return e;
}

// Pastes its arguments into the JSON unescaped, so they must hold no quotes or backslashes of
// their own. The exception is updated_by, which is either empty, giving an empty list, or a whole
// JSON object.
std::string work(const std::string& doi, const std::string& title, const std::string& updated_by) {
  return R"({"status":"ok","message":{"DOI":")" + doi + R"(","title":[")" + title +
         R"("],"author":[{"family":"Alphason","given":"A."}],"issued":{"date-parts":[[2020]]},"updated-by":[)" +
         updated_by + "]}}";
}

// The drifted entry differs from its record by one word of the title, the retracted one matches
// its record in title, author and year. The second finding can therefore only come from the notice
// under updated-by.
TEST(CiteVerify, DriftAndRetractionFlagTheRun) {
  testing::TempDir dir;
  ASSERT_EQ(::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1), 0);
  FakeHttpServer crossref;
  // Both DOI registries point at the fake; arXiv is never asked here.
  dir.write("config.toml", "[endpoints]\ncrossref = \"" + crossref.base_url() + "\"\ndatacite = \"" +
                               crossref.base_url() + "\"\n");
  crossref.on("GET", "/works/10.1/drift", {FakeResponse::json(200, work("10.1/drift", "Graph majors", ""))});
  crossref.on("GET", "/works/10.1/gone",
              {FakeResponse::json(200, work("10.1/gone", "Graph minors",
                                            R"({"DOI":"10.1/notice","type":"retraction","source":"publisher"})"))});
  const auto lib = dir / "library";
  // Opening comes before the first write_entry. Only its success is looked at and the result is
  // not kept, so the test holds nothing of it when the command is given the same path.
  ASSERT_TRUE(open_locked_library(lib).has_value());
  ASSERT_TRUE(cite::write_entry(lib, entry("drifted", "10.1/drift")).has_value());
  ASSERT_TRUE(cite::write_entry(lib, entry("retracted", "10.1/gone")).has_value());

  std::string out;
  CiteIo io;
  io.machine = true;
  io.deterministic = true;
  // Appends, because the report may arrive in several pieces; the empty Status tells the command
  // that the write succeeded.
  io.out = [&](std::string_view s) -> Status {
    out += s;
    return {};
  };

  // Neither keys nor all: the command must refuse with an error instead of an exit number. The
  // variable out is not cleared afterwards, so the JSON parse below also relies on this call
  // having printed no text.
  auto none = run_cite_verify(lib, {}, io);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no keys supplied; pass --all or list keys positionally");

  auto r = run_cite_verify(lib, args::cite::Verify{.all = true}, io);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 10);
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["verdict"]["kind"], "flagged");
  // A set of pairs makes the check independent of the order of findings and lets further kinds for
  // the same key pass.
  std::set<std::pair<std::string, std::string>> kinds;
  for (const auto& f : j["data"]["findings"]) kinds.insert({f["key"].get<std::string>(), f["kind"].get<std::string>()});
  EXPECT_TRUE(kinds.count({"drifted", "drift"})) << out;
  EXPECT_TRUE(kinds.count({"retracted", "source_retracted"})) << out;
  // The three conditions must hold for one and the same diagnostic; matches spread over several
  // would leave this false.
  bool retraction_diag = false;
  for (const auto& d : j["diagnostics"])
    retraction_diag |= d["code"] == "E3010" && d["severity"] == "error" && d["source"] == "cite-verify";
  EXPECT_TRUE(retraction_diag) << out;

  // Reads the entries back from the library, which shows that the outcome was stored and not just
  // reported.
  EXPECT_EQ(cite::load_entry(lib, "drifted")->audit_status, cite::AuditStatus::drift_detected);
  EXPECT_EQ(cite::load_entry(lib, "retracted")->audit_status, cite::AuditStatus::source_retracted);
  // One audit after two calls: the refused call without keys added none.
  EXPECT_EQ(cite::load_entry(lib, "drifted")->audits.size(), 1u);
  ::unsetenv("TAMROW_CONFIG");
}


// Nothing listens here: every registry pointed at it is out of reach.
constexpr const char* kClosed = "http://127.0.0.1:1";
// The entry holds the ten-digit form while the catalogue records use thirteen digits, so a match
// needs the conversion. Drop the hyphens and the check digit 2, put 978 in front to get
// 978030640615, and weigh the digits 1, 3, 1, 3 and so on: the sum is 93, so the new check digit
// is 7.
constexpr const char* kIsbn10 = "0-306-40615-2";  // 9780306406157

cite::Entry book(std::string key, std::string isbn = kIsbn10) {
  cite::Entry e = entry(std::move(key), "");
  // The entry builder stored an empty string, which still counts as a value; reset leaves the book
  // with no DOI at all, so that the ISBN is its only identifier.
  e.metadata.doi.reset();
  e.metadata.type = cite::EntryType::book;
  e.metadata.isbn = std::move(isbn);
  return e;
}

// Leaves no DOI, and no arXiv id or ISBN is ever set, which is what the "not checked" reason in
// the table below spells out.
cite::Entry bare(std::string key) {
  cite::Entry e = entry(std::move(key), "");
  e.metadata.doi.reset();
  return e;
}

// The reply is an object keyed by ISBN, so "{}" in the table below is a valid answer meaning that
// there is no such record. The author is written "A. Alphason" against "Alphason, A." in the
// entry, and the two must count as equal.
std::string ol_record(const std::string& title) {
  return R"({"ISBN:9780306406157":{"title":")" + title +
         R"(","authors":[{"name":"A. Alphason"}],"publish_date":"2020","identifiers":{"isbn_13":["9780306406157"]}}})";
}

std::string gb_record(const std::string& title) {
  return R"({"items":[{"volumeInfo":{"title":")" + title +
         R"(","authors":["A. Alphason"],"publishedDate":"2020",)"
         R"("industryIdentifiers":[{"type":"ISBN_13","identifier":"9780306406157"}]}}]})";
}

// Each row is a small library with its registries, run once for JSON and once for text. An entry
// nobody could check makes the whole run unknown, even beside a book that matched.
TEST(CiteVerify, BooksAreCheckedAndEntriesWithoutIdentifiersAreNotCalledClean) {
  struct Case {
    const char* name;
    std::vector<cite::Entry> entries;
    bool open_library_up;  // else pointed at the closed port
    // Left empty for a catalogue that is up when the row expects no call to it; its path is then
    // absent from the asked list.
    std::optional<FakeResponse> open_library;
    bool google_books_up;
    std::optional<FakeResponse> google_books;
    // Goes with the verdict: 0 for clean, 10 for flagged, 11 for unknown.
    int exit;
    const char* verdict;
    std::size_t checked;  // a registry answered about them
    std::vector<std::string> not_checked;  // "key: reason"
    std::optional<cite::AuditStatus> book_status;  // of the entry "book", when there is one
    std::vector<std::string> asked;                // paths the fake saw, in order
  };
  using S = cite::AuditStatus;
  const std::string nothing = "not checked (no DOI, arXiv id or ISBN)";
  const Case cases[] = {
      {"an entry without identifier, every registry out of reach", {bare("bare")}, false, {}, false, {}, 11,
       "unknown", 0, {"bare: " + nothing}, {}, {}},
      {"a book Open Library knows", {book("book")}, true, FakeResponse::json(200, ol_record("Graph minors")), true, {},
       0, "clean", 1, {}, S::verified_non_doi, {"/ol/api/books"}},
      {"Open Library out of reach, Google Books knows the book", {book("book")}, false, {}, true,
       FakeResponse::json(200, gb_record("Graph minors")), 0, "clean", 1, {}, S::verified_non_doi,
       {"/gb/books/v1/volumes"}},
      {"Open Library has no record, Google Books has", {book("book")}, true, FakeResponse::json(200, "{}"), true,
       FakeResponse::json(200, gb_record("Graph minors")), 0, "clean", 1, {}, S::verified_non_doi,
       {"/ol/api/books", "/gb/books/v1/volumes"}},
      {"both catalogues out of reach", {book("book")}, false, {}, false, {}, 11, "unknown", 0, {}, S::pending_doi, {}},
      {"a catalogue title that differs", {book("book")}, true, FakeResponse::json(200, ol_record("Graph majors")),
       true, {}, 10, "flagged", 1, {}, S::drift_detected, {"/ol/api/books"}},
      {"a matched book beside an entry without identifier", {book("book"), bare("bare")}, true,
       FakeResponse::json(200, ol_record("Graph minors")), true, {}, 11, "unknown", 1, {"bare: " + nothing},
       S::verified_non_doi, {"/ol/api/books"}},
      {"a text that is no ISBN", {book("book", "12345")}, true, {}, true, {}, 11, "unknown", 0,
       {"book: not checked (ISBN 12345 is not a valid ISBN-10 or ISBN-13)"}, S::pending_doi, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_EQ(::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1), 0);
    FakeHttpServer catalogues;
    // The single reply has to serve both runs of the row.
    if (c.open_library) catalogues.on("GET", "/ol/api/books", {*c.open_library});
    if (c.google_books) catalogues.on("GET", "/gb/books/v1/volumes", {*c.google_books});
    std::string config = "[endpoints]\n";
    // These services are not wanted for books, and the closed port keeps any stray call to them on
    // this machine.
    for (const char* service : {"crossref", "datacite", "arxiv", "unpaywall"})
      config += fmt::format("{} = \"{}\"\n", service, kClosed);
    // Both catalogues share one server, so the prefixes /ol and /gb keep them apart in its request
    // log and let one list show which was asked first.
    config += fmt::format("openlibrary = \"{}\"\n", c.open_library_up ? catalogues.url("/ol") : kClosed);
    config += fmt::format("google_books = \"{}\"\n", c.google_books_up ? catalogues.url("/gb") : kClosed);
    dir.write("config.toml", config);
    const auto lib = dir / "library";
    ASSERT_TRUE(open_locked_library(lib).has_value());
    for (const auto& e : c.entries) ASSERT_TRUE(cite::write_entry(lib, e).has_value());

    // Both passes use the same library, so the text run meets entries that the JSON run has
    // already audited, and must still reach the same exit and verdict.
    for (const bool machine : {true, false}) {
      std::string out;
      CiteIo io;
      io.machine = machine;
      io.deterministic = true;
      io.out = [&](std::string_view s) -> Status {
        out += s;
        return {};
      };
      auto r = run_cite_verify(lib, args::cite::Verify{.all = true}, io);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.exit) << out;
      if (machine) {
        const auto j = nlohmann::json::parse(out);
        EXPECT_EQ(j["verdict"]["kind"], c.verdict) << out;
        // A flagged run is still ok, since it did get its answers; only an unknown one is not.
        // Exit 10 therefore goes with ok true, exit 11 with false.
        EXPECT_EQ(j["ok"].get<bool>(), c.exit != 11) << out;
        EXPECT_EQ(j["data"]["entries"], c.entries.size()) << out;
        EXPECT_EQ(j["data"]["checked"], c.checked) << out;
        // Every entry falls into exactly one of three groups: checked, not checkable, or asked
        // about without an answer. With both catalogues out of reach the one book gives 1 - 0 - 0
        // = 1 unanswered, while a lone bare entry gives 1 - 0 - 1 = 0.
        EXPECT_EQ(j["data"]["unanswered"], c.entries.size() - c.checked - c.not_checked.size()) << out;
        std::vector<std::string> rows;
        for (const auto& n : j["data"]["not_checked"])
          rows.push_back(n["key"].get<std::string>() + ": " + n["reason"].get<std::string>());
        // Compares the whole list, so an extra, missing or reordered row fails too.
        EXPECT_EQ(rows, c.not_checked) << out;
      } else {
        for (const auto& line : c.not_checked) EXPECT_NE(out.find(line + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(fmt::format("; verdict {}\n", c.verdict)), std::string::npos) << out;
      }
    }
    // Rows without an entry called "book" leave the status empty, and there is nothing to load for
    // them.
    if (c.book_status) EXPECT_EQ(cite::load_entry(lib, "book")->audit_status, *c.book_status);
    // Two runs, each asking the same registries in the same order.
    std::vector<std::string> asked;
    for (const auto& q : catalogues.requests()) asked.push_back(q.path);
    // For a row that asks Open Library and then Google Books the log must read ol, gb, ol, gb: the
    // second run may not lean on answers from the first.
    std::vector<std::string> want = c.asked;
    want.insert(want.end(), c.asked.begin(), c.asked.end());
    EXPECT_EQ(asked, want);
    ::unsetenv("TAMROW_CONFIG");
  }
}

// Two entries that carry one DOI and are two works (an export's copy
// error): the registry's record of the DOI says which of them it belongs
// to, the other is a failure of the run in both forms, and a record that
// describes neither leaves both in doubt.
TEST(CiteVerify, ARegistrySettlesWhichOfTwoWorksADoiBelongsTo) {
  struct Case {
    const char* name;
    const char* title;   // of Crossref's record
    const char* family;  // its first author
    const char* key;     // of the finding about the pair; empty: about both
    const char* kind;
    const char* detail;
  };
  // In the first two rows the finding is filed under the entry that carries the DOI wrongly, not
  // under its rightful owner. In the third the registry cannot decide, so the finding has no key
  // and the detail names both.
  const Case cases[] = {
      {"the record is one of the two", "Graph minors", "Alphason", "kingma", "identifier_mistaken",
       "DOI 10.1/shared belongs to alphason; kingma carries it by mistake"},
      {"the record is the other", "Auto-Encoding Variational Bayes", "Kingma", "alphason", "identifier_mistaken",
       "DOI 10.1/shared belongs to kingma; alphason carries it by mistake"},
      {"the record is neither", "Stellar winds", "Castor", "", "shared_identifier",
       "DOI 10.1/shared is on two different works, alphason and kingma, and the record of crossref (\"Stellar "
       "winds\") matches neither: at most one of them is right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_EQ(::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1), 0);
    FakeHttpServer crossref;
    dir.write("config.toml", "[endpoints]\ncrossref = \"" + crossref.base_url() + "\"\ndatacite = \"" +
                                 crossref.base_url() + "\"\n");
    crossref.on("GET", "/works/10.1/shared",
                {FakeResponse::json(200, R"({"status":"ok","message":{"DOI":"10.1/shared","title":[")" +
                                             std::string(c.title) + R"("],"author":[{"family":")" + c.family +
                                             R"(","given":"A."}],"issued":{"date-parts":[[2020]]}}})")});
    const auto lib = dir / "library";
    ASSERT_TRUE(open_locked_library(lib).has_value());
    ASSERT_TRUE(cite::write_entry(lib, entry("alphason", "10.1/shared")).has_value());
    // The capital S is deliberate: DOIs ignore case, so this must pair up with 10.1/shared of the
    // other entry.
    cite::Entry other = entry("kingma", "10.1/Shared");
    // Title and author make this a different work; the year stays 2020, as in the record. The
    // record gives "A." as first name in every row, so belonging to this entry cannot hang on the
    // first name.
    other.metadata.title = "Auto-Encoding Variational Bayes";
    other.metadata.authors = {"Kingma, Diederik P."};
    ASSERT_TRUE(cite::write_entry(lib, other).has_value());

    for (const bool machine : {true, false}) {
      std::string out;
      CiteIo io;
      io.machine = machine;
      io.deterministic = true;
      io.out = [&](std::string_view s) -> Status {
        out += s;
        return {};
      };
      // Verifying either entry of the pair settles it.
      auto r = run_cite_verify(lib, args::cite::Verify{.keys = {"alphason"}}, io);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Holds for all three rows, also when the finding is about kingma, whose key was not passed.
      EXPECT_EQ(*r, 10) << out;
      if (machine) {
        const auto j = nlohmann::json::parse(out);
        EXPECT_EQ(j["verdict"]["kind"], "flagged") << out;
        bool found = false;
        // One finding must match in all four fields. For the undecided pair its key is an empty
        // string, so the field is present and not null.
        for (const auto& f : j["data"]["findings"])
          found |= f["key"] == c.key && f["kind"] == c.kind && f["detail"] == c.detail && f["severity"] == "error";
        EXPECT_TRUE(found) << out;
        bool diagnosed = false;
        // The detail only has to occur within the message, which may carry more text around it.
        for (const auto& d : j["diagnostics"])
          diagnosed |= d["severity"] == "error" && d["message"].get<std::string>().find(c.detail) != std::string::npos;
        EXPECT_TRUE(diagnosed) << out;
      } else {
        // Testing the first character tells an empty key from a real one: "error kingma: ..." when
        // one entry is at fault, plain "error: ..." when the pair is.
        const std::string line = *c.key ? fmt::format("error {}: {}\n", c.key, c.detail) : fmt::format("error: {}\n", c.detail);
        EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_NE(out.find("; verdict flagged\n"), std::string::npos) << out;
      }
    }
    ::unsetenv("TAMROW_CONFIG");
  }
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
