// The `cite` commands tell the truth about what the registries said: the
// work filed is the one asked for, with the metadata the registry gave;
// failures come out as failures, with their E-code and exit status. Run
// through the built program against fake registries in the shapes the real
// ones answer with (Crossref, DataCite, an arXiv Atom feed of several
// entries, Zotero).

#include "cite/library/entry_store.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

std::string atom_entry(const std::string& id, const std::string& title, const std::string& extra = "") {
  return "<entry><id>http://arxiv.org/abs/" + id + "</id><published>2023-03-21T00:00:00Z</published><title>" + title +
         "</title><summary>An\n  abstract over\n  lines.</summary><author><name>Ada Quill</name></author>"
         "<author><name>Ben Rowe</name></author>" + extra + "</entry>";
}

std::string atom_feed(const std::vector<std::string>& entries) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                    R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">)";
  for (const auto& e : entries) out += e;
  return out + "</feed>";
}

FakeResponse atom(std::string body) { return FakeResponse::text(200, std::move(body), "application/atom+xml"); }

// The feed for 2303.12345v2 as arXiv sends it when asked with other ids:
// another paper first, then the one asked for, its title wrapped over two
// lines and with a journal reference.
std::string feed_with_the_paper(const std::string& title_line2 = "over two lines") {
  return atom_feed({atom_entry("2101.00001v1", "Another paper"),
                    atom_entry("2303.12345v2", "Field mice\n    " + title_line2,
                               "<arxiv:journal_ref>Phys. Rev. D 76, 013009 (2007)</arxiv:journal_ref>")});
}

std::string crossref_work(const std::string& doi, const std::string& title, const std::string& journal) {
  return R"({"status":"ok","message-type":"work","message":{"DOI":")" + doi +
         R"(","type":"journal-article","title":[")" + title +
         R"("],"author":[{"family":"Alphason","given":"Ann","sequence":"first"}],)"
         R"("issued":{"date-parts":[[2020,5]]},"container-title":[")" + journal + R"("],"updated-by":[]}})";
}

const char* kDataciteRecord =
    R"({"data":{"id":"10.5281/zenodo.42","type":"dois","attributes":{"doi":"10.5281/zenodo.42",)"
    R"("titles":[{"title":"Vole census data"}],"creators":[{"name":"Quill, Ada","nameType":"Personal"}],)"
    R"("publisher":"Zenodo","publicationYear":2021,"types":{"resourceTypeGeneral":"Dataset"}}}})";

struct CiteTruth : ::testing::Test {
  Harness h;
  FakeHttpServer registry;
  sfs::path library;

  void SetUp() override {
    library = h.root() / "library";
    write_config(registry.url("/ol"));
  }

  void write_config(const std::string& openlibrary) {
    const auto url = [&](const char* p) { return registry.url(p); };
    std::string config = "[endpoints]\n";
    config += "crossref = \"" + url("/cr") + "\"\n";
    config += "datacite = \"" + url("/dc") + "\"\n";
    config += "arxiv = \"" + url("/ax") + "\"\n";
    config += "openlibrary = \"" + openlibrary + "\"\n";
    config += "google_books = \"" + openlibrary + "\"\n";
    config += "unpaywall = \"" + url("/up") + "\"\n";
    std::ofstream(h.root() / "config.toml") << config;
  }

  proc::RunResult cite(std::vector<std::string> args, std::optional<sfs::path> cwd = std::nullopt) {
    args.insert(args.begin(), {"--format", "json", "cite"});
    return h.run(HarnessRun{std::move(args), "", std::move(cwd), {}});
  }

  std::vector<cite::Entry> entries() {
    std::vector<cite::Entry> out;
    auto keys = cite::list_entry_keys(library);
    if (!keys) return out;
    for (const auto& k : *keys) {
      auto e = cite::load_entry(library, k);
      EXPECT_TRUE(e.has_value()) << k;
      if (e) out.push_back(*e);
    }
    return out;
  }

  std::vector<std::string> paths_asked() {
    std::vector<std::string> out;
    for (const auto& r : registry.requests()) out.push_back(r.path + "?" + r.query);
    return out;
  }
};

nlohmann::json parse(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

// The failure envelope on standard error: ok false and the one diagnostic.
std::string failure_code(const proc::RunResult& r) {
  const auto j = parse(r.err);
  EXPECT_EQ(j.value("ok", true), false) << r.err;
  if (!j.contains("diagnostics") || j["diagnostics"].empty()) return "";
  return j["diagnostics"][0]["code"].get<std::string>();
}

// An arXiv number with its version holds ten digits; it is asked of arXiv
// (never of the book registries), the entry of the feed whose id it is is
// filed with the feed's wrapped title; its journal reference is no source
// of journal, volume or pages.
TEST_F(CiteTruth, ArxivIdWithVersionFilesTheAskedPaperWithItsMetadata) {
  registry.on("GET", "/ax/api/query", {atom(feed_with_the_paper())});
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "2303.12345v2"},
                                        std::vector<std::string>{"add", "2303.12345", "--version", "2"}}) {
    SCOPED_TRACE(args.size());
    for (const auto& e : entries()) sfs::remove(library / "entries" / (e.key + ".toml"));
    auto add = cite(args);
    ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
    const auto j = parse(add.out);
    EXPECT_TRUE(j["ok"].get<bool>());
    EXPECT_EQ(j["data"]["kind"], "arxiv");
    EXPECT_EQ(j["data"]["status"], "added");
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    const auto& m = all[0].metadata;
    EXPECT_EQ(m.arxiv_id, "2303.12345");
    EXPECT_EQ(m.arxiv_version, 2u);
    EXPECT_EQ(m.title, "Field mice over two lines");
    EXPECT_EQ(m.journal, std::nullopt);
    EXPECT_EQ(m.volume, std::nullopt);
    EXPECT_EQ(m.pages, std::nullopt);
    EXPECT_EQ(all[0].audit_status, cite::AuditStatus::verified);
  }
  std::size_t queries = 0;
  for (const auto& p : paths_asked()) {
    EXPECT_EQ(p.rfind("/ax/", 0), 0u) << p;  // never a book registry
    queries += p == "/ax/api/query?id_list=2303.12345v2";
  }
  EXPECT_GE(queries, 2u);
}

// A feed that holds no entry for the asked id (only other papers, or
// arXiv's error entry) files nothing, and the command fails with the
// not-found status instead of reporting success.
TEST_F(CiteTruth, ArxivIdTheFeedDoesNotAnswerFilesNothingAndFails) {
  registry.on("GET", "/ax/api/query",
              {atom(atom_feed({atom_entry("2101.00001v1", "Another paper")})),
               atom(atom_feed({"<entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_2303.99999</id>"
                               "<title>Error</title><summary>incorrect id format for 2303.99999</summary></entry>"}))});
  for (const char* id : {"2303.99999", "2303.99999"}) {
    auto add = cite({"add", id});
    EXPECT_EQ(add.exit_code, 20) << add.out << add.err;
    EXPECT_EQ(failure_code(add), "E3005");
    EXPECT_TRUE(add.out.empty()) << add.out;
  }
  EXPECT_TRUE(entries().empty());
}

// A feed whose entry for the paper is of another version than the one
// asked (its id ends in v1) describes other text: single, with --version or
// in a batch, nothing is filed and the run fails with the not-found status,
// naming the version described.
TEST_F(CiteTruth, ArxivReplyOfAnotherVersionIsRefused) {
  registry.on("GET", "/ax/api/query", {atom(atom_feed({atom_entry("2303.12345v1", "Field mice"),
                                                       atom_entry("2101.00001v1", "Another paper")}))});
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "2303.12345v2"},
                                        std::vector<std::string>{"add", "2303.12345", "--version", "3"}}) {
    SCOPED_TRACE(args.back());
    auto add = cite(args);
    EXPECT_EQ(add.exit_code, 20) << add.out << add.err;
    EXPECT_EQ(failure_code(add), "E3005");
    EXPECT_NE(add.err.find("the registry described another version (v1)"), std::string::npos) << add.err;
  }
  auto batch = cite({"add", "2303.12345v2", "2101.00001v3"});
  EXPECT_EQ(batch.exit_code, 20) << batch.out << batch.err;
  const auto j = parse(batch.out);
  ASSERT_EQ(j["diagnostics"].size(), 2u) << batch.out;
  for (const auto& d : j["diagnostics"]) {
    EXPECT_EQ(d["code"], "E3005");
    EXPECT_NE(d["message"].get<std::string>().find("another version (v1)"), std::string::npos) << d;
  }
  EXPECT_TRUE(entries().empty());
}

// A DataCite DOI is added with its publisher, and `cite verify` reaches it
// through the same chain (Crossref does not know it): verified, with an
// audit event by DataCite that carries its evidence hash.
TEST_F(CiteTruth, DataciteDoiIsAddedWithItsPublisherAndVerified) {
  registry.on("GET", "/cr/works/10.5281/zenodo.42", {FakeResponse::json(404, "Resource not found.")});
  registry.on("GET", "/dc/dois/10.5281/zenodo.42", {FakeResponse::json(200, kDataciteRecord)});
  auto add = cite({"add", "10.5281/zenodo.42"});
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  const std::string key = parse(add.out)["data"]["key"];
  auto stored = cite::load_entry(library, key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->metadata.publisher, "Zenodo");
  EXPECT_EQ(stored->provenance.source_of_truth, cite::MetadataSource::datacite);

  auto verify = cite({"verify", key});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  const auto j = parse(verify.out);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_EQ(j["verdict"]["kind"], "clean") << verify.out;
  for (const auto& f : j["data"]["findings"]) EXPECT_NE(f["kind"], "unreachable") << f.dump();
  stored = cite::load_entry(library, key);
  EXPECT_EQ(stored->audit_status, cite::AuditStatus::verified);
  ASSERT_FALSE(stored->audits.empty());
  const auto& event = stored->audits.back();
  EXPECT_EQ(event.by, cite::MetadataSource::datacite);
  EXPECT_EQ(event.fields_matched, (std::vector<std::string>{"doi", "title", "authors", "year"}));
  EXPECT_FALSE(event.audit_hash.empty());
}

// An entry with an arXiv id and no DOI is compared with arXiv's record;
// a DOI entry's journal is compared too. People read a sentence, never
// an evidence string.
TEST_F(CiteTruth, VerifyComparesArxivOnlyEntriesAndTheJournal) {
  // In order: the add (its lookup and its version pin), the first verify
  // (metadata, version check), the second verify.
  registry.on("GET", "/ax/api/query",
              {atom(feed_with_the_paper()), atom(feed_with_the_paper()), atom(feed_with_the_paper("and voles")),
               atom(feed_with_the_paper("and voles")), atom(feed_with_the_paper())});
  registry.on("GET", "/cr/works/10.1000/alpha",
              {FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph minors", "Journal of Examples")),
               FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph minors", "Annals of Other Things"))});
  ASSERT_EQ(cite({"add", "2303.12345v2"}).exit_code, 0);
  ASSERT_EQ(cite({"add", "10.1000/alpha"}).exit_code, 0);
  std::string arxiv_key, doi_key;
  for (const auto& e : entries()) (e.metadata.arxiv_id ? arxiv_key : doi_key) = e.key;

  auto verify = cite({"verify", "--all"});
  EXPECT_EQ(verify.exit_code, 10) << verify.out << verify.err;
  std::set<std::pair<std::string, std::string>> drift;
  const auto report = parse(verify.out);
  for (const auto& f : report["data"]["findings"])
    if (f["kind"] == "drift") drift.insert({f["key"].get<std::string>(), f["detail"].get<std::string>()});
  EXPECT_TRUE(drift.count({arxiv_key, "differs from arxiv in title"})) << verify.out;
  EXPECT_TRUE(drift.count({doi_key, "differs from crossref in journal"})) << verify.out;
  EXPECT_EQ(cite::load_entry(library, arxiv_key)->audit_status, cite::AuditStatus::drift_detected);

  // The same arXiv record again: the entry is verified without a DOI.
  auto again = h.run(HarnessRun{{"cite", "verify", arxiv_key}, "", std::nullopt, {}});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("ambiguous_resolved"), std::string::npos) << again.out;
  EXPECT_EQ(cite::load_entry(library, arxiv_key)->audit_status, cite::AuditStatus::verified_non_doi);
}

// Failures keep their kind up to the exit: each comes out with its own
// E-code and status, never as a success and never as E0000.
TEST_F(CiteTruth, FailuresCarryTheirCodeAndExitStatus) {
  registry.on("GET", "/ax/api/query", {FakeResponse::text(404, "not here")});
  registry.on("GET", "/cr/works/10.1000/nowhere", {FakeResponse::json(404, "Resource not found.")});
  registry.on("GET", "/dc/dois/10.1000/nowhere", {FakeResponse::json(404, R"({"errors":[]})")});
  // Replies that are no reply: a proxy's page from Crossref, a record
  // without its data from DataCite.
  registry.on("GET", "/cr/works/10.1000/junk", {FakeResponse::text(200, "<html>maintenance</html>", "text/html")});
  registry.on("GET", "/cr/works/10.1000/dcjunk", {FakeResponse::json(404, "Resource not found.")});
  registry.on("GET", "/dc/dois/10.1000/dcjunk", {FakeResponse::json(200, R"({"meta":{}})")});
  ASSERT_EQ(cite({"init"}).exit_code, 0);

  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string code;
    std::string says;
  };
  const Case cases[] = {
      {{"add", "2303.12345"}, 40, "E5003", "HTTP 404"},
      {{"add", "10.1000/nowhere"}, 20, "E3005", "unresolved 10.1000/nowhere"},
      {{"add", "10.1000/junk"}, 1, "E1002", "the crossref reply for 10.1000/junk does not parse"},
      {{"add", "10.1000/dcjunk"}, 1, "E1002", "the datacite reply for 10.1000/dcjunk does not parse"},
      {{"show", "nosuchkey"}, 20, "E3001", "nosuchkey"},
      {{"verify", "nosuchkey"}, 20, "E3001", "read nosuchkey"},
      {{"check-fidelity", "paper.tex"}, 1, "E0000", "bundle path does not exist: paper.tex"},
      {{"add", "--audit-only", "10.1000/nowhere"}, 20, "E3005", "unresolved 10.1000/nowhere"},
      {{"add", "--audit-only", "10.1000/a", "10.1000/b"}, 2, "E0001", "--audit-only checks one identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = cite(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_EQ(failure_code(r), c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_TRUE(entries().empty());

  // A registry that refuses the connection is a network failure (exit 40).
  write_config("http://127.0.0.1:9");
  auto refused = cite({"add", "9780306406157"});
  EXPECT_EQ(refused.exit_code, 40) << refused.out << refused.err;
  EXPECT_EQ(failure_code(refused), "E5007") << refused.err;
}

// `cite add --audit-only` asks the registry as an add would and writes
// nothing: a work not held is reported new; a held one is compared with
// the record, and a difference is flagged (exit 10).
TEST_F(CiteTruth, AuditOnlyComparesAndWritesNothing) {
  registry.on("GET", "/cr/works/10.1000/alpha",
              {FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph minors", "Journal of Examples")),
               FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph minors", "Journal of Examples")),
               FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph majors", "Journal of Examples"))});
  ASSERT_EQ(cite({"init"}).exit_code, 0);

  auto fresh = cite({"add", "--audit-only", "10.1000/alpha"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.out << fresh.err;
  auto j = parse(fresh.out);
  EXPECT_EQ(j["data"]["status"], "new");
  EXPECT_EQ(j["data"]["audit_only"], true);
  EXPECT_EQ(j["data"]["record"]["title"], "Graph minors");
  EXPECT_EQ(j["data"]["source"], "crossref");
  EXPECT_TRUE(entries().empty());

  ASSERT_EQ(cite({"add", "10.1000/alpha"}).exit_code, 0);
  ASSERT_EQ(entries().size(), 1u);
  const std::string before = entries()[0].metadata.title;

  auto changed = cite({"add", "--audit-only", "10.1000/alpha"});
  EXPECT_EQ(changed.exit_code, 10) << changed.out << changed.err;
  j = parse(changed.out);
  EXPECT_EQ(j["data"]["status"], "existing");
  EXPECT_EQ(j["data"]["key"], entries()[0].key);
  EXPECT_EQ(j["verdict"]["kind"], "flagged");
  EXPECT_EQ(j["data"]["fields_changed"], nlohmann::json({"title"})) << changed.out;
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].metadata.title, before);  // nothing written
}

// A batch in which some identifiers filed nothing says so: ok false, one
// diagnostic per failed identifier, the not-found status.
TEST_F(CiteTruth, BatchWithUnresolvedIdentifiersIsNotASuccess) {
  registry.on("GET", "/cr/works/10.1000/alpha",
              {FakeResponse::json(200, crossref_work("10.1000/alpha", "Graph minors", "Journal of Examples"))});
  registry.on("GET", "/cr/works/10.1000/nowhere", {FakeResponse::json(404, "Resource not found.")});
  registry.on("GET", "/dc/dois/10.1000/nowhere", {FakeResponse::json(404, R"({"errors":[]})")});
  auto batch = cite({"add", "10.1000/alpha", "10.1000/nowhere"});
  EXPECT_EQ(batch.exit_code, 20) << batch.out << batch.err;
  const auto j = parse(batch.out);
  EXPECT_FALSE(j["ok"].get<bool>());
  ASSERT_EQ(j["diagnostics"].size(), 1u) << batch.out;
  EXPECT_EQ(j["diagnostics"][0]["code"], "E3005");
  EXPECT_EQ(entries().size(), 1u);
}

// A Crossref or DataCite reply that names another DOI is another work's:
// `cite add` files nothing and fails with the not-found status, saying
// whose record it was; `cite verify` of an entry whose DOI now answers so
// reports that, not a drift, and leaves the entry as it was.
TEST_F(CiteTruth, AReplyForAnotherDoiIsNeitherFiledNorComparedAsDrift) {
  const std::string right = crossref_work("10.7554/eLife.12345", "Right work", "eLife");
  registry.on("GET", "/cr/works/10.7554/elife.12345", {FakeResponse::json(200, right)});
  registry.on("GET", "/cr/works/10.1234/other.5678", {FakeResponse::json(200, right)});
  registry.on("GET", "/dc/dois/10.5281/zenodo.42", {FakeResponse::json(200, kDataciteRecord)});
  registry.on("GET", "/dc/dois/10.6084/m9.figshare.9999999", {FakeResponse::json(200, kDataciteRecord)});
  const std::pair<const char*, const char*> others[] = {{"10.1234/other.5678", "10.7554/eLife.12345"},
                                                        {"10.6084/m9.figshare.9999999", "10.5281/zenodo.42"}};
  for (const auto& [asked, named] : others) {
    SCOPED_TRACE(asked);
    auto add = cite({"add", asked});
    EXPECT_EQ(add.exit_code, 20) << add.out << add.err;
    EXPECT_EQ(failure_code(add), "E3005");
    EXPECT_NE(add.err.find(std::string("the registry described another work (DOI ") + named + ")"), std::string::npos)
        << add.err;
  }
  EXPECT_TRUE(entries().empty());
  ASSERT_EQ(cite({"add", "10.7554/elife.12345"}).exit_code, 0);
  ASSERT_EQ(entries().size(), 1u);
  const cite::Entry filed = entries()[0];

  // The registry now answers the entry's DOI with another work's record.
  registry.on("GET", "/cr/works/10.7554/elife.12345",
              {FakeResponse::json(200, crossref_work("10.9999/unrelated", "Unrelated work", "Elsewhere"))});
  auto verify = cite({"verify", filed.key});
  EXPECT_EQ(verify.exit_code, 10) << verify.out << verify.err;
  std::vector<std::string> kinds;
  std::string detail;
  const auto report = parse(verify.out);
  for (const auto& f : report["data"]["findings"]) {
    kinds.push_back(f["kind"]);
    if (f["kind"] == "another_work") detail = f["detail"];
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "drift"), 0) << verify.out;
  EXPECT_EQ(detail, "the registry described another work (DOI 10.9999/unrelated)") << verify.out;
  const cite::Entry after = entries().at(0);
  EXPECT_EQ(after.audit_status, filed.audit_status);
  EXPECT_EQ(after.audits.size(), filed.audits.size());
}

// `cite backfill` fills only the blank fields, only from a record of the
// entry's own work, and never the year; a run in which no registry had a
// record of any entry fails with the not-found status.
TEST_F(CiteTruth, BackfillFillsBlanksFromTheSameWorkOnly) {
  ASSERT_EQ(cite({"init"}).exit_code, 0);
  const auto store = [&](const char* key, const char* doi, const char* title) {
    cite::Metadata m;
    m.type = cite::EntryType::article;
    m.title = title;
    m.authors = {"Alphason, Ann"};
    m.year = 2015;
    m.doi = doi;
    m.journal = "Journal of Examples";
    ASSERT_TRUE(cite::write_entry(library, cite::new_entry(key, m, cite::AuditStatus::verified, cite::DiscoveredBy::human,
                                                           cite::MetadataSource::manual, time::UtcTime{1700000000, 0})));
  };
  store("own", "10.1000/own", "Graph minors");
  store("other", "10.1000/asked", "Vole counts");
  // Each reply has a volume, an ISSN, a publisher and another year.
  const auto full = [](const std::string& doi, const std::string& title) {
    return FakeResponse::json(
        200, R"({"status":"ok","message":{"DOI":")" + doi + R"(","type":"journal-article","title":[")" + title +
                 R"("],"author":[{"family":"Alphason","given":"Ann"}],"issued":{"date-parts":[[2014]]},)"
                 R"("container-title":["Annals of Elsewhere"],"volume":"12","ISSN":["1234-5678"],)"
                 R"("publisher":"Example Press"}})");
  };
  registry.on("GET", "/cr/works/10.1000/own", {full("10.1000/OWN", "Graph minors")});
  registry.on("GET", "/cr/works/10.1000/asked", {full("10.1000/elsewhere", "Another paper")});

  auto run = cite({"backfill", "--all"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::map<std::string, std::pair<std::string, nlohmann::json>> rows;
  const auto report = parse(run.out);
  for (const auto& r : report["data"]["entries"]) rows[r["key"]] = {r["status"], r["fields"]};
  EXPECT_EQ(rows["own"].first, "filled");
  EXPECT_EQ(rows["own"].second, nlohmann::json({"publisher", "issn", "volume"}));
  EXPECT_EQ(rows["other"].first, "another_work") << run.out;
  const auto own = cite::load_entry(library, "own");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->metadata.volume, "12");
  EXPECT_EQ(own->metadata.issn, "1234-5678");
  EXPECT_EQ(own->metadata.journal, "Journal of Examples");  // never overwritten
  EXPECT_EQ(own->metadata.year, 2015u);                      // never filled
  const auto other = cite::load_entry(library, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->metadata.volume);
  EXPECT_FALSE(other->metadata.publisher);
  EXPECT_EQ(other->metadata.year, 2015u);

  // Nothing known of either entry any more: not found, and not ok.
  registry.on("GET", "/cr/works/10.1000/own", {FakeResponse::json(404, "Resource not found.")});
  registry.on("GET", "/cr/works/10.1000/asked", {FakeResponse::json(404, "Resource not found.")});
  auto none = cite({"backfill", "own", "other"});
  EXPECT_EQ(none.exit_code, 20) << none.out << none.err;
  EXPECT_FALSE(parse(none.out)["ok"].get<bool>()) << none.out;
}

// An unknown verdict (a registry could not be reached) is not ok.
TEST_F(CiteTruth, UnknownVerdictIsNotOk) {
  registry.on("GET", "/ax/api/query", {atom(feed_with_the_paper()), FakeResponse::text(404, "gone")});
  ASSERT_EQ(cite({"add", "2303.12345v2"}).exit_code, 0);
  auto verify = cite({"verify", "--all"});
  EXPECT_EQ(verify.exit_code, 11) << verify.out << verify.err;
  const auto j = parse(verify.out);
  EXPECT_EQ(j["verdict"]["kind"], "unknown");
  EXPECT_FALSE(j["ok"].get<bool>());
}

// A monorepo project whose bibliography lives beside it (`..`) renders
// there; a configuration that does not load stops the command naming the
// file, instead of sending it to another library; a path that leaves the
// repository is refused where render writes.
TEST_F(CiteTruth, WorkspaceConfigWithParentPathsAndBrokenConfigs) {
  testing::TempDir repo;
  sfs::create_directories(repo / ".git");
  const std::string lib = (h.root() / "shared-lib").string();
  const auto config = [&](const std::string& bib) {
    return "schema_version = 1\n[library]\npath = \"" + lib + "\"\n[zotero]\n[audit]\nrequired_sources = []\n"
           "freshness_window_days = 90\n[render]\nbibliography_path = \"" + bib +
           "\"\nliterature_dir = \"literature\"\nsummaries_dir = \"summaries\"\n";
  };
  repo.write("papers/one/.tamrow/config.toml", config("../../shared/refs.bib"));
  // Render only reads the library the project names, so that one exists.
  ASSERT_EQ(cite({"--library", lib, "init"}).exit_code, 0);
  sfs::create_directories(repo / "papers/one/latex");
  auto render = cite({"render"}, repo / "papers/one");
  ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
  EXPECT_TRUE(sfs::is_regular_file(repo / "shared/refs.bib"));
  EXPECT_TRUE(sfs::is_directory(sfs::path(lib) / "entries"));

  repo.write("papers/two/.tamrow/config.toml", config("../../../outside.bib"));
  auto escape = cite({"render"}, repo / "papers/two");
  EXPECT_EQ(escape.exit_code, 1) << escape.out << escape.err;
  EXPECT_EQ(failure_code(escape), "E2004");
  EXPECT_FALSE(sfs::exists(repo.path().parent_path() / "outside.bib"));

  repo.write("papers/three/.tamrow/config.toml", "schema_version = 1\n[library]\n");
  auto broken = cite({"list"}, repo / "papers/three");
  EXPECT_NE(broken.exit_code, 0) << broken.out;
  EXPECT_NE(broken.err.find((repo / "papers/three/.tamrow/config.toml").string()), std::string::npos) << broken.err;
  EXPECT_FALSE(sfs::exists(library)) << "fell back to the default library";
}

// The project's bibliography holds the works its LaTeX sources cite, the
// sources being the .tex files under `[render] scan_dir`; `\nocite{*}`
// asks for every record of the bibliographies the main declares (not the
// one render writes), and a key the library lacks is named.
TEST_F(CiteTruth, RenderWritesWhatTheSourcesCite) {
  ASSERT_EQ(cite({"init"}).exit_code, 0);
  for (const char* key : {"alpha", "beta", "gamma"}) {
    cite::Metadata m;
    m.title = std::string("Work ") + key;
    m.authors = {"Doe, Jane"};
    m.year = 2020;
    ASSERT_TRUE(cite::write_entry(library, cite::new_entry(key, m, cite::AuditStatus::verified, cite::DiscoveredBy::human,
                                                           cite::MetadataSource::manual, time::UtcTime{1700000000, 0})));
  }
  testing::TempDir project;
  project.write(".tamrow/config.toml",
                "schema_version = 1\n[library]\npath = \"" + library.string() +
                    "\"\n[zotero]\n[audit]\nrequired_sources = []\nfreshness_window_days = 90\n[render]\n"
                    "bibliography_path = \"refs.bib\"\nliterature_dir = \"literature\"\nsummaries_dir = "
                    "\"summaries\"\nscan_dir = \"paper\"\n");
  project.write("paper/main.tex", "\\documentclass{article}\nAs shown \\cite{alpha, ghost}.\n\\input{more}\n");
  project.write("paper/sections/more.tex", "Also \\citet{gamma}.\n");
  project.write("paper/notes.TEX", "\\cite{beta}\n");          // not a .tex file
  project.write("latex/old.tex", "\\cite{beta}\n");            // not under scan_dir
  auto render = cite({"render"}, project.path());
  ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
  const auto j = parse(render.out);
  EXPECT_EQ(j["data"]["entries"], 2);
  EXPECT_EQ(j["data"]["sources"], 2);
  EXPECT_EQ(j["data"]["missing"], nlohmann::json({"ghost"}));
  const std::string bib = project.read("refs.bib");
  EXPECT_NE(bib.find("{alpha,"), std::string::npos) << bib;
  EXPECT_NE(bib.find("{gamma,"), std::string::npos) << bib;
  EXPECT_EQ(bib.find("{beta,"), std::string::npos) << bib;

  project.write("paper/all.tex", "\\nocite{*}\n");
  project.write("paper/main.tex",
                "\\documentclass{article}\nAs shown \\cite{alpha, ghost}.\n\\input{more}\n\\bibliography{works,../refs}\n");
  project.write("paper/works.bib",
                "@misc{beta, title = {Work beta}, author = {Doe, Jane}, year = {2020}}\n"
                "@misc{delta, title = {Work delta}, author = {Roe, Rick}, year = {2021}}\n");
  render = cite({"render"}, project.path());
  ASSERT_EQ(render.exit_code, 0) << render.out << render.err;
  EXPECT_EQ(parse(render.out)["data"]["entries"], 3);
  EXPECT_EQ(parse(render.out)["data"]["missing"], nlohmann::json({"delta", "ghost"}));
  EXPECT_NE(project.read("refs.bib").find("{beta,"), std::string::npos);
}

// Zotero's volume, pages and publisher come along; `cite init` answers
// with one envelope in JSON.
TEST_F(CiteTruth, InitFromZoteroKeepsPublicationFieldsInOneEnvelope) {
  const std::string items =
      R"([{"key":"AAAA1111","version":3,"data":{"itemType":"journalArticle","title":"Graph minors",)"
      R"("creators":[{"creatorType":"author","firstName":"Ann","lastName":"Alphason"}],"date":"2020",)"
      R"("DOI":"10.1000/alpha","publicationTitle":"Journal of Examples","volume":"12","pages":"3-17",)"
      R"("publisher":"Example Press"}}])";
  registry.on("GET", "/zotero/users/4242/items",
              {FakeResponse::json(200, items).with_header("Last-Modified-Version", "7")});
  auto init = h.run(HarnessRun{{"--format", "json", "cite", "init", "--from-zotero"},
                               "",
                               std::nullopt,
                               {{"ZOTERO_BASE_URL", registry.url("/zotero")},
                                {"ZOTERO_API_KEY", "k3y"},
                                {"ZOTERO_USER_ID", "4242"}}});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  ASSERT_EQ(std::count(init.out.begin(), init.out.end(), '\n'), 1) << init.out;
  const auto j = parse(init.out);
  EXPECT_EQ(j["meta"]["command"], "cite.init");
  EXPECT_EQ(j["data"]["seeded_from"], "zotero");
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].metadata.volume, "12");
  EXPECT_EQ(all[0].metadata.pages, "3-17");
  EXPECT_EQ(all[0].metadata.publisher, "Example Press");
}

// `tamrow cite list | head`: a reader that has gone away ends the command
// quietly, with no error line.
TEST_F(CiteTruth, ClosedPipeEndsQuietly) {
  ASSERT_EQ(cite({"init"}).exit_code, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the reader is gone before the command writes
  const int err_fd = ::open((h.root() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  const std::string program = Harness::tamrow_binary().string();
  std::vector<std::string> words = {program, "cite", "list"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = h.environment(HarnessRun{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(err_fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream err(h.root() / "stderr.txt");
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
