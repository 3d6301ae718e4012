// The library commands as a new user meets them, run through the real
// program against fake registries, with the library checked for
// consistency (entry files, index rows, PDFs) after every step.

#include "cite/library/entry_store.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tamrow::cli::cite_cmd {
namespace {

namespace sfs = std::filesystem;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using tamrow::testing::Harness;
using tamrow::testing::HarnessRun;

// Builds the JSON the fake registry serves for one Crossref work. The arguments are pasted in
// without escaping, so doi and title must not contain a quote or a backslash. updated_by lands
// between the brackets of "updated-by", so it has to be empty, which gives an empty array, or
// complete JSON objects. Author, year and journal are fixed.
std::string work(const std::string& doi, const std::string& title, const std::string& updated_by = "") {
  return R"({"status":"ok","message":{"DOI":")" + doi + R"(","type":"journal-article","title":[")" + title +
         R"("],"author":[{"family":"Alphason","given":"Ann"}],"issued":{"date-parts":[[2020]]},)"
         R"("container-title":["Journal of Examples"],"updated-by":[)" +
         updated_by + "]}}";
}

// A feed with a single entry. Its id carries the version suffix v1, although the batch add below
// asks for the bare 2101.00001.
std::string arxiv_feed() {
  return R"(<?xml version="1.0" encoding="UTF-8"?><feed xmlns="http://www.w3.org/2005/Atom">)"
         R"(<entry><id>http://arxiv.org/abs/2101.00001v1</id><published>2021-01-05T00:00:00Z</published>)"
         R"(<title>Expanders from voles</title><author><name>Ben Writer</name></author></entry></feed>)";
}

// The reply is an object keyed by "ISBN:" plus the number asked for, so the key has to agree with
// the identifier the test adds. The isbn_10 names the same book: both forms share the digits
// 030640615 and differ in prefix and check digit.
const char* kOpenLibraryBook = R"({"ISBN:9780306406157":{"title":"Deep Learning","authors":[{"name":"Ada Quill"}],)"
                               R"("identifiers":{"isbn_10":["0306406152"]},"publishers":[{"name":"Example Press"}],)"
                               R"("publish_date":"2016"}})";

// Reads the keys with plain SQLite calls instead of the library's own index code, so the
// comparison in expect_consistent does not lean on the code under test. Opening read-only also
// means that a missing index is reported as a failure and not quietly created. After a failed open
// the result is an empty set.
std::set<std::string> index_keys(const sfs::path& library) {
  std::set<std::string> keys;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((library / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when the open fails, and it must still be closed;
    // closing a null handle does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open the index of " << library;
    return keys;
  }
  sqlite3_stmt* st = nullptr;
  // The fatal ASSERT macros need a function that returns void, so this helper records a failure
  // and carries on. If the prepare fails, st is null: the loop is skipped and finalizing null is a
  // no-op.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT key FROM entries", -1, &st, nullptr), SQLITE_OK);
  while (st && sqlite3_step(st) == SQLITE_ROW) keys.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement has to go first, because sqlite3_close refuses to close a connection that still
  // has an open statement.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return keys;
}

// Every entry file loads, the index holds exactly the entry keys, and an
// entry claims a PDF exactly when pdfs/<key>.pdf exists; no stray PDFs.
std::set<std::string> expect_consistent(const sfs::path& library, const std::string& step) {
  // The checks run after many steps, so the step name is attached to each failure raised in this
  // function.
  SCOPED_TRACE(step);
  // The entry files are taken as the truth; the index and the PDFs are compared with them.
  auto keys = cite::list_entry_keys(library);
  EXPECT_TRUE(keys.has_value());
  if (!keys) return {};
  const std::set<std::string> entry_keys(keys->begin(), keys->end());
  for (const auto& key : entry_keys) {
    auto e = cite::load_entry(library, key);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of an entry that loaded.
    EXPECT_TRUE(e.has_value()) << key << ": " << e.error().message();
    if (!e) continue;
    // Equality catches both directions: an entry claiming a PDF that is not there, and a PDF the
    // entry does not know about.
    EXPECT_EQ(e->pdf.present, sfs::is_regular_file(library / "pdfs" / (key + ".pdf"))) << key;
  }
  // The stem drops just the last extension, so a leftover such as key.tmp.pdf counts as stray too.
  // The iterator throws if pdfs/ does not exist, so the library must have been initialised before
  // this function is called.
  for (const auto& p : sfs::directory_iterator(library / "pdfs"))
    EXPECT_TRUE(entry_keys.count(p.path().stem().string())) << "stray PDF " << p.path();
  // A library without entries may not have an index file yet, and index_keys would report that as
  // a failure.
  if (!entry_keys.empty()) {
    EXPECT_EQ(index_keys(library), entry_keys);
  }
  return entry_keys;
}

// The third argument turns parse exceptions off, so output that is not JSON shows up as a test
// failure with both output streams printed. The caller still gets the discarded value back.
nlohmann::json envelope(const proc::RunResult& r) {
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

// Each test gets a new Harness and a new FakeHttpServer, so replies queued in one test do not
// reach another. SetUp writes the configuration before a command runs; the tests create the
// library themselves with `cite init`.
struct CiteWalk : ::testing::Test {
  Harness h;
  FakeHttpServer registry;
  sfs::path library;

  // All registries share one fake server and are told apart by a path prefix, such as /cr for
  // Crossref and /ax for arXiv. The lock test relies on this when it searches the recorded
  // requests for /cr/.
  void SetUp() override {
    library = h.root() / "library";
    const auto url = [&](const char* p) { return registry.url(p); };
    std::string config = "[endpoints]\n";
    config += "crossref = \"" + url("/cr") + "\"\n";
    config += "datacite = \"" + url("/dc") + "\"\n";
    config += "arxiv = \"" + url("/ax") + "\"\n";
    config += "openlibrary = \"" + url("/ol") + "\"\n";
    config += "google_books = \"" + url("/gb") + "\"\n";
    config += "unpaywall = \"" + url("/up") + "\"\n";
    // Unpaywall is asked only with the user's own contact address.
    config += "[user.email]\nunpaywall = \"walker@example.org\"\n";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command can read it.
    std::ofstream(h.root() / "config.toml") << config;
  }

  // Runs one cite command with JSON output, which is what envelope() expects: {"add",
  // "10.1000/alpha"} becomes --format json cite add 10.1000/alpha. It passes no extra environment,
  // so the Zotero tests call h.run themselves.
  proc::RunResult cite(std::vector<std::string> args, std::string stdin_data = "",
                       std::optional<sfs::path> cwd = std::nullopt) {
    args.insert(args.begin(), {"--format", "json", "cite"});
    return h.run(HarnessRun{std::move(args), std::move(stdin_data), std::move(cwd), {}});
  }
};

// One library is carried through the whole walk, and each stage builds on the one before: it holds
// one entry after the first add, four after the batch and five after the .bib import. Exit codes
// are mostly asserted fatally because later stages would fail for reasons that hide the first one.
TEST_F(CiteWalk, FromEmptyLibraryToRenderedProject) {
  // The first add answers as published; the verify run then sees a changed
  // title for one work and a retraction notice for the other.
  registry.on("GET", "/cr/works/10.1000/alpha",
              {FakeResponse::json(200, work("10.1000/alpha", "Graph minors")),
               FakeResponse::json(200, work("10.1000/alpha", "Graph majors"))});
  registry.on("GET", "/cr/works/10.1000/gone",
              {FakeResponse::json(200, work("10.1000/gone", "Vole counts")),
               FakeResponse::json(200, work("10.1000/gone", "Vole counts",
                                            R"({"DOI":"10.1000/notice","type":"retraction","source":"publisher"})"))});
  // The address of the open-access copy points back at the same fake server, so fetching the PDF
  // is a further request, answered by the next route.
  registry.on("GET", "/up/v2/10.1000/alpha",
              {FakeResponse::json(200, R"({"best_oa_location":{"url_for_pdf":")" + registry.url("/files/alpha.pdf") + "\"}}")});
  registry.on("GET", "/files/alpha.pdf", {FakeResponse::text(200, "%PDF-1.4\nGraph minors\n%%EOF\n", "application/pdf")});
  registry.on("GET", "/ax/api/query", {FakeResponse::text(200, arxiv_feed(), "application/atom+xml")});
  registry.on("GET", "/ol/api/books", {FakeResponse::json(200, kOpenLibraryBook)});

  auto init = cite({"init"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  for (const char* d : {"entries", "pdfs", "supplements", "embeddings"}) EXPECT_TRUE(sfs::is_directory(library / d)) << d;

  auto add = cite({"add", "10.1000/alpha"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  auto added = envelope(add);
  EXPECT_EQ(added["meta"]["command"], "cite.add");
  EXPECT_EQ(added["data"]["status"], "added");
  // The key is taken from the reply and not spelled out, so the walk does not depend on how keys
  // are formed.
  const std::string alpha = added["data"]["key"];
  auto keys = expect_consistent(library, "add one DOI");
  EXPECT_EQ(keys, std::set<std::string>{alpha});
  // The open-access copy came along with the metadata.
  EXPECT_TRUE(cite::load_entry(library, alpha)->pdf.present);

  // Two identifiers (one positional, one on standard input) make a batch.
  auto batch = cite({"add", "10.1000/gone", "2101.00001", "--stdin"}, "\n9780306406157\n");
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  auto report = envelope(batch);
  EXPECT_EQ(report["meta"]["command"], "cite.add-batch");
  // Two positional identifiers and one from standard input; the blank line that starts the input
  // must not count as a fourth.
  ASSERT_EQ(report["data"]["outcomes"].size(), 3u) << batch.out;
  std::string gone;
  std::vector<std::string> identifiers;
  for (const auto& o : report["data"]["outcomes"]) {
    EXPECT_EQ(o["status"], "added") << o.dump();
    identifiers.push_back(o["identifier"].get<std::string>());
    if (o["identifier"] == "10.1000/gone") gone = o["key"];
  }
  // Listed as given, although the arXiv query is answered before the others.
  EXPECT_EQ(identifiers, (std::vector<std::string>{"10.1000/gone", "2101.00001", "9780306406157"}));
  keys = expect_consistent(library, "batch add");
  // One entry from the first add and three from the batch.
  EXPECT_EQ(keys.size(), 4u);

  auto list = cite({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::set<std::string> listed;
  // The parsed envelope needs a name: before C++23, a loop over part of a temporary would read it
  // after its destruction. The findings loop below does the same with verdict.
  const auto listing = envelope(list);
  for (const auto& e : listing["data"]["entries"]) listed.insert(e["key"].get<std::string>());
  EXPECT_EQ(listed, keys);

  auto show = cite({"show", alpha});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_NE(show.out.find("Graph minors"), std::string::npos) << show.out;

  auto status = cite({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(envelope(status)["ok"].get<bool>());

  auto verify = cite({"verify", "--all"});
  // Having findings to report, verify ends with 10 and not 0, yet it still prints an envelope,
  // which is read below.
  EXPECT_EQ(verify.exit_code, 10) << verify.out << verify.err;
  std::set<std::pair<std::string, std::string>> findings;
  const auto verdict = envelope(verify);
  for (const auto& f : verdict["data"]["findings"])
    findings.insert({f["key"].get<std::string>(), f["kind"].get<std::string>()});
  // The stored title is "Graph minors" and the second queued reply says "Graph majors". Membership
  // is tested, so further findings would not break this.
  EXPECT_TRUE(findings.count({alpha, "drift"})) << verify.out;
  EXPECT_TRUE(findings.count({gone, "source_retracted"})) << verify.out;
  // The retraction is also written to the entry file, not just printed.
  EXPECT_EQ(cite::load_entry(library, gone)->audit_status, cite::AuditStatus::source_retracted);
  expect_consistent(library, "verify");

  // A .bib with a PDF kept beside it under its own key.
  testing::TempDir elsewhere;
  elsewhere.write("refs.bib", "@book{chung97,\n  author = {Chung, Fan},\n  title = {Spectral Graph Theory},\n"
                              "  year = {1997},\n  isbn = {978-0-8218-0315-8}\n}\n");
  elsewhere.write("pdfs/chung97.pdf", "%PDF-1.4\nSpectral Graph Theory\n%%EOF\n");
  // This init runs on a library that already holds four entries, and has to add to them.
  auto seed = cite({"init", "--from", (elsewhere / "refs.bib").string()});
  ASSERT_EQ(seed.exit_code, 0) << seed.err;
  EXPECT_NE(seed.out.find("imported: 1; deduplicated: 0; parse_errors: 0"), std::string::npos) << seed.out;
  keys = expect_consistent(library, "init --from");
  ASSERT_EQ(keys.size(), 5u);
  bool seeded_pdf = false;
  // The work may be filed under a key other than chung97, so it is looked up by title. The &&
  // binds tighter than |=, so the flag is set when one entry has both the title and a PDF file.
  for (const auto& k : keys) seeded_pdf |= cite::load_entry(library, k)->metadata.title == "Spectral Graph Theory" &&
                                          sfs::is_regular_file(library / "pdfs" / (k + ".pdf"));
  EXPECT_TRUE(seeded_pdf);

  testing::TempDir project;
  sfs::create_directories(project / "latex");  // a paper without sources yet gets every entry
  // The project is not named on the command line; render has to take it from the working
  // directory.
  auto render = cite({"render"}, "", project.path());
  ASSERT_EQ(render.exit_code, 0) << render.err;
  const std::string bib = project.read("latex/shared/bibliography.bib");
  for (const auto& k : keys) {
    // The brace and the comma pin the whole key, so a longer key with the same beginning does not
    // satisfy the search.
    EXPECT_NE(bib.find("{" + k + ","), std::string::npos) << k;
    EXPECT_TRUE(sfs::is_regular_file(project / ("summaries/" + k + ".md"))) << k;
  }
  expect_consistent(library, "render");

  auto doctor = cite({"doctor"});
  ASSERT_EQ(doctor.exit_code, 0) << doctor.err;
  EXPECT_TRUE(envelope(doctor)["data"]["groups"].empty()) << doctor.out;
  // The candidates for a person to review go under the key agents look for.
  EXPECT_TRUE(envelope(doctor)["data"]["review_candidates"].is_array()) << doctor.out;
  EXPECT_FALSE(envelope(doctor)["data"].contains("review")) << doctor.out;
  // Without a fix option doctor just reports, so the keys are those from before the render.
  EXPECT_EQ(expect_consistent(library, "doctor"), keys);
}

// The test process itself holds the lock while the real program is started against the same
// library. The library has to be initialised first, and held must stay in scope until both
// commands have been refused.
TEST_F(CiteWalk, ASecondCommandFailsOnTheHeldLockAndChangesNothing) {
  registry.on("GET", "/cr/works/10.1000/beta", {FakeResponse::json(200, work("10.1000/beta", "Beta"))});
  ASSERT_EQ(cite({"init"}).exit_code, 0);
  auto held = open_locked_library(library);
  ASSERT_TRUE(held.has_value());

  for (std::vector<std::string> args : {std::vector<std::string>{"add", "10.1000/beta"},
                                        std::vector<std::string>{"reindex"}}) {
    auto r = cite(args);
    EXPECT_NE(r.exit_code, 0) << args[0];
    EXPECT_NE((r.out + r.err).find("library is locked by another process"), std::string::npos) << r.out << r.err;
  }
  EXPECT_TRUE(sfs::is_empty(library / "entries"));
  // A reindex that got past the lock would have left this file behind.
  EXPECT_FALSE(sfs::exists(library / "index.sqlite"));
  // The lock has to be taken before the registry is asked. The route for beta is registered, so an
  // add that went ahead would show here as a /cr/ request.
  for (const auto& req : registry.requests()) EXPECT_EQ(req.path.find("/cr/"), std::string::npos) << req.path;
}

// `cite init --from-zotero` files the citable items of the user's Zotero
// library, linked to their items, and passes over what it cannot cite.
TEST_F(CiteWalk, InitFromZoteroFilesCitableItemsOnce) {
  // Four items, each with a purpose: an article whose first creator is an editor, a book, a note
  // that cannot be cited, and a second article with the first one's DOI. They should give two
  // imports, one skip and one duplicate.
  const std::string items = R"([)"
      R"({"key":"AAAA1111","version":3,"data":{"itemType":"journalArticle","title":"Graph minors",)"
      R"("creators":[{"creatorType":"editor","lastName":"Ed"},{"creatorType":"author","firstName":"Ann","lastName":"Alphason"}],)"
      R"("date":"May 2020","DOI":"10.1000/alpha","publicationTitle":"Journal of Examples"}},)"
      R"({"key":"BBBB2222","version":4,"data":{"itemType":"book","title":"Deep Learning",)"
      R"("creators":[{"creatorType":"author","firstName":"Ada","lastName":"Quill"}],"date":"2016","ISBN":"9780306406157"}},)"
      R"({"key":"CCCC3333","version":5,"data":{"itemType":"note","note":"<p>read later</p>"}},)"
      R"({"key":"DDDD4444","version":6,"data":{"itemType":"journalArticle","title":"Graph minors, a copy",)"
      R"("creators":[{"creatorType":"author","lastName":"Alphason"}],"DOI":"10.1000/alpha"}})"
      R"(])";
  // The library version comes from this header; 77 differs from the items' own versions, 3 to 6,
  // so the summary line shows which was used.
  registry.on("GET", "/zotero/users/4242/items",
              {FakeResponse::json(200, items).with_header("Last-Modified-Version", "77")});
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ZOTERO_BASE_URL", registry.url("/zotero")}, {"ZOTERO_API_KEY", "k3y"}, {"ZOTERO_USER_ID", "4242"}};

  auto init = h.run(HarnessRun{{"cite", "init", "--from-zotero"}, "", std::nullopt, env});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_NE(init.out.find("zotero pull: 4 items at version 77; imported: 2, deduplicated: 1, skipped: 1"),
            std::string::npos)
      << init.out;
  const auto requests = registry.requests();
  // Every endpoint in the configuration points at this server, so a single request also proves
  // that no registry was asked about the imported works.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Zotero-API-Key"), "k3y");

  const auto keys = expect_consistent(library, "init from zotero");
  ASSERT_EQ(keys.size(), 2u);
  std::map<std::string, cite::Entry> by_item;
  for (const auto& key : keys) {
    auto e = cite::load_entry(library, key);
    ASSERT_TRUE(e.has_value());
    by_item[e->zotero.item_key] = *e;
  }
  // operator[] on a map inserts a blank entry for a missing key, so both links are checked before
  // the lookups below.
  ASSERT_TRUE(by_item.count("AAAA1111") && by_item.count("BBBB2222"));
  const auto& article = by_item["AAAA1111"].metadata;
  EXPECT_EQ(article.type, cite::EntryType::article);
  // The editor listed first is left out, and the name is stored family name first.
  EXPECT_EQ(article.authors, std::vector<std::string>{"Alphason, Ann"});
  // The year is picked out of the free text "May 2020".
  EXPECT_EQ(article.year, 2020u);
  EXPECT_EQ(article.doi, "10.1000/alpha");
  EXPECT_EQ(article.journal, "Journal of Examples");
  EXPECT_EQ(by_item["AAAA1111"].provenance.discovered_by, cite::DiscoveredBy::zotero);
  EXPECT_EQ(by_item["AAAA1111"].provenance.source_of_truth, cite::MetadataSource::zotero);
  EXPECT_TRUE(by_item["AAAA1111"].zotero.sync_enabled);
  EXPECT_EQ(by_item["BBBB2222"].metadata.type, cite::EntryType::book);
  EXPECT_EQ(by_item["BBBB2222"].metadata.isbn, "9780306406157");

  // A second pull of the same library adds nothing.
  auto again = h.run(HarnessRun{{"cite", "init", "--from-zotero"}, "", std::nullopt, env});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The article, its copy and the book all match held works this time, which makes three; the note
  // is skipped again.
  EXPECT_NE(again.out.find("imported: 0, deduplicated: 3, skipped: 1"), std::string::npos) << again.out;
  EXPECT_EQ(expect_consistent(library, "second pull"), keys);
}

// The text before the first colon of each message names the step that failed: reading the
// credentials or making the pull. An empty API key counts as missing, so the 401 reply matters to
// the second case alone.
TEST_F(CiteWalk, InitFromZoteroFailuresNameTheirStepAndWriteNothing) {
  registry.on("GET", "/zotero/users/4242/items", {FakeResponse::json(401, "no")});
  struct Case {
    std::string api_key;
    std::string message;
  };
  for (const Case& c : {Case{"", "zotero credentials: Zotero credentials missing"},
                        Case{"k3y", "zotero pull: Zotero rejected the request (401 Unauthorised)"}}) {
    SCOPED_TRACE(c.message);
    auto r = h.run(HarnessRun{{"cite", "init", "--from-zotero"}, "", std::nullopt,
                              {{"ZOTERO_BASE_URL", registry.url("/zotero")}, {"ZOTERO_API_KEY", c.api_key},
                               {"ZOTERO_USER_ID", "4242"}}});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    // The entries directory must exist, because is_empty throws otherwise; a failed import still
    // leaves an initialised, empty library.
    EXPECT_TRUE(sfs::is_empty(library / "entries"));
  }
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
