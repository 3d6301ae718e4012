// The second set of cite handlers in-process: batch add, .bib seeding,
// render, doctor, backfill and add-local, each over a small library and,
// where a registry is asked, a fake one named in the global config.

#include "base/files.hpp"
#include "cite/config/workspace_config.hpp"
#include "cite/library/entry_store.hpp"
#include "cite/pdf/tiny_pdf.hpp"
#include "cite/store/index.hpp"
#include "cli/cite_commands/cite_commands.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

namespace tamrow::cli::cite_cmd {
namespace {

namespace a = args::cite;
namespace sfs = std::filesystem;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;

// Builds an entry in memory with fixed times, one author and the year 2020; put() is what stores
// it. The key is taken as given and need not be the one the key algorithm would choose, which the
// doctor tests use. The type is left at its default, so render prints @misc and backfill has a
// type to fill.
cite::Entry make_entry(std::string key, std::string title, std::optional<std::string> doi = std::nullopt) {
  cite::Entry e;
  e.key = std::move(key);
  e.created_at = e.updated_at = time::UtcTime{1700000000, 0};
  e.provenance.discovered_at = e.created_at;
  e.metadata.title = std::move(title);
  e.metadata.authors = {"Alphason, Ann"};
  e.metadata.year = 2020;
  e.metadata.doi = std::move(doi);
  return e;
}

// Calls the handlers directly, without starting the program. What they print collects in out,
// which is not emptied between calls, so a test that compares the whole output clears it first.
class CiteHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("config.toml", "[endpoints]\ncrossref = \"" + registry.base_url() + "\"\ndatacite = \"" +
                                 registry.base_url() + "\"\n");
    // The variable belongs to the whole process, so TearDown removes it before the next test.
    ASSERT_EQ(::setenv("TAMROW_CONFIG", (dir / "config.toml").c_str(), 1), 0);
    // Opening the library once creates it. The result is a temporary, so the lock is released at
    // the end of the statement and the handlers can take it themselves.
    ASSERT_TRUE(open_locked_library(lib()).has_value());
    io.deterministic = true;
    io.out = [this](std::string_view s) -> Status {
      out += s;
      return {};
    };
    // Standard input is always empty here, so no handler waits for a terminal.
    io.read_stdin = []() -> Res<std::string> { return std::string(); };
  }
  void TearDown() override { ::unsetenv("TAMROW_CONFIG"); }

  // Writes just the entry file and leaves the index alone. A failed ASSERT in here returns from
  // put(), not from the calling test.
  void put(const cite::Entry& e) { ASSERT_TRUE(cite::write_entry(lib(), e).has_value()); }
  sfs::path lib() const { return dir / "library"; }
  // A listing that fails reads as no keys at all.
  std::vector<std::string> keys() const { return cite::list_entry_keys(lib()).value_or(std::vector<std::string>{}); }

  testing::TempDir dir;
  FakeHttpServer registry;
  CiteIo io;
  std::string out;
};

// A Crossref reply with fixed author, year, journal and volume; the last two are what the backfill
// test expects to see filled in. The doi and title are inserted without escaping.
std::string work(const std::string& doi, const std::string& title) {
  return R"({"status":"ok","message":{"DOI":")" + doi + R"(","type":"journal-article","title":[")" + title +
         R"("],"author":[{"family":"Alphason","given":"Ann"}],"issued":{"date-parts":[[2020]]},)"
         R"("container-title":["Journal of Examples"],"volume":"7"}})";
}

// Each of the three identifiers ends differently: one is fetched and filed, one is already held,
// and one has no route on the fake server.
TEST_F(CiteHandlers, BatchAddPrintsOneLinePerIdentifierAndTheCounts) {
  registry.on("GET", "/works/10.1/found", {FakeResponse::json(200, work("10.1/found", "Graph minors"))});
  put(make_entry("held", "Held work", "10.1/held"));

  auto status = run_cite_add_batch(lib(), a::Add{.identifiers = {"10.1/found", "10.1/held", "10.1/nowhere"}}, io);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 20);  // one identifier found nothing: the run is not a success
  EXPECT_NE(out.find("  existing   10.1/held  held\n"), std::string::npos) << out;
  // An identifier that filed nothing says why.
  EXPECT_NE(out.find("  unresolved 10.1/nowhere    (fetcher returned no record for 10.1/nowhere)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("batch add: 3 identifiers  added 1  existing 1  unresolved 1  unreachable 0  failed 0\n"),
            std::string::npos)
      << out;
  // The held entry and the one just added; the unresolved identifier leaves no entry behind.
  EXPECT_EQ(keys().size(), 2u);
  // The new entry went into the index too.
  EXPECT_TRUE(sfs::exists(lib() / "index.sqlite"));
}

// discover_bib_sources searches the tree for .bib files. With false it prints what it found and
// files nothing; with true it imports them.
TEST_F(CiteHandlers, BibSeedingImportsOnlyWhenConfirmed) {
  dir.write("tree/a/refs.bib", "@article{one,\n  author = {Quill, Ada},\n  title = {Voles},\n  year = {2001}\n}\n");
  dir.write("tree/b/more.bib", "@article{two,\n  author = {Rowe, Ben},\n  title = {Moles},\n  year = {2002}\n}\n");

  ASSERT_TRUE(discover_bib_sources(lib(), false, dir / "tree", io));
  EXPECT_NE(out.find("discovered 2 .bib sources\n"), std::string::npos) << out;
  EXPECT_TRUE(keys().empty());

  out.clear();
  ASSERT_TRUE(discover_bib_sources(lib(), true, dir / "tree", io));
  EXPECT_NE(out.find("imported: 2, deduplicated: 0, parse_errors: 0\n"), std::string::npos) << out;
  EXPECT_EQ(keys().size(), 2u);

  // The same file again finds its works already held.
  out.clear();
  // The fields of Ingest are the .bib file, an optional directory of PDFs, and whether to preview
  // only.
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{dir / "tree/a/refs.bib", std::nullopt, false}, io));
  // The record has no DOI, so it is matched by identity. The printed key is built from the family
  // name, the year and the start of the title word: Quill, 2001 and Voles give quill-2001-vol.
  EXPECT_EQ(out, "present: one -> quill-2001-vol (identity)\nimported: 0; deduplicated: 1; parse_errors: 0\n");

  auto missing = import_bib_with_pdfs(lib(), a::Ingest{dir / "nope.bib", std::nullopt, false}, io);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match only at the start of the string, so this tests for a prefix.
  EXPECT_EQ(missing.error().message().rfind("import " + (dir / "nope.bib").string() + ": ", 0), 0u);
}

// A record changed since its import, and two works an export gave one DOI,
// are said in both output forms.
TEST_F(CiteHandlers, BibIngestSaysWhatDiffersAndWhichWorksShareADoi) {
  const auto bib = dir / "refs.bib";
  dir.write("refs.bib", "@article{one, author = {Quill, Ada}, title = {Voles}, year = {2001}}\n");
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{bib, std::nullopt, false}, io));
  // The first record gains an edition the library does not have, and the two new works carry one
  // DOI between them.
  dir.write("refs.bib",
            "@article{one, author = {Quill, Ada}, title = {Voles}, year = {2001}, edition = {2}}\n"
            "@article{Kingma2014, author = {Kingma, D.}, title = {Auto-Encoding Variational Bayes}, year = {2014},"
            " doi = {10.1051/x}}\n"
            "@article{Dumoulin2016, author = {Dumoulin, V.}, title = {A guide to convolution arithmetic}, year = {2016},"
            " doi = {10.1051/x}}\n");
  out.clear();
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{bib, std::nullopt, false}, io));
  EXPECT_NE(out.find("present: one -> quill-2001-vol (identity); differs from the library in edition; the library "
                     "keeps its values\n"),
            std::string::npos)
      << out;
  // The two keys are named in alphabetical order, although Kingma2014 comes first in the file.
  EXPECT_NE(out.find("warning: " + bib.string() +
                     ": DOI 10.1051/x is on two different works in refs.bib: Dumoulin2016 and Kingma2014; at most "
                     "one of them is right\n"),
            std::string::npos)
      << out;
  // The first work plus both of the new ones: sharing a DOI does not stop either from being filed,
  // nor does it merge them.
  EXPECT_EQ(keys().size(), 3u);

  // The DOI is now written with a capital X. DOIs ignore case, so it still clashes with the two
  // works already in the library.
  dir.write("refs.bib",
            "@article{one, author = {Quill, Ada}, title = {Voles}, year = {2001}, edition = {2}}\n"
            "@article{Levermore2010, author = {Levermore, C.}, title = {Hydrodynamic limits}, year = {2010},"
            " doi = {10.1051/X}}\n");
  out.clear();
  io.machine = true;
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{bib, std::nullopt, false}, io));
  auto d = nlohmann::json::parse(out)["data"];
  ASSERT_EQ(d["present"].size(), 1u) << out;
  EXPECT_EQ(d["present"][0]["differs"], nlohmann::json::array({"edition"})) << out;
  // Levermore2010 is reported once against each of the two library works that hold the DOI.
  ASSERT_EQ(d["shared_identifiers"].size(), 2u) << out;
  EXPECT_EQ(d["shared_identifiers"][0]["kind"], "DOI");
  EXPECT_EQ(d["shared_identifiers"][0]["identifier"], "10.1051/X");
  EXPECT_EQ(d["shared_identifiers"][0]["bib_key"], "Levermore2010");
  // The other work is in the library and not in this .bib file, so it has no bib key to name.
  EXPECT_TRUE(d["shared_identifiers"][0]["other_bib_key"].is_null());
  EXPECT_NE(d["shared_identifiers"][0]["message"].get<std::string>().find(" and the library's "), std::string::npos);

  // The doctor lists each pair of them and merges none.
  out.clear();
  ASSERT_TRUE(run_cite_doctor(lib(), {}, io));
  auto doctor = nlohmann::json::parse(out)["data"];
  EXPECT_TRUE(doctor["groups"].empty()) << out;
  // Three works now hold the DOI, which makes three pairs: 3 * 2 / 2. The first work has no DOI
  // and is not among them.
  EXPECT_EQ(doctor["shared_identifiers"].size(), 3u) << out;
  io.machine = false;
  out.clear();
  ASSERT_TRUE(run_cite_doctor(lib(), {}, io));
  EXPECT_NE(out.find("shared identifier: DOI 10.1051/x is on two different works: "), std::string::npos) << out;
}

// A .bib file with PDFs kept elsewhere, named by the file's own keys: the
// PDF reaches the entry a record became, or the one it matched.
TEST_F(CiteHandlers, BibIngestPreviewsAndAttachesPdfsByBibKey) {
  // Run three times over one .bib file: a preview, an import with PDFs, and a repeat.
  put(make_entry("held", "Held work", "10.1/held"));
  dir.write("refs.bib",
            "@article{heldRef,\n  author = {Alphason, Ann},\n  title = {Held work},\n  year = {2020},\n  doi = {10.1/held}\n}\n"
            "@article{voles,\n  author = {Quill, Ada},\n  title = {Voles},\n  year = {2001}\n}\n"
            "@article{moles,\n  author = {Rowe, Ben},\n  title = {Moles},\n  year = {2002}\n}\n");
  // This file lies one directory deeper than the others, so it is found only if the search goes
  // into subdirectories.
  dir.write("scans/deep/heldRef.pdf", "%PDF-1.4\nheld\n%%EOF\n");
  dir.write("scans/voles.pdf", "%PDF-1.4\nvoles\n%%EOF\n");
  // No record has the key "unrelated", so this file is the one counted as unmatched.
  dir.write("scans/unrelated.pdf", "%PDF-1.4\nother\n%%EOF\n");

  // With the last field true the records are compared with the library and listed, but nothing is
  // written.
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{dir / "refs.bib", std::nullopt, true}, io));
  EXPECT_EQ(out, "present: heldRef -> held\nnew: voles\nnew: moles\npresent: 1; new: 2; parse_errors: 0\n");
  EXPECT_EQ(keys(), std::vector<std::string>{"held"});

  out.clear();
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{dir / "refs.bib", dir / "scans", false}, io));
  // Imports are listed before works already present, whatever their order in the file. Two PDFs
  // are attached, one to the new voles entry and one to the held entry; moles has no PDF.
  EXPECT_EQ(out,
            "imported: voles -> quill-2001-vol\nimported: moles -> rowe-2002-mol\npresent: heldRef -> held (doi)\n"
            "imported: 2; deduplicated: 1; parse_errors: 0; attached: 2; unmatched: 1\n");
  ASSERT_EQ(keys().size(), 3u);
  std::map<std::string, std::string> pdf_of_title;
  for (const auto& key : keys()) {
    auto e = cite::load_entry(lib(), key);
    ASSERT_TRUE(e.has_value()) << key;
    auto bytes = fs::read_file(lib() / "pdfs" / (key + ".pdf"));
    // The && binds tighter than the conditional, so the bytes are kept only when the entry claims
    // a PDF and the file can be read; otherwise the text is empty.
    pdf_of_title[e->metadata.title] = e->pdf.present && bytes ? *bytes : "";
  }
  EXPECT_EQ(pdf_of_title["Held work"], "%PDF-1.4\nheld\n%%EOF\n");
  EXPECT_EQ(pdf_of_title["Voles"], "%PDF-1.4\nvoles\n%%EOF\n");
  EXPECT_EQ(pdf_of_title["Moles"], "");

  // A rerun replaces no PDF the library already holds.
  dir.write("scans/voles.pdf", "%PDF-1.4\nanother scan\n%%EOF\n");
  out.clear();
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{dir / "refs.bib", dir / "scans", false}, io));
  // The works filed by the previous run now match by identity, and heldRef still matches by its
  // DOI. Nothing is attached, even though the scan of voles has changed on disk.
  EXPECT_EQ(out,
            "present: heldRef -> held (doi)\npresent: voles -> quill-2001-vol (identity)\n"
            "present: moles -> rowe-2002-mol (identity)\n"
            "imported: 0; deduplicated: 3; parse_errors: 0; attached: 0; unmatched: 1\n");
  for (const auto& key : keys()) {
    auto e = cite::load_entry(lib(), key);
    if (e && e->metadata.title == "Voles") {
      EXPECT_EQ(fs::read_file(lib() / "pdfs" / (key + ".pdf")).value_or(""), "%PDF-1.4\nvoles\n%%EOF\n");
    }
  }

  // Naming a file where the PDF directory belongs is an error, not an empty directory.
  auto not_dir = import_bib_with_pdfs(lib(), a::Ingest{dir / "refs.bib", dir / "scans/voles.pdf", false}, io);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_NE(not_dir.error().message().find("not a directory"), std::string::npos) << not_dir.error().message();
}

// Once the index is current, a filing command reads the entry files it
// writes and no other: the file of an entry it does not touch, overwritten
// with garbage in place, keeps its row through an import that files one
// work and attaches two PDFs (one to a work already held) and through an
// add, and the add finds a held work by its DOI in the index. Each close
// records the directory's stamp, so the next command reads nothing either.
TEST_F(CiteHandlers, AFilingCommandReadsOnlyTheEntryFilesItWrites) {
  registry.on("GET", "/works/10.1/found", {FakeResponse::json(200, work("10.1/found", "Graph minors"))});
  put(make_entry("held", "Held work", "10.1/held"));
  put(make_entry("other", "Other work"));
  {
    // The index has its own scope so that it is closed before the import opens it.
    auto index = cite::Index::open(lib());
    ASSERT_TRUE(index);
    ASSERT_TRUE(cite::reindex_library(*index, lib()));
    // The stamp a settled reindex records (a test cannot wait for the
    // directory to settle).
    auto st = index->db().prepare("INSERT OR REPLACE INTO library_state (name, value) VALUES ('entries_dir', ?1)");
    ASSERT_TRUE(st);
    // The stamp is computed after both entries were put in place, so it describes the directory
    // the import will find.
    ASSERT_TRUE(st->bind_text(1, *cite::entries_dir_stamp(lib())));
    ASSERT_TRUE(st->step());
  }
  // Changing the contents in place adds and removes no name in the directory, so the recorded
  // stamp still fits. A command that read this file anyway could not parse it, and the row for
  // "other" would show it.
  dir.write("library/entries/other.toml", "not = = an entry");
  // Reads the index as text rows through a connection of its own, opened read-only. If the
  // database cannot be opened the list is empty, and the comparison fails. The local out hides the
  // fixture's member of that name.
  auto rows = [&] {
    std::vector<std::string> out;
    auto db = sqlite::Db::open(lib() / "index.sqlite", sqlite::OpenMode::ReadOnly);
    if (!db) return out;
    auto st = db->prepare("SELECT key, title, pdf_present FROM entries ORDER BY key");
    // A step that fails is treated as the end of the rows, so an error shortens the list and does
    // not loop for ever.
    while (st && st->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row)
      out.push_back(st->column_text(0) + " | " + st->column_text(1) + " | " + st->column_text(2));
    return out;
  };
  // Compares the recorded stamp with the directory as it is now. Both sides are optionals, so a
  // stamp that cannot be computed does not equal a recorded one.
  auto stamp_recorded = [&] {
    auto db = sqlite::Db::open(lib() / "index.sqlite", sqlite::OpenMode::ReadOnly);
    if (!db) return false;
    auto st = db->prepare("SELECT value FROM library_state WHERE name = 'entries_dir'");
    return st && st->step().value_or(sqlite::StepResult::Done) == sqlite::StepResult::Row &&
           std::optional<std::string>(st->column_text(0)) == cite::entries_dir_stamp(lib());
  };

  dir.write("refs.bib",
            "@article{heldRef,\n  author = {Alphason, Ann},\n  title = {Held work},\n  year = {2020},\n  doi = {10.1/held}\n}\n"
            "@article{voles,\n  author = {Quill, Ada},\n  title = {Voles},\n  year = {2001}\n}\n");
  dir.write("scans/heldRef.pdf", "%PDF-1.4\nheld\n%%EOF\n");
  dir.write("scans/voles.pdf", "%PDF-1.4\nvoles\n%%EOF\n");
  ASSERT_TRUE(import_bib_with_pdfs(lib(), a::Ingest{dir / "refs.bib", dir / "scans", false}, io));
  EXPECT_EQ(out,
            "imported: voles -> quill-2001-vol\npresent: heldRef -> held (doi)\n"
            "imported: 1; deduplicated: 1; parse_errors: 0; attached: 2; unmatched: 0\n");
  // The row for "other" is still there with its old title, although its file is now garbage. The
  // last column is the PDF flag, set for the two works that got a scan.
  EXPECT_EQ(rows(), (std::vector<std::string>{"held | Held work | 1", "other | Other work | 0",
                                              "quill-2001-vol | Voles | 1"}));
  EXPECT_TRUE(stamp_recorded());

  out.clear();
  auto added = run_cite_add_batch(lib(), a::Add{.identifiers = {"10.1/found"}}, io);
  ASSERT_TRUE(added) << added.error().message();
  out.clear();
  // The DOI is given in capitals and has to find the stored 10.1/held.
  auto held = run_cite_add_batch(lib(), a::Add{.identifiers = {"10.1/HELD"}}, io);
  ASSERT_TRUE(held) << held.error().message();
  // For a single identifier the output is one short line, without the counts a larger batch
  // prints.
  EXPECT_EQ(out, "existing held\n");
  EXPECT_EQ(rows(), (std::vector<std::string>{"alphason-2020-gra-min | Graph minors | 0", "held | Held work | 1",
                                              "other | Other work | 0", "quill-2001-vol | Voles | 1"}));
  EXPECT_TRUE(stamp_recorded());
}

TEST_F(CiteHandlers, RenderWritesTheBibliographyAndNotesAndPinsTheLibrary) {
  // The ampersand has to be escaped for LaTeX; the check below looks for a single backslash in
  // front of it.
  put(make_entry("alpha", "Minors & majors", "10.1/a"));
  put(make_entry("beta", "Spectra"));
  const sfs::path project = dir / "project";
  sfs::create_directories(project / "latex");  // no sources yet

  ASSERT_TRUE(run_cite_render(lib(), a::Render{project}, io)) << out;
  const std::string bib = dir.read("project/latex/shared/bibliography.bib");
  EXPECT_NE(bib.find("@misc{alpha,"), std::string::npos) << bib;
  EXPECT_NE(bib.find("title = {Minors \\& majors}"), std::string::npos) << bib;
  EXPECT_NE(bib.find("doi = {10.1/a}"), std::string::npos) << bib;
  EXPECT_NE(bib.find("@misc{beta,"), std::string::npos) << bib;
  for (const char* k : {"alpha", "beta"}) EXPECT_TRUE(sfs::is_regular_file(project / "summaries" / (std::string(k) + ".md")));
  // The configuration written for the project names the library rendered
  // from, so the project's later commands use the same one.
  auto config = cite::config::load_workspace_config(project);
  ASSERT_TRUE(config.has_value());
  // The stored path is absolute, so it stays valid whatever directory a later command starts from.
  EXPECT_EQ(sfs::path(config->library.path), sfs::absolute(lib()));

  // A bibliography named by the project's own file wins.
  dir.write("project/.tamrow.toml", "[citation_audit]\nbibliography = \"paper/refs.bib\"\n");
  // The project now has both its own file and the configuration written by the first render, and
  // the two name different bibliographies.
  ASSERT_TRUE(run_cite_render(lib(), a::Render{project}, io));
  EXPECT_NE(dir.read("project/paper/refs.bib").find("@misc{beta,"), std::string::npos);
}

// `..` may be written (a monorepo's shared bibliography), but what render
// writes, its links resolved, stays inside the project's tree: the
// enclosing version-controlled tree, else the project directory.
TEST_F(CiteHandlers, RenderRefusesPathsOutsideTheProject) {
  // Each case sets up one way out of the project and names how the error must begin. The prefix
  // tells where the path is refused: an absolute path while the workspace configuration is read,
  // the others during render.
  put(make_entry("alpha", "Minors"));
  testing::TempDir outside;
  struct Case {
    const char* name;
    const char* meta;  // .tamrow.toml, or null
    std::string bibliography_path;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"workspace climbs out", nullptr, "../escape.bib", "render: "},
      {"workspace absolute", nullptr, (dir / "abs.bib").string(), "workspace config: "},
      {"project file climbs out", "[citation_audit]\nbibliography = \"../escape.bib\"\n", "refs.bib", "render: "},
      {"link leads out", nullptr, "out/escape.bib", "render: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir project;
    // The link exists in every case, but just the last one writes through it.
    sfs::create_directory_symlink(outside.path(), project / "out");
    auto cfg = cite::config::default_workspace_config();
    cfg.render.bibliography_path = c.bibliography_path;
    project.write(".tamrow/config.toml", *cite::config::render_workspace_config(cfg));
    // In this case the configuration's own refs.bib would be acceptable, so the refusal has to
    // come from the path in the project file.
    if (c.meta) project.write(".tamrow.toml", c.meta);
    auto r = run_cite_render(lib(), a::Render{project.path()}, io);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << r.error().message();
    // The three places the cases aim at: beside the project, behind the link, and the absolute
    // path. None may have been written, not even before the error.
    EXPECT_FALSE(sfs::exists(project.path().parent_path() / "escape.bib"));
    EXPECT_FALSE(sfs::exists(outside / "escape.bib"));
    EXPECT_FALSE(sfs::exists(dir / "abs.bib"));
  }

  // Inside a repository, a project may write beside itself.
  testing::TempDir repo;
  // An empty .git directory is enough to mark the tree as version-controlled. From repo/paper,
  // ../shared/refs.bib resolves to repo/shared/refs.bib, which is still inside it.
  sfs::create_directories(repo / ".git");
  auto cfg = cite::config::default_workspace_config();
  cfg.render.bibliography_path = "../shared/refs.bib";
  repo.write("paper/.tamrow/config.toml", *cite::config::render_workspace_config(cfg));
  sfs::create_directories(repo / "paper/latex");
  auto r = run_cite_render(lib(), a::Render{repo / "paper"}, io);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(repo.read("shared/refs.bib").find("{alpha,"), std::string::npos);
}

// What render writes is its own: a key read from a file cannot climb out of
// the summaries, a note that is a link cannot lead out of the project, and
// a file render did not write (the manuscript) is never replaced.
TEST_F(CiteHandlers, RenderWritesOnlyItsOwnFilesInsideTheProject) {
  // Each case prepares a new project through arrange, while the library is shared by all of them,
  // so what a case adds to the library has to be removed again.
  put(make_entry("alpha", "Minors"));
  testing::TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const testing::TempDir& project)> arrange;
    const char* error_has;
  };
  const Case cases[] = {
      {"key field climbs out",
       [&](const testing::TempDir&) {
         // A valid entry is written first and its text edited afterwards, so the key field is the
         // one thing out of place.
         ASSERT_TRUE(cite::write_entry(lib(), make_entry("x", "Evil")));
         auto text = fs::read_file(lib() / "entries" / "x.toml").value();
         // The 9 characters are those of key = "x". The file keeps the name x.toml, so name and
         // field no longer agree.
         text.replace(text.find("key = \"x\""), 9, "key = \"../../outside/x\"");
         dir.write("library/entries/x.toml", text);
       },
       "its `key` field is `../../outside/x`"},
      {"note links out",
       [&](const testing::TempDir& project) {
         sfs::create_directories(project / "summaries");
         // The target does not exist, so writing through the link would create alpha.md in the
         // outside directory.
         sfs::create_symlink(outside / "alpha.md", project / "summaries/alpha.md");
       },
       "render: "},
      {"bibliography is the manuscript",
       [&](const testing::TempDir& project) {
         project.write(".tamrow.toml", "[citation_audit]\nbibliography = \"main.tex\"\n");
         project.write("main.tex", "\\documentclass{article}\n");
       },
       "was not written by `cite render`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir project;
    sfs::create_directories(project / "latex");
    c.arrange(project);
    auto r = run_cite_render(lib(), a::Render{project.path()}, io);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.error_has), std::string::npos) << r.error().message();
    // Nothing may have reached the link's target.
    EXPECT_TRUE(sfs::is_empty(outside.path()));
    // Starting from library/entries, ../../outside leads to this path.
    EXPECT_FALSE(sfs::exists(dir / "outside"));
    // Just one case creates the manuscript; there it must still hold its original text.
    if (sfs::exists(project / "main.tex")) EXPECT_EQ(project.read("main.tex"), "\\documentclass{article}\n");
    // Undoes the first case, whose entry would otherwise make the later renders fail for its own
    // reason. Removing a file that does not exist is not an error.
    sfs::remove(lib() / "entries" / "x.toml");
  }

  // Render replaces what it wrote itself, and an empty file.
  testing::TempDir project;
  project.write("latex/shared/bibliography.bib", "");
  // The first call meets the empty file, the second meets the output of the first; both have to be
  // accepted.
  ASSERT_TRUE(run_cite_render(lib(), a::Render{project.path()}, io));
  ASSERT_TRUE(run_cite_render(lib(), a::Render{project.path()}, io));
  EXPECT_NE(project.read("latex/shared/bibliography.bib").find("@misc{alpha,"), std::string::npos);
}

// Two entries share a DOI and a title, and a third is unrelated, so there is exactly one group to
// report.
TEST_F(CiteHandlers, DoctorReportsDuplicatesAndMergesThemOnlyWithFix) {
  put(make_entry("alpha", "Graph minors", "10.1/same"));
  put(make_entry("alpha-b", "Graph minors", "10.1/same"));
  put(make_entry("other", "Spectra"));
  io.machine = true;

  ASSERT_TRUE(run_cite_doctor(lib(), {}, io));
  auto report = nlohmann::json::parse(out);
  ASSERT_EQ(report["data"]["groups"].size(), 1u) << out;
  EXPECT_EQ(report["data"]["fixed"], false);
  EXPECT_EQ(keys().size(), 3u);

  out.clear();
  ASSERT_TRUE(run_cite_doctor(lib(), a::Doctor{.fix = true}, io));
  report = nlohmann::json::parse(out);
  EXPECT_EQ(report["data"]["fixed"], true);
  ASSERT_EQ(report["data"]["deleted"].size(), 1u) << out;
  // The keys are counted and not named, because a fix can also rename entries whose keys do not
  // fit, as the next test shows.
  EXPECT_EQ(keys().size(), 2u);

  // The artefact mode answers in its own envelope; no entry here has a PDF.
  out.clear();
  ASSERT_TRUE(run_cite_doctor(lib(), a::Doctor{.artefacts = true}, io));
  report = nlohmann::json::parse(out);
  EXPECT_EQ(report["meta"]["command"], "cite.doctor.artefacts") << out;
  EXPECT_EQ(report["data"]["entries"], nlohmann::json::array()) << out;
}

// A paper outside any repository cites the loser of a duplicate pair: the
// merge is not made (the paper would go on citing a deleted key), and says
// why; a miskeyed entry that no source holds back is renamed.
TEST_F(CiteHandlers, DoctorFixMakesNoMoveACitingPaperCannotFollow) {
  put(make_entry("alphason-2020-gra-min", "Graph minors", "10.1/same"));
  put(make_entry("alphason-2020-gra-min-a", "Graph minors", "10.1/same"));
  put(make_entry("spectra", "Spectra"));
  testing::TempDir home;
  // There is no .git above the paper, so its files could not be restored after a rewrite. Its
  // bibliography and its text both cite the copy, the key a merge would delete.
  home.write("paper/refs.bib", "@article{alphason-2020-gra-min-a, title={Graph minors}}\n");
  home.write("paper/main.tex", "\\cite{alphason-2020-gra-min-a}\n");

  io.machine = true;
  auto r = run_cite_doctor(lib(), a::Doctor{.fix = true, .root = home.path()}, io);
  ASSERT_TRUE(r) << r.error().message();
  // A merge left undone ends the run with 30 and "ok" false, although the handler itself returns a
  // status and not an error.
  EXPECT_EQ(*r, 30) << out;
  auto report = nlohmann::json::parse(out);
  EXPECT_FALSE(report["ok"].get<bool>()) << out;
  EXPECT_EQ(report["data"]["skipped"],
            (nlohmann::json::array({{{"held_by", (home / "paper/refs.bib").string()},
                                     {"key", "alphason-2020-gra-min-a"},
                                     {"kind", "merge"},
                                     {"reason", "not in a git repository"},
                                     {"remedy", "--allow-dirty"},
                                     {"target", "alphason-2020-gra-min"}}})))
      << out;
  // No source cites spectra, so it can be renamed to the key its metadata gives: author Alphason,
  // year 2020, title Spectra.
  EXPECT_EQ(report["data"]["renamed"],
            (nlohmann::json::array({{{"new_key", "alphason-2020-spe"}, {"old_key", "spectra"}}})))
      << out;
  // Both halves of the pair are still there; the rename is the single change to the keys.
  EXPECT_EQ(keys(), (std::vector<std::string>{"alphason-2020-gra-min", "alphason-2020-gra-min-a", "alphason-2020-spe"}));
  EXPECT_EQ(home.read("paper/main.tex"), "\\cite{alphason-2020-gra-min-a}\n");

  io.machine = false;
  out.clear();
  // The same request in the text form. The rename was made in the first run, so the skipped merge
  // is what remains.
  r = run_cite_doctor(lib(), a::Doctor{.fix = true, .root = home.path()}, io);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 30) << out;
  EXPECT_NE(out.find("  SKIPPED (not in a git repository): merge of alphason-2020-gra-min-a into alphason-2020-gra-min: " +
                     (home / "paper/refs.bib").string() +
                     " cites it and would not be rewritten; run again with --allow-dirty\n"),
            std::string::npos)
      << out;

  out.clear();
  r = run_cite_doctor(lib(), a::Doctor{.fix = true, .root = home.path(), .allow_dirty = true}, io);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0) << out;
  EXPECT_EQ(keys(), (std::vector<std::string>{"alphason-2020-gra-min", "alphason-2020-spe"}));
  // The merge deletes the copy and rewrites the citation with it, so the paper now names the key
  // that was kept.
  EXPECT_EQ(home.read("paper/main.tex"), "\\cite{alphason-2020-gra-min}\n");
}

// A copy of an entry file under another name (a template, a hand edit)
// still says the original's key: no command may save it over the original,
// and doctor names it instead of merging, so the original's file stays.
TEST_F(CiteHandlers, AnEntryFileUnderAnotherKeysNameIsReportedAndNeverWrittenThrough) {
  // Filed by an earlier key algorithm, so the doctor leaves their keys be.
  for (auto e : {make_entry("alpha", "Graph minors"), make_entry("beta", "Spectra")}) {
    e.citekey_algorithm_version = 1;
    put(e);
  }
  // The file is called copy.toml but its key field still says alpha, and a save goes by that
  // field.
  sfs::copy_file(lib() / "entries/alpha.toml", lib() / "entries/copy.toml");
  const std::string original = dir.read("library/entries/alpha.toml");

  // The command is given the file's name; had it gone on, it would have written its change into
  // alpha.toml.
  auto marked = run_cite_mark_no_doi(lib(), a::MarkNoDoi{.keys = {"copy"}}, io);
  ASSERT_FALSE(marked.has_value()) << out;
  EXPECT_NE(marked.error().message().find("`key` field is `alpha`"), std::string::npos) << marked.error().message();

  io.machine = true;
  // The fix run comes second and has to leave the same report: one unreadable file and no group to
  // merge, although the two files are identical.
  for (bool fix : {false, true}) {
    out.clear();
    ASSERT_TRUE(run_cite_doctor(lib(), a::Doctor{.fix = fix}, io)) << out;
    auto report = nlohmann::json::parse(out);
    ASSERT_EQ(report["data"]["unreadable"].size(), 1u) << out;
    EXPECT_NE(report["data"]["unreadable"][0].dump().find("copy"), std::string::npos) << out;
    EXPECT_EQ(report["data"]["groups"].size(), 0u) << out;
  }
  EXPECT_EQ(dir.read("library/entries/alpha.toml"), original);
  EXPECT_TRUE(sfs::exists(lib() / "entries/copy.toml"));
}

// Three stored PDFs: the work itself, another work filed under the entry,
// and one with too little text to judge.
TEST_F(CiteHandlers, DoctorArtefactsReportsMisfiledPdfsAndRecordsOnlyWithFix) {
  // Supplies enough text for a PDF to be judged; the scan goes without it and stays unchecked.
  const std::string filler = "We study how these objects behave and prove several results about them in detail";
  const std::vector<std::pair<std::string, std::string>> pdfs = {
      {"good", testing::tiny_pdf({"Graph minors and their structure", "Ann Alphason", filler})},
      {"misfiled", testing::tiny_pdf({"Population dynamics of field voles", "Ben Writer", filler})},
      {"scan", testing::tiny_pdf({"x"})},
  };
  // All three entries carry the same title, so it is the text of the PDF that decides the outcome.
  // They start as verified, so that a later change to artefact_mismatch can be seen.
  for (const auto& [key, bytes] : pdfs) {
    cite::Entry e = make_entry(key, "Graph minors and their structure");
    e.audit_status = cite::AuditStatus::verified;
    e.pdf.present = true;
    e.pdf.path = lib() / "pdfs" / (key + ".pdf");
    put(e);
    dir.write("library/pdfs/" + key + ".pdf", bytes);
  }
  // This entry has no PDF and must not be counted: the summary below speaks of three PDFs among
  // four entries.
  put(make_entry("nopdf", "Unrelated"));
  const auto load = [&](const std::string& key) { return cite::load_entry(lib(), key).value(); };

  // One run of the doctor and what it should leave behind: the end of the summary line, whether
  // identities are recorded, and the status of the misfiled entry.
  struct Step {
    bool fix, mark;
    std::string tail;
    bool recorded;
    cite::AuditStatus misfiled_status;
  };
  // The steps share one library and their order matters. Marking without fix comes first, while no
  // identity is recorded, to show that it writes nothing; what the second step records is still
  // there in the third.
  for (const Step& step : {
           Step{false, true, "\n", false, cite::AuditStatus::verified},
           Step{true, false, "; recorded on 2 entries, 0 marked artefact_mismatch\n", true, cite::AuditStatus::verified},
           Step{true, true, "; recorded on 2 entries, 1 marked artefact_mismatch\n", true,
                cite::AuditStatus::artefact_mismatch},
       }) {
    SCOPED_TRACE(step.tail);
    out.clear();
    ASSERT_TRUE(run_cite_doctor(lib(), a::Doctor{.fix = step.fix, .artefacts = true, .mark_mismatch = step.mark}, io));
    EXPECT_NE(out.find("rejected: misfiled ("), std::string::npos) << out;
    EXPECT_EQ(out.find("rejected: good"), std::string::npos) << out;
    // The tail is joined on directly, so in the first step the line must end right after the
    // counts.
    EXPECT_NE(out.find("3 PDFs checked: 1 accepted, 1 rejected, 1 unchecked" + step.tail), std::string::npos) << out;
    EXPECT_EQ(load("good").pdf.identity.has_value(), step.recorded);
    EXPECT_EQ(load("misfiled").pdf.identity.has_value(), step.recorded);
    if (step.recorded) {
      EXPECT_TRUE(load("good").pdf.identity->accepted);
      EXPECT_FALSE(load("misfiled").pdf.identity->accepted);
    }
    // A PDF that could not be judged gets no recorded identity, which is why the summary says 2
    // entries and not 3.
    EXPECT_FALSE(load("scan").pdf.identity.has_value());
    EXPECT_EQ(load("misfiled").audit_status, step.misfiled_status);
    EXPECT_EQ(load("good").audit_status, cite::AuditStatus::verified);
  }
}

TEST_F(CiteHandlers, BackfillFillsBlanksAndDryRunWritesNothing) {
  registry.on("GET", "/works/10.1/a", {FakeResponse::json(200, work("10.1/a", "Graph minors"))});
  put(make_entry("alpha", "Graph minors", "10.1/a"));
  put(make_entry("nodoi", "Spectra"));

  // Neither keys nor --all is given, which is an error and not a request to process everything.
  auto none = run_cite_backfill(lib(), {}, io);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no keys supplied; pass --all or list keys positionally");

  const auto before = cite::load_entry(lib(), "alpha");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(run_cite_backfill(lib(), a::Backfill{.all = true, .dry_run = true}, io));
  // Whole entries are compared, so a changed time or an added audit would also be noticed.
  EXPECT_EQ(*cite::load_entry(lib(), "alpha"), *before);
  // These are the fields the reply has and the entry lacks. Title, author and year are already set
  // and are not listed.
  EXPECT_NE(out.find("would fill alpha: type, journal, volume\n"), std::string::npos) << out;
  EXPECT_NE(out.find("skipped nodoi: no DOI\n"), std::string::npos) << out;

  ASSERT_TRUE(run_cite_backfill(lib(), a::Backfill{.keys = {"alpha"}}, io));
  const auto after = cite::load_entry(lib(), "alpha");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->metadata.journal, "Journal of Examples");
  EXPECT_EQ(after->metadata.volume, "7");
  EXPECT_EQ(after->metadata.title, "Graph minors");
  ASSERT_EQ(after->audits.size(), 1u);
  // The audit record names the same three fields the dry run announced.
  EXPECT_EQ(after->audits[0].fields_changed, (std::vector<std::string>{"type", "journal", "volume"}));
}

TEST_F(CiteHandlers, AddLocalMakesOneEntryPerPdf) {
  const auto pdf = dir.write("notes.pdf", "%PDF-1.4\nLecture notes\n%%EOF\n");
  // A PDF without a title is refused, and so is an unknown type in the next call; the check that
  // follows shows that neither leaves an entry.
  auto untitled = run_cite_add_local(lib(), a::AddLocal{.pdf = pdf}, io);
  ASSERT_FALSE(untitled.has_value());
  auto bad_type = run_cite_add_local(lib(), a::AddLocal{.pdf = pdf, .title = "Notes", .type = "scroll"}, io);
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_TRUE(keys().empty());

  ASSERT_TRUE(run_cite_add_local(lib(), a::AddLocal{.pdf = pdf, .title = "Lecture notes", .authors = {"Quill, Ada"},
                                                    .year = 2019},
                                 io));
  ASSERT_EQ(keys().size(), 1u);
  // The count was asserted just above, so index 0 is valid and can only be the new entry.
  const auto e = cite::load_entry(lib(), keys()[0]);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->pdf.present);
  EXPECT_TRUE(sfs::is_regular_file(lib() / "pdfs" / (e->key + ".pdf")));
  EXPECT_EQ(e->metadata.year, 2019u);

  // The same PDF again is the same work, whatever title it is given.
  out.clear();
  // The match does not rest on the title, which differs here; the existing key is printed and no
  // second entry is made.
  ASSERT_TRUE(run_cite_add_local(lib(), a::AddLocal{.pdf = pdf, .title = "Other"}, io));
  EXPECT_EQ(out, "existing " + e->key + "\n");
  EXPECT_EQ(keys().size(), 1u);
}

}  // namespace
}  // namespace tamrow::cli::cite_cmd
