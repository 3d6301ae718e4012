// The cite commands over a small fixture library, driven in-process with
// their output captured.

#include "base/files.hpp"
#include "base/files_fault.hpp"
#include "cite/config/collections.hpp"
#include "cite/doctor/doctor.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/library/entry_toml.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

namespace tamrow::cli::cite_cmd {
namespace {

namespace a = args::cite;
namespace sfs = std::filesystem;

struct Captured {
  std::string out;
  CiteIo io;
  explicit Captured(bool machine = false, std::string stdin_text = {}) {
    io.machine = machine;
    io.deterministic = true;
    io.out = [this](std::string_view s) -> Status {
      out += s;
      return {};
    };
    io.read_stdin = [stdin_text]() -> Res<std::string> { return stdin_text; };
  }
};

cite::Entry make_entry(std::string key, std::string title, std::vector<std::string> authors,
                       std::optional<std::uint32_t> year, std::optional<std::string> doi = std::nullopt) {
  cite::Entry e;
  e.key = std::move(key);
  e.created_at = e.updated_at = time::UtcTime{1700000000, 0};
  e.provenance.discovered_at = e.created_at;
  e.metadata.title = std::move(title);
  e.metadata.authors = std::move(authors);
  e.metadata.year = year;
  e.metadata.doi = std::move(doi);
  return e;
}

class CiteLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_locked_library(lib()).has_value());  // lays out the directories
    put(make_entry("alpha2020", "Graph minors", {"Alphason, A."}, 2020, "10.1/a"));
    put(make_entry("beta2019", "Spectral graph theory", {"Beta, B."}, 2019));
    put(make_entry("gamma", "Untitled notes", {"Gamma, G."}, std::nullopt));
    put(make_entry("delta2021", "More graph results", {"Delta, D."}, 2021));
  }
  void put(const cite::Entry& e) { ASSERT_TRUE(cite::write_entry(lib(), e).has_value()); }
  sfs::path lib() const { return dir / "library"; }
  testing::TempDir dir;
};

TEST_F(CiteLibrary, OpenCreatesTheLayoutAndRefusesASecondHolder) {
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) EXPECT_TRUE(sfs::is_directory(lib() / sub));
  ASSERT_TRUE(cite::reindex_library(lib()).has_value());  // the index a reader will find
  auto first = open_locked_library(lib());
  ASSERT_TRUE(first.has_value());
  auto second = open_locked_library(lib());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message().rfind("open library at " + lib().string() + ": library is locked", 0), 0u)
      << second.error().message();

  // A command that writes waits for the lock a while, then is refused,
  // naming the holder, and writes nothing; one that only reads answers
  // from the index as it stands.
  Captured c;
  time::RecordingSleeper waited;
  c.io.sleeper = &waited;
  auto refused = run_cite_mark_no_doi(lib(), a::MarkNoDoi{{"beta2019"}, false}, c.io);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), errors::CodedKind::StoreLocked);
  EXPECT_NE(refused.error().message().find("library is locked by another process (pid "), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(waited.total(), kLibraryLockWait);
  EXPECT_EQ(c.out, "");
  Captured listed;
  ASSERT_TRUE(run_cite_list(lib(), {}, listed.io).has_value());
  EXPECT_NE(listed.out.find("beta2019"), std::string::npos) << listed.out;
  EXPECT_EQ(cite::load_entry(lib(), "beta2019")->audit_status, cite::AuditStatus::pending_doi);

  { LockedLibrary released = std::move(*first); }
  EXPECT_TRUE(open_locked_library(lib()).has_value());
}

TEST_F(CiteLibrary, OpenReportsAnUnusableRoot) {
  const auto file_root = dir.write("plain-file", "x");
  auto r = open_locked_library(file_root);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("open library at " + file_root.string() + ": library I/O error", 0), 0u)
      << r.error().message();
}

TEST_F(CiteLibrary, ListFiltersInKeyOrder) {
  struct Case {
    const char* name;
    a::List filter;
    std::string expected;
  };
  const std::vector<Case> cases{
      // Keys padded to the longest shown, years to four places: columns line up.
      {"all", {}, "alpha2020  2020  Graph minors\nbeta2019   2019  Spectral graph theory\n"
                  "delta2021  2021  More graph results\ngamma            Untitled notes\n"},
      {"limit counts matches", a::List{.title = "GRAPH", .limit = 2},
       "alpha2020  2020  Graph minors\nbeta2019   2019  Spectral graph theory\n"},
      {"limit zero", a::List{.limit = 0}, ""},
      {"limit alone", a::List{.limit = 2}, "alpha2020  2020  Graph minors\nbeta2019   2019  Spectral graph theory\n"},
      // The limit counts the keys asked for, not the rows before them.
      {"limit counts kept keys", a::List{.keys = {"gamma", "delta2021", "beta2019"}, .limit = 2},
       "beta2019   2019  Spectral graph theory\ndelta2021  2021  More graph results\n"},
      {"author substring", a::List{.author = "ALPHA"}, "alpha2020  2020  Graph minors\n"},
      {"keys exactly", a::List{.keys = {"gamma", "Beta2019"}}, "gamma        Untitled notes\n"},
      {"unknown collection", a::List{.collection = "nosuch"}, ""},
  };
  for (const auto& tc : cases) {
    Captured c;
    ASSERT_TRUE(run_cite_list(lib(), tc.filter, c.io).has_value()) << tc.name;
    EXPECT_EQ(c.out, tc.expected) << tc.name;
  }
}

// A key written in another script than ASCII is padded by the columns it
// takes on a terminal, not its bytes (the widest key sets the width in
// bytes); a year of more than four digits is shown whole.
TEST_F(CiteLibrary, ListLinesUpKeysOfEveryScript) {
  put(make_entry("m\u00fcller", "Ein Titel", {"M\u00fcller, M."}, 1999));
  put(make_entry("\u674e2020", "Wide", {"Li, L."}, 2020));
  put(make_entry("ab", "Far ahead", {"Ab, A."}, 12345));
  Captured c;
  ASSERT_TRUE(run_cite_list(lib(), a::List{.keys = {"ab", "m\u00fcller", "\u674e2020"}}, c.io).has_value());
  // Seven bytes the widest: "ab" takes 2 columns, "müller" 6, "李2020" 6
  // (the ideograph takes two).
  EXPECT_EQ(c.out,
            "ab       12345  Far ahead\n"
            "m\u00fcller   1999  Ein Titel\n"
            "\u674e2020   2020  Wide\n");
}

TEST_F(CiteLibrary, ListJsonAndCollections) {
  cite::config::CollectionRegistry reg;
  cite::config::add_collection_member(reg, "thesis", "gamma");
  ASSERT_TRUE(cite::config::save_collections(reg, lib()).has_value());
  Captured c(true);
  ASSERT_TRUE(run_cite_list(lib(), a::List{.collection = "thesis"}, c.io).has_value());
  auto j = nlohmann::json::parse(c.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["data"]["entries"], nlohmann::json::parse(R"([{"key":"gamma","year":null,"title":"Untitled notes"}])"));
  EXPECT_EQ(j["meta"]["command"], "cite.list");
  EXPECT_FALSE(j.contains("diagnostics"));
}

// A damaged entry file is left out of the listing, which goes on, and is
// named in the JSON; the exit status says something was left out.
TEST_F(CiteLibrary, ADamagedEntryIsLeftOutOfTheListingAndNamed) {
  std::ofstream(lib() / "entries" / "zzz.toml") << "not = [toml";
  Captured c(true);
  auto r = run_cite_list(lib(), a::List{.keys = {"alpha2020"}}, c.io);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 1);
  auto j = nlohmann::json::parse(c.out);
  ASSERT_EQ(j["data"]["entries"].size(), 1u) << c.out;
  EXPECT_EQ(j["data"]["entries"][0]["key"], "alpha2020");
  ASSERT_EQ(j["data"]["unreadable"].size(), 1u) << c.out;
  EXPECT_EQ(j["data"]["unreadable"][0]["key"], "zzz");
  EXPECT_EQ(j["data"]["unreadable"][0]["error"].get<std::string>().rfind(
                "TOML parse error in " + (lib() / "entries" / "zzz.toml").string(), 0),
            0u)
      << c.out;
}

// List and status answer from the index, which is brought up to date with
// every entry file written since it was last: by a command, by hand, or
// removed.
TEST_F(CiteLibrary, ListAndStatusFollowEveryChangeToTheEntries) {
  Captured before;
  ASSERT_TRUE(run_cite_list(lib(), a::List{.author = "beta"}, before.io).has_value());
  EXPECT_EQ(before.out, "beta2019  2019  Spectral graph theory\n");

  put(make_entry("beta2019", "Spectral graph theory, second edition", {"Betamax, B."}, 2020));
  sfs::remove(lib() / "entries" / "gamma.toml");
  auto verified = make_entry("delta2021", "More graph results", {"Delta, D."}, 2021);
  verified.audit_status = cite::AuditStatus::verified;
  put(verified);

  Captured after;
  ASSERT_TRUE(run_cite_list(lib(), a::List{}, after.io).has_value());
  EXPECT_EQ(after.out,
            "alpha2020  2020  Graph minors\nbeta2019   2020  Spectral graph theory, second edition\n"
            "delta2021  2021  More graph results\n");
  Captured by_author;
  ASSERT_TRUE(run_cite_list(lib(), a::List{.author = "betamax"}, by_author.io).has_value());
  EXPECT_EQ(by_author.out, "beta2019  2020  Spectral graph theory, second edition\n");

  Captured status(true);
  ASSERT_TRUE(run_cite_status(lib(), {}, status.io).has_value());
  auto data = nlohmann::json::parse(status.out)["data"];
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["buckets"]["verified"], 1);
  EXPECT_EQ(data["buckets"]["pending_doi"], 2);
}

// Titles and names are listed, searched and shown as a reader sees them,
// while the entry file keeps them as written.
TEST_F(CiteLibrary, ListAndShowGiveTitlesAndNamesAsTheyRead) {
  put(make_entry("werke", "S{\\\"a}mtliche Werke~-- Band 1", {"T{\\\"u}rkmen, Ay\\c{s}e"}, 1887));
  const std::string line = "werke  1887  S\u00e4mtliche Werke \u2013 Band 1\n";
  for (const a::List& filter : {a::List{.title = "s\u00e4mtliche"}, a::List{.title = "SAMTLICHE WERKE"},
                                a::List{.title = "S{\\\"a}mtliche"}, a::List{.author = "Turkmen, Ayse"}}) {
    Captured c;
    ASSERT_TRUE(run_cite_list(lib(), filter, c.io).has_value());
    EXPECT_EQ(c.out, line) << filter.title.value_or("") << filter.author.value_or("");
  }
  Captured all;
  ASSERT_TRUE(run_cite_list(lib(), a::List{}, all.io).has_value());
  // Keys padded to the longest of the library's.
  EXPECT_NE(all.out.find("\nwerke      1887  S\u00e4mtliche Werke \u2013 Band 1\n"), std::string::npos) << all.out;
  Captured machine(true);
  ASSERT_TRUE(run_cite_list(lib(), a::List{.keys = {"werke"}}, machine.io).has_value());
  EXPECT_EQ(nlohmann::json::parse(machine.out)["data"]["entries"][0]["title"], "S\u00e4mtliche Werke \u2013 Band 1");

  Captured shown;
  ASSERT_TRUE(run_cite_show(lib(), a::Show{"werke"}, shown.io).has_value());
  EXPECT_NE(shown.out.find("title = 'S{\\\"a}mtliche Werke~-- Band 1'\n# reads: S\u00e4mtliche Werke \u2013 Band 1\n"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\n# reads: T\u00fcrkmen, Ay\u015fe\n"), std::string::npos) << shown.out;
  EXPECT_EQ(cite::load_entry(lib(), "werke")->metadata.title, "S{\\\"a}mtliche Werke~-- Band 1");
}

// While the entry directory is as the index last recorded it, the listing
// is the index's alone: no entry file is read, so a file edited in place
// goes unseen. A filing (a file renamed into the directory) moves the
// stamp, and the next listing is read afresh.
TEST_F(CiteLibrary, ListAnswersFromTheIndexUntilAFilingMovesTheStamp) {
  Captured first;
  ASSERT_TRUE(run_cite_list(lib(), a::List{}, first.io).has_value());
  {
    // The stamp a settled reindex records, written by hand (a test cannot
    // wait for the directory to settle), and a row that says otherwise
    // than its file.
    auto index = cite::Index::open(lib());
    ASSERT_TRUE(index);
    struct stat sb {};
    ASSERT_EQ(::stat((lib() / "entries").c_str(), &sb), 0);
    auto st = index->db().prepare("INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', ?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, fmt::format("{}:{}.{:09}:{}.{:09}", sb.st_ino, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec,
                                             sb.st_ctim.tv_sec, sb.st_ctim.tv_nsec)));
    ASSERT_TRUE(st->step());
    // Without a file stamp, the row is read again by any pass over the
    // files, and only by one.
    ASSERT_TRUE(index->db().exec(
        "UPDATE entries SET title_text = 'Held by the index', file_stamp = NULL WHERE key = 'alpha2020'"));
  }
  // Edited in place: the same file, the directory untouched.
  {
    auto edited = make_entry("beta2019", "Spectral graph theory, edited by hand", {"Beta, B."}, 2019);
    auto text = cite::render_entry(edited);
    ASSERT_TRUE(text);
    std::ofstream(lib() / "entries" / "beta2019.toml", std::ios::trunc) << *text;
  }
  Captured held;
  ASSERT_TRUE(run_cite_list(lib(), a::List{}, held.io).has_value());
  EXPECT_EQ(held.out,
            "alpha2020  2020  Held by the index\nbeta2019   2019  Spectral graph theory\n"
            "delta2021  2021  More graph results\ngamma            Untitled notes\n");

  put(make_entry("eps2022", "Epsilon nets", {"Eps, E."}, 2022));
  Captured fresh;
  ASSERT_TRUE(run_cite_list(lib(), a::List{}, fresh.io).has_value());
  EXPECT_EQ(fresh.out,
            "alpha2020  2020  Graph minors\nbeta2019   2019  Spectral graph theory, edited by hand\n"
            "delta2021  2021  More graph results\neps2022    2022  Epsilon nets\ngamma            Untitled notes\n");
}

// A `cite doctor --fix` killed after it recorded its plan is finished by
// whichever library command comes next, before that command reads or
// writes; a record that cannot be finished refuses the command and says
// how to go on.
TEST_F(CiteLibrary, ACommandFinishesAnInterruptedDoctorFixFirst) {
  put(make_entry("alpha2020dup", "Graph minors", {"Alphason, A."}, 2020, "10.1/a"));
  dir.write("home/paper/refs.bib", "@article{alpha2020dup,}\n@article{beta2019,}\n");
  dir.write("home/paper/main.tex", "\\cite{alpha2020dup} and \\cite{beta2019}\n");
  const cite::DoctorPlan plan{{cite::MergeGroup{"alpha2020", {"alpha2020dup"}}}, {}, {}};
  auto cut = cite::run_library_doctor(lib(), plan, dir / "home", true, [](std::string_view) { return false; });
  ASSERT_FALSE(cut.has_value());
  ASSERT_TRUE(sfs::exists(cite::doctor_record_path(lib())));

  Captured c;
  ASSERT_TRUE(run_cite_list(lib(), a::List{.title = "minors"}, c.io).has_value());
  EXPECT_EQ(c.out, "alpha2020  2020  Graph minors\n");
  EXPECT_FALSE(sfs::exists(cite::doctor_record_path(lib())));
  EXPECT_FALSE(sfs::exists(lib() / "entries" / "alpha2020dup.toml"));
  EXPECT_EQ(dir.read("home/paper/main.tex"), "\\cite{alpha2020} and \\cite{beta2019}\n");
  EXPECT_EQ(dir.read("home/paper/refs.bib"), "@article{alpha2020,}\n@article{beta2019,}\n");

  dir.write("library/doctor-pending.json", "{\"walk_root\":");
  Captured refused;
  auto r = run_cite_mark_no_doi(lib(), a::MarkNoDoi{{"beta2019"}, false}, refused.io);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("run `cite doctor` to finish it"), std::string::npos) << r.error().message();
  EXPECT_EQ(cite::load_entry(lib(), "beta2019")->audit_status, cite::AuditStatus::pending_doi);
  EXPECT_TRUE(sfs::exists(cite::doctor_record_path(lib()))) << "kept for the user to look at";
}

// A command that writes meets another's lock and waits for it: once the
// other command lets go, it takes the lock and does its work.
TEST_F(CiteLibrary, AWriterWaitsForALockLetGoMeanwhile) {
  // Lets the holder go at the second look.
  struct LettingGo final : time::Sleeper {
    std::optional<LockedLibrary>* holder = nullptr;
    int looks = 0;
    void sleep_for(std::chrono::nanoseconds) override {
      if (++looks == 2) holder->reset();
    }
  };
  std::optional<LockedLibrary> holder;
  {
    auto held = open_locked_library(lib());
    ASSERT_TRUE(held.has_value());
    holder.emplace(std::move(*held));
  }
  LettingGo sleeper;
  sleeper.holder = &holder;
  Captured c;
  c.io.sleeper = &sleeper;
  auto marked = run_cite_mark_no_doi(lib(), a::MarkNoDoi{{"beta2019"}, false}, c.io);
  ASSERT_TRUE(marked.has_value()) << marked.error().message();
  EXPECT_EQ(sleeper.looks, 2);
  EXPECT_EQ(cite::load_entry(lib(), "beta2019")->audit_status, cite::AuditStatus::no_doi);
}

TEST_F(CiteLibrary, ShowPrintsTheEntryFileOrItsJson) {
  Captured human;
  ASSERT_TRUE(run_cite_show(lib(), a::Show{"alpha2020"}, human.io).has_value());
  std::ifstream f(lib() / "entries" / "alpha2020.toml");
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(human.out, file);

  Captured machine(true);
  ASSERT_TRUE(run_cite_show(lib(), a::Show{"alpha2020"}, machine.io).has_value());
  auto j = nlohmann::json::parse(machine.out);
  const auto& d = j["data"];
  EXPECT_EQ(d["key"], "alpha2020");
  EXPECT_EQ(d["created_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(d["metadata"]["doi"], "10.1/a");
  EXPECT_TRUE(d["metadata"]["isbn"].is_null());
  EXPECT_FALSE(d["metadata"].contains("locator"));
  EXPECT_FALSE(d.contains("supplements"));
  EXPECT_EQ(d["audits"], nlohmann::json::array());
  EXPECT_EQ(j["meta"]["command"], "cite.show");

  auto missing = run_cite_show(lib(), a::Show{"nobody"}, human.io);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("read nobody: ", 0), 0u);
}

TEST_F(CiteLibrary, StatusCountsBucketsAndListsOne) {
  auto withpdf = make_entry("pdfok", "Has a real PDF", {}, 2000);
  withpdf.audit_status = cite::AuditStatus::verified;
  withpdf.pdf.present = true;
  withpdf.pdf.path = lib() / "pdfs" / "pdfok.pdf";
  put(withpdf);
  std::ofstream(lib() / "pdfs" / "pdfok.pdf") << "%PDF-1.4\n";
  auto fake = make_entry("fakepdf", "HTML saved as PDF", {}, 2000);
  fake.pdf.present = true;
  fake.pdf.path = sfs::path("pdfs") / "fakepdf.pdf";  // relative to the library
  put(fake);
  std::ofstream(lib() / "pdfs" / "fakepdf.pdf") << "<html>";
  auto gone = make_entry("gone", "PDF removed by hand", {}, 2000);
  gone.pdf.present = true;
  gone.pdf.path = lib() / "pdfs" / "gone.pdf";
  put(gone);

  Captured c(true);
  ASSERT_TRUE(run_cite_status(lib(), {}, c.io).has_value());
  auto b = nlohmann::json::parse(c.out)["data"]["buckets"];
  EXPECT_EQ(b["verified"], 1);
  EXPECT_EQ(b["pending_doi"], 6);
  EXPECT_EQ(b["missing_pdf"], 4);
  // The HTML page sits at pdfs/fakepdf.pdf without a transcript: it counts
  // as untranscribed and as not a PDF.
  EXPECT_EQ(b["pdf_present_untranscribed"], 2);
  EXPECT_EQ(b["pdf_not_a_pdf"], 1);
  EXPECT_EQ(b["pdf_dangling"], 1);
  EXPECT_EQ(b.size(), status_bucket_names().size());

  Captured one;
  ASSERT_TRUE(run_cite_status(lib(), a::Status{.list = "pdf_not_a_pdf"}, one.io).has_value());
  EXPECT_EQ(one.out, "fakepdf\n");

  auto bad = run_cite_status(lib(), a::Status{.list = "drift"}, one.io);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unknown bucket `drift`; one of: verified, verified_non_doi, no_doi, pending_doi, unauditable, drifted, "
            "superseded, missing_pdf, pdf_present_untranscribed, pdf_not_a_pdf, pdf_dangling");
}

// With --project the paper's cited keys are counted beside the library's
// totals, which stay as they are; --library-only and --list leave the
// paper out. The keys are found as render finds them: as cited, and for
// `\nocite{*}` as the records of the paper's bibliography, matched to the
// library's works.
TEST_F(CiteLibrary, StatusCountsTheCitedKeysOfAProject) {
  auto alpha = make_entry("alpha2020", "Graph minors", {"Alphason, A."}, 2020, "10.1/a");
  alpha.pdf.present = true;
  alpha.pdf.path = lib() / "pdfs" / "alpha2020.pdf";
  put(alpha);
  std::ofstream(lib() / "pdfs" / "alpha2020.pdf") << "%PDF-1.4\n";
  sfs::create_directories(lib() / "ocr");
  std::ofstream(lib() / "ocr" / "alpha2020.jsonl") << "{}\n";
  // Two works imported from records under one key (as two papers' .bib
  // files may both hold): a paper citing that key cites the first entry in
  // key order, which has its PDF and transcript.
  auto imported = make_entry("omega2018", "Minor-closed classes", {"Omega, O."}, 2018);
  imported.metadata.bib = cite::BibSource{"article", "OmegaMinors", {}};
  imported.pdf.present = true;
  imported.pdf.path = lib() / "pdfs" / "omega2018.pdf";
  put(imported);
  std::ofstream(lib() / "pdfs" / "omega2018.pdf") << "%PDF-1.4\n";
  std::ofstream(lib() / "ocr" / "omega2018.jsonl") << "{}\n";
  auto later = make_entry("zeta2018", "Minor-closed classes, again", {"Omega, O."}, 2018);
  later.metadata.bib = cite::BibSource{"article", "OmegaMinors", {}};
  put(later);
  dir.write("imported/latex/main.tex",
            "\\documentclass{article}\n\\begin{document}\n\\cite{OmegaMinors,beta2019,ghost}\n\\end{document}\n");
  dir.write("cites/latex/main.tex",
            "\\documentclass{article}\n\\begin{document}\n\\cite{alpha2020,beta2019} and \\cite{ghost}.\n"
            "\\end{document}\n");
  dir.write("nocite/latex/refs.bib",
            "@misc{alphaRef, title = {Graph minors}, author = {Alphason, A.}, year = {2020}, doi = {10.1/a}}\n"
            "@misc{nowhere, title = {A work no one filed}, author = {Nobody, N.}, year = {1990}}\n");
  dir.write("nocite/latex/main.tex",
            "\\documentclass{article}\n\\begin{document}\n\\nocite{*}\n\\bibliography{refs}\n\\end{document}\n");
  struct Case {
    const char* project;
    std::size_t cited, in_library, missing, without_pdf, without_transcript;
  };
  const Case cases[] = {
      {"cites", 3, 2, 1, 1, 1},
      {"nocite", 2, 1, 1, 0, 0},
      {"imported", 3, 2, 1, 1, 1},
  };

  Captured library_alone(true);
  ASSERT_TRUE(run_cite_status(lib(), {}, library_alone.io).has_value());
  const auto library_data = nlohmann::json::parse(library_alone.out)["data"];
  Captured library_human;
  ASSERT_TRUE(run_cite_status(lib(), {}, library_human.io).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    const sfs::path project = dir / c.project;
    Captured with(true);
    ASSERT_TRUE(run_cite_status(lib(), a::Status{.project = project}, with.io).has_value()) << with.out;
    auto data = nlohmann::json::parse(with.out)["data"];
    const auto counted = data["project"];
    EXPECT_EQ(counted["path"], project.string());
    EXPECT_EQ(counted["cited"], c.cited) << with.out;
    EXPECT_EQ(counted["in_library"], c.in_library) << with.out;
    EXPECT_EQ(counted["missing"], c.missing) << with.out;
    EXPECT_EQ(counted["without_pdf"], c.without_pdf) << with.out;
    EXPECT_EQ(counted["without_transcript"], c.without_transcript) << with.out;
    data.erase("project");
    EXPECT_EQ(data.dump(), library_data.dump());

    Captured human;
    ASSERT_TRUE(run_cite_status(lib(), a::Status{.project = project}, human.io).has_value());
    EXPECT_EQ(human.out, library_human.out + "project " + project.string() + ": " + std::to_string(c.cited) +
                             " cited keys\n  in_library                " + std::to_string(c.in_library) +
                             "\n  missing                   " + std::to_string(c.missing) +
                             "\n  without_pdf               " + std::to_string(c.without_pdf) +
                             "\n  without_transcript        " + std::to_string(c.without_transcript) + "\n");

    Captured library_only(true);
    ASSERT_TRUE(run_cite_status(lib(), a::Status{.project = project, .library_only = true}, library_only.io));
    EXPECT_EQ(library_only.out, library_alone.out);
    Captured listed, listed_alone;
    ASSERT_TRUE(run_cite_status(lib(), a::Status{.project = project, .list = "missing_pdf"}, listed.io));
    ASSERT_TRUE(run_cite_status(lib(), a::Status{.list = "missing_pdf"}, listed_alone.io));
    EXPECT_EQ(listed.out, listed_alone.out);
    EXPECT_NE(listed.out.find("beta2019\n"), std::string::npos) << listed.out;
  }

  // A project that is not there, or whose sources are not where its
  // configuration says, is no project of nothing.
  sfs::create_directories(dir / "bare");
  for (const char* name : {"absent", "bare"}) {
    SCOPED_TRACE(name);
    Captured c(true);
    auto r = run_cite_status(lib(), a::Status{.project = dir / name}, c.io);
    ASSERT_FALSE(r.has_value()) << c.out;
    EXPECT_EQ(r.error().kind(), errors::CodedKind::DirectoryNotFound) << r.error().message();
    EXPECT_TRUE(c.out.empty()) << c.out;
  }
}

TEST_F(CiteLibrary, MarkNoDoiRefusesEntriesWithADoi) {
  Captured c;
  auto r = run_cite_mark_no_doi(lib(), a::MarkNoDoi{{"beta2019", "alpha2020", "nosuch"}, false}, c.io);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(c.out, "beta2019: marked\nalpha2020: has DOI 10.1/a; not marked\nnosuch: no such entry\n");
  EXPECT_EQ(cite::load_entry(lib(), "beta2019")->audit_status, cite::AuditStatus::no_doi);
  EXPECT_EQ(cite::load_entry(lib(), "alpha2020")->audit_status, cite::AuditStatus::pending_doi);

  Captured dry;
  ASSERT_EQ(run_cite_mark_no_doi(lib(), a::MarkNoDoi{{"delta2021"}, true}, dry.io).value(), 0);
  EXPECT_EQ(dry.out, "delta2021: would-mark\n");
  EXPECT_EQ(cite::load_entry(lib(), "delta2021")->audit_status, cite::AuditStatus::pending_doi);
}

TEST_F(CiteLibrary, CollectionsPruneDropsMembershipsOfMissingEntries) {
  cite::config::CollectionRegistry reg;
  cite::config::add_collection_member(reg, "ch1", "alpha2020");
  cite::config::add_collection_member(reg, "ch1", "removed");
  cite::config::add_collection_member(reg, "old", "removed-too");
  ASSERT_TRUE(cite::config::save_collections(reg, lib()).has_value());
  Captured c;
  ASSERT_TRUE(run_cite_collections(lib(), a::Collections{.prune = true}, c.io).has_value());
  EXPECT_EQ(c.out, "pruned 2 stale memberships\n");
  auto after = cite::config::load_collections(lib());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->collections, (std::map<std::string, std::set<std::string>>{{"ch1", {"alpha2020"}}}));
}

TEST_F(CiteLibrary, InitAndLink) {
  const auto fresh = dir / "fresh";
  Captured bad;
  auto both = run_cite_init(fresh, a::Init{.scan = true, .from = sfs::path("a.bib")}, bad.io);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "--scan, --from, and --from-zotero are mutually exclusive");
  EXPECT_FALSE(sfs::exists(fresh));

  Captured c;
  ASSERT_TRUE(run_cite_init(fresh, {}, c.io).has_value());
  EXPECT_EQ(c.out, "library initialised at " + fresh.string() + "\n");
  EXPECT_TRUE(sfs::is_directory(fresh / "entries"));

  const auto pdf = dir.write("paper.pdf", "%PDF-1.4 minimal");
  Captured l;
  ASSERT_TRUE(run_cite_link(lib(), a::Link{"beta2019", pdf, false}, l.io).has_value());
  EXPECT_EQ(l.out, "linked " + pdf.string() + " -> beta2019\n");
  auto linked = cite::load_entry(lib(), "beta2019");
  EXPECT_TRUE(linked->pdf.present);
  EXPECT_TRUE(sfs::exists(lib() / "pdfs" / "beta2019.pdf"));
  auto again = run_cite_link(lib(), a::Link{"beta2019", pdf, false}, l.io);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message().rfind("link: ", 0), 0u);
  auto unknown = run_cite_link(lib(), a::Link{"nobody", pdf, false}, l.io);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message().rfind("link: ", 0), 0u);
}

// A read that meets a writer filing entries the index does not hold yet
// (an import) waits a little for it and then gives the writer's own lock
// message, never a library with those entries left out; beside a writer
// that files nothing new, the index answers at once.
TEST_F(CiteLibrary, AReadBesideAnImportWaitsThenSaysWhoHoldsTheLibrary) {
  ASSERT_TRUE(cite::reindex_library(lib()).has_value());
  auto writer = open_locked_library(lib());
  ASSERT_TRUE(writer.has_value());

  time::RecordingSleeper beside;
  Captured listed;
  listed.io.sleeper = &beside;
  ASSERT_TRUE(run_cite_list(lib(), {}, listed.io).has_value());
  EXPECT_NE(listed.out.find("beta2019"), std::string::npos) << listed.out;
  EXPECT_TRUE(beside.sleeps().empty());

  put(make_entry("epsilon2022", "Filed by the import", {"Epsilon, E."}, 2022));
  for (const bool status : {false, true}) {
    time::RecordingSleeper waited;
    Captured c;
    c.io.sleeper = &waited;
    const auto message = [&]() -> std::string {
      if (status) {
        auto r = run_cite_status(lib(), {}, c.io);
        return r ? std::string() : r.error().message();
      }
      auto r = run_cite_list(lib(), {}, c.io);
      return r ? std::string() : r.error().message();
    }();
    EXPECT_NE(message.find("library is locked by another process (pid "), std::string::npos) << message;
    EXPECT_NE(message.find("retry when it has finished"), std::string::npos) << message;
    EXPECT_EQ(c.out, "");
    EXPECT_GE(waited.total(), std::chrono::seconds(1));
  }

  // Once the writer is done, the same read answers with every entry.
  { LockedLibrary released = std::move(*writer); }
  time::RecordingSleeper after;
  Captured c;
  c.io.sleeper = &after;
  ASSERT_TRUE(run_cite_list(lib(), {}, c.io).has_value());
  EXPECT_NE(c.out.find("epsilon2022"), std::string::npos) << c.out;
  EXPECT_TRUE(after.sleeps().empty());
}

// Ctrl-C during an import ends it between two records with one line that
// says what was filed and that the same command goes on, and status 130;
// running it again files the rest.
TEST_F(CiteLibrary, AnInterruptedImportSaysWhatItKeptAndTheSameCommandGoesOn) {
  const auto bib = dir.write("refs.bib",
                             "@article{one, author = {Uno, U.}, title = {First work}, year = 2001}\n"
                             "@article{two, author = {Dos, D.}, title = {Second work}, year = 2002}\n"
                             "@article{three, author = {Tres, T.}, title = {Third work}, year = 2003}\n");
  const auto fresh = dir / "fresh";
  EXPECT_EXIT(
      {
        Captured c;
        int asked = 0;
        c.io.interrupted = [&asked] { return ++asked >= 2; };
        (void)run_cite_init(fresh, a::Init{.from = bib}, c.io);
      },
      ::testing::ExitedWithCode(130),
      "interrupted after 2 of the 3 records of .*refs.bib: 0 new entries filed and kept; run the same command "
      "again to go on");
  Captured again;
  ASSERT_TRUE(import_bib_with_pdfs(fresh, a::Ingest{bib, std::nullopt, false}, again.io).has_value());
  EXPECT_NE(again.out.find("imported: 3; deduplicated: 0; parse_errors: 0"), std::string::npos) << again.out;
}

// An import that meets a full disk takes back the batch that did not fit,
// so the room it then measures is the room that was too small: the words
// say how large the batch was beside it, and the same command files it
// once there is room.
TEST_F(CiteLibrary, AnImportStoppedByAFullDiskSaysHowLargeTheBatchItTookBackWas) {
  const auto bib = dir.write("refs.bib",
                             "@article{one, author = {Uno, U.}, title = {First work}, year = 2001}\n"
                             "@article{two, author = {Dos, D.}, title = {Second work}, year = 2002}\n"
                             "@article{three, author = {Tres, T.}, title = {Third work}, year = 2003}\n");
  struct RestoreWriter {
    ~RestoreWriter() { fs::fault::writer_calls() = fs::fault::real_writer_calls(); }
  } restore;
  fs::fault::writer_calls().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  Captured full;
  auto stopped = import_bib_with_pdfs(lib(), a::Ingest{bib, std::nullopt, false}, full.io);
  fs::fault::writer_calls() = fs::fault::real_writer_calls();
  ASSERT_FALSE(stopped.has_value()) << full.out;
  EXPECT_EQ(stopped.error().kind(), errors::CodedKind::FilesystemIo);
  const std::string said = stopped.error().message();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      said, m,
      std::regex("the last batch of 3 new entries \\(([0-9]+ (B|KiB))\\) did not fit and was taken back; no space "
                 "left on the disk holding .* \\([0-9]+ [KMGT]?i?B free\\), measured after the batch was taken "
                 "back; 0 new entries filed and kept; free some space and run the same command again")))
      << said;
  const std::string batch_size = m[1].str();

  Captured again;
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{bib, std::nullopt, false}, again.io).has_value());
  EXPECT_NE(again.out.find("imported: 3; deduplicated: 0; parse_errors: 0"), std::string::npos) << again.out;
  // The size said is the size of the files that were not written.
  std::uint64_t filed_bytes = 0;
  for (const auto& e : sfs::directory_iterator(lib() / "entries"))
    for (const char* key : {"uno", "dos", "tres"})
      if (e.path().filename().string().rfind(key, 0) == 0) filed_bytes += sfs::file_size(e.path());
  EXPECT_EQ(batch_size, fs::room_text(filed_bytes));
}

// Ctrl-C during a render ends it between two entries with a line that says
// how far it got, and status 130: while the entries are read nothing is
// written yet; while the summaries are, the bibliography is whole and the
// summaries rendered stay. The project's configuration, written only after a
// render succeeded, is not.
TEST_F(CiteLibrary, AnInterruptedRenderSaysHowFarItGot) {
  struct Case {
    const char* name;
    int stop_at;  // the ask that sees Ctrl-C: one before each of 4 entries read, then each of 4 summaries
    const char* says;
    bool bibliography;
    std::size_t summaries;
  };
  const Case cases[] = {
      {"reading", 2, "interrupted after reading 1 of the 4 entries for .*: nothing written", false, 0},
      {"summaries", 6,
       "interrupted after 1 of the 4 summaries in .*: the bibliography .* is written whole and what is rendered is "
       "kept; run the same command again to go on",
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sfs::path project = dir / c.name;
    sfs::create_directories(project / "latex");
    const auto render = [&] {
      Captured run;
      int asked = 0;
      run.io.interrupted = [&] { return ++asked >= c.stop_at; };
      (void)run_cite_render(lib(), a::Render{project}, run.io);
    };
    EXPECT_EXIT(render(), ::testing::ExitedWithCode(130), c.says);
    EXPECT_EQ(sfs::exists(project / "latex/shared/bibliography.bib"), c.bibliography);
    std::size_t notes = 0;
    if (sfs::exists(project / "summaries"))
      for ([[maybe_unused]] const auto& f : sfs::directory_iterator(project / "summaries")) ++notes;
    EXPECT_EQ(notes, c.summaries);
    EXPECT_FALSE(sfs::exists(project / ".tamrow"));
  }
}

// An entry that cannot be read is told by its kind: a damaged file is a
// TOML parse failure, one the user may not read is permission denied.
TEST_F(CiteLibrary, ShowOfAnUnreadableEntryCarriesItsCode) {
  dir.write("library/entries/broken.toml", "key = \"broken\"\n[metadata\n");
  Captured c;
  auto damaged = run_cite_show(lib(), a::Show{"broken"}, c.io);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(errors::error_code_of(damaged.error()), errors::ErrorCode::E1001) << damaged.error().message();
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((lib() / "entries/beta2019.toml").c_str(), 0), 0);
    auto hidden = run_cite_show(lib(), a::Show{"beta2019"}, c.io);
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(errors::error_code_of(hidden.error()), errors::ErrorCode::E2002) << hidden.error().message();
  }
}

TEST(CiteAdd, GathersIdentifiersAndChecksTheirCombination) {
  Captured c(false, "10.1/x 10.2/y\n\n  arxiv:2101.00001\n");
  auto ids = gather_add_identifiers(a::Add{.identifiers = {"isbn:1", "   "}, .stdin = true}, c.io);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"isbn:1", "10.1/x", "10.2/y", "arxiv:2101.00001"}));

  Captured bad_utf8(false, "10.1/x \xff");
  auto r = gather_add_identifiers(a::Add{.stdin = true}, bad_utf8.io);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read stdin: stream did not contain valid UTF-8");

  testing::TempDir dir;
  struct Case {
    a::Add add;
    std::string error;
  };
  const std::vector<Case> cases{
      {a::Add{.identifiers = {"  "}}, "no identifiers supplied (pass identifiers or --stdin)"},
      {a::Add{.identifiers = {"10.1/a", "10.1/b"}, .pdf = sfs::path("p.pdf"), .version = "2"},
       "--pdf is only valid with a single identifier"},
      {a::Add{.identifiers = {"10.1/a", "10.1/b"}, .version = "2"},
       "--version names one paper's version, so it is only valid with a single identifier; put a `vN` suffix on "
       "each identifier instead"},
      {a::Add{.identifiers = {"2101.00001"}, .version = "two"}, "version must be `N` or `vN`, got `two`"},
  };
  for (const auto& tc : cases) {
    Captured out;
    auto res = run_cite_add_batch(dir.path(), tc.add, out.io);
    ASSERT_FALSE(res.has_value()) << tc.error;
    EXPECT_EQ(res.error().message(), tc.error);
  }
  Captured out;
  auto not_arxiv = run_cite_add_batch(dir.path(), a::Add{.identifiers = {"10.1/a"}, .version = "v2"}, out.io);
  ASSERT_FALSE(not_arxiv.has_value());
  EXPECT_EQ(not_arxiv.error().message().rfind("--version applies to arXiv identifiers only, and 10.1/a is not one: ", 0),
            0u);
  EXPECT_FALSE(sfs::exists(dir.path() / "entries"));  // refused before the library was touched
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
