// `tamrow --format json cite ingest` as an agent runs it: one envelope that
// says what became of every record of the .bib file, with the reason for
// each record that was not filed.
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

const char* kBib =
    "@article{knuth84, author = {Knuth, Donald}, title = {Literate Programming}, year = 1984,\n"
    "  journal = {The Computer Journal}}\n"
    "@misc{broken, title = {Half, year = 2001\n"
    "@book{sicp, author = {Abelson, Harold and Sussman, Gerald}, title = {Structure and Interpretation},\n"
    "  year = 1985, publisher = {MIT Press}}\n";

// A file of one good record and one that is cut off inside its body.
std::filesystem::path bib_with_failure(TempDir& work) {
  return work.write("cut.bib", "@book{sicp, author = {Abelson, Harold}, title = {Structure}, year = 1985}\n"
                               "@article{cut, title = {Never closed, year = 1999\n");
}

nlohmann::json only_envelope(const proc::RunResult& r) {
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out;
  return j;
}

TEST(CiteIngestRun, JsonEnvelopeListsEveryRecordsOutcome) {
  Harness h;
  TempDir work;
  const auto bib = work.write("refs.bib", kBib);
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);

  auto first = h.run({{"--format", "json", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  const auto env = only_envelope(first);
  EXPECT_EQ(env.at("ok"), false);  // a record could not be read
  EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
  const auto& d = env.at("data");
  ASSERT_EQ(d.at("imported").size(), 2u) << first.out;
  EXPECT_EQ(d.at("imported")[0].at("bib_key"), "knuth84");
  EXPECT_EQ(d.at("imported")[1].at("bib_key"), "sicp");
  EXPECT_TRUE(d.at("imported")[0].at("key").is_string());
  ASSERT_EQ(d.at("failed").size(), 1u);
  EXPECT_EQ(d.at("failed")[0].at("bib_key"), "broken");
  EXPECT_NE(d.at("failed")[0].at("reason").get<std::string>().find("line 3"), std::string::npos) << first.out;
  EXPECT_TRUE(d.at("present").empty());
  EXPECT_EQ(d.at("counts"), nlohmann::json({{"failed", 1}, {"imported", 2}, {"present", 0}}));

  // Ingested again: both works are found where they were filed, and why.
  auto second = h.run({{"--format", "json", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  EXPECT_EQ(second.exit_code, 1) << second.err;  // the broken record again
  const auto again = only_envelope(second).at("data");
  EXPECT_TRUE(again.at("imported").empty());
  ASSERT_EQ(again.at("present").size(), 2u) << second.out;
  EXPECT_EQ(again.at("present")[0].at("key"), d.at("imported")[0].at("key"));
  EXPECT_TRUE(again.at("present")[0].at("basis").is_string());

  // --only-missing files nothing and answers in the same envelope form.
  const auto more = work.write("more.bib", std::string(kBib) +
                                               "@article{fresh, author = {Hoare, C. A. R.}, title = {Communicating "
                                               "Sequential Processes}, year = 1978, journal = {CACM}}\n");
  auto preview = h.run({{"--format", "json", "cite", "ingest", "--from", more.string(), "--only-missing"},
                        "", work.path(), {}});
  const auto p = only_envelope(preview);
  EXPECT_EQ(preview.exit_code, 1) << preview.err;  // a record it could not read
  EXPECT_EQ(p.at("meta").at("command"), "cite.ingest");
  EXPECT_EQ(p.at("data").at("new"), nlohmann::json({"fresh"})) << preview.out;
  ASSERT_EQ(p.at("data").at("present").size(), 2u);
  EXPECT_EQ(p.at("data").at("present")[0].at("key"), d.at("imported")[0].at("key"));
  EXPECT_EQ(p.at("data").at("counts").at("parse_errors"), 1);
  auto list = h.run({{"--format", "json", "cite", "list"}, "", work.path(), {}});
  EXPECT_EQ(list.out.find("Communicating"), std::string::npos) << list.out;
}

// PDFs put beside a .bib file the library was seeded from attach to the
// works already filed, each counted, instead of filing every work again,
// whether named by --pdf-dir or found where the import looks; run again,
// each PDF is its entry's and nothing changes.
TEST(CiteIngestRun, PdfsAttachToTheWorksAlreadyFiled) {
  const std::vector<std::string> pdf_dir_args[] = {{"--pdf-dir", "pdfs"}, {}};
  for (const auto& extra : pdf_dir_args) {
    SCOPED_TRACE(extra.empty() ? "beside the file" : "--pdf-dir");
    Harness h;
    TempDir work;
    const auto bib = work.write(
        "refs.bib",
        "@book{withdate, author={Roe, Ann}, title={A Book With a Date}, publisher={P}, date={2005}}\n"
        "@book{editoronly, editor={Poe, Edgar}, title={An Edited Volume}, publisher={P}, year={2001}}\n"
        "@article{plain, author={Doe, Jo}, title={An Ordinary Article}, journal={J}, year={2003}}\n");
    auto init = h.run({{"--format", "json", "cite", "init", "--from", bib.string()}, "", work.path(), {}});
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
    const auto entries = h.root() / "library" / "entries";
    auto count_entries = [&] {
      std::size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(entries)) n += e.path().extension() == ".toml";
      return n;
    };
    ASSERT_EQ(count_entries(), 3u);
    work.write("pdfs/withdate.pdf", "%PDF-1.4 with a date");
    work.write("pdfs/editoronly.pdf", "%PDF-1.4 edited volume");

    std::vector<std::string> args{"--format", "json", "cite", "ingest", "--from", bib.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = h.run({args, "", work.path(), {}});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto d = only_envelope(r).at("data");
    EXPECT_TRUE(d.at("imported").empty()) << r.out;
    EXPECT_EQ(d.at("present").size(), 3u) << r.out;
    EXPECT_EQ(d.at("counts").at("attached"), 2) << r.out;
    EXPECT_EQ(count_entries(), 3u);

    auto again = h.run({args, "", work.path(), {}});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    const auto a = only_envelope(again).at("data");
    EXPECT_EQ(a.at("present").size(), 3u) << again.out;
    EXPECT_EQ(a.at("counts").value("attached", 0), 0) << again.out;
    EXPECT_EQ(count_entries(), 3u);
  }
}

// A record that is no work is named with its kind and line, in the text
// answer and in the envelope, and is no failure of the run.
TEST(CiteIngestRun, RecordsThatAreNoWorkAreNamed) {
  Harness h;
  TempDir work;
  const auto bib = work.write("set.bib",
                              "@PREAMBLE{\"\\newcommand{\\noopsort}[1]{}\"}\n"
                              "@set{pair, entryset = {knuth84,sicp}}\n" +
                                  std::string(kBib).substr(0, std::string(kBib).find("@misc")));
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  auto text = h.run({{"--format", "text", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
  EXPECT_NE(text.out.find(fmt::format("skipped: {}: line 1: @preamble: ", bib.string())), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(fmt::format("skipped: {}: line 2: @set pair: ", bib.string())), std::string::npos) << text.out;

  auto json = h.run({{"--format", "json", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  const auto skipped = only_envelope(json).at("data").at("skipped");
  ASSERT_EQ(skipped.size(), 2u) << json.out;
  EXPECT_EQ(skipped[0].at("kind"), "preamble");
  EXPECT_TRUE(skipped[0].at("bib_key").is_null());
  EXPECT_EQ(skipped[1].at("kind"), "set");
  EXPECT_EQ(skipped[1].at("bib_key"), "pair");
  EXPECT_EQ(skipped[1].at("line"), 2);
}

// The bibliography must be a regular file: a device or a FIFO given by
// mistake is refused at once with what it is, instead of being read until
// memory runs out or waiting for a writer; a link to a real file is the
// user's own choice and is followed.
TEST(CiteIngestRun, OnlyARegularFileIsReadAsTheBibliography) {
  Harness h;
  TempDir work;
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  ASSERT_EQ(::mkfifo((work.path() / "pipe.bib").c_str(), 0600), 0);
  struct Case {
    std::string from;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{{"/dev/zero", "a device, not a regular file"},
                                         {(work.path() / "pipe.bib").string(), "a FIFO, not a regular file"}}) {
    auto r = h.run({{"cite", "ingest", "--from", c.from}, "", work.path(), {}});
    EXPECT_NE(r.exit_code, 0) << c.from;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  const auto bib = work.write("refs.bib", kBib);
  std::filesystem::create_symlink(bib, work.path() / "link.bib");
  auto linked = h.run({{"cite", "ingest", "--from", (work.path() / "link.bib").string()}, "", work.path(), {}});
  EXPECT_EQ(linked.exit_code, 1) << linked.err;  // it holds the broken record
  EXPECT_EQ(only_envelope(linked).at("data").at("imported").size(), 2u) << linked.out;
}

// The exit status says what the envelope says: 0 only when every record was
// filed or found, 1 when one could not be, and a file that is not there is
// "file not found" (E2001, status 20), in either output form.
TEST(CiteIngestRun, ExitStatusFollowsTheOutcome) {
  Harness h;
  TempDir work;
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  const auto clean = work.write("clean.bib", "@book{sicp, author = {Abelson, Harold}, title = {Structure}, year = 1985}\n");
  auto ok = h.run({{"--format", "json", "cite", "ingest", "--from", clean.string()}, "", work.path(), {}});
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_EQ(only_envelope(ok).at("ok"), true);
  auto human = h.run({{"--format", "human", "cite", "ingest", "--from", bib_with_failure(work).string()}, "",
                      work.path(), {}});
  EXPECT_EQ(human.exit_code, 1) << human.out << human.err;
  EXPECT_NE(human.out.find("error: "), std::string::npos) << human.out;

  const std::string missing = (work.path() / "nonexistent.bib").string();
  auto gone = h.run({{"--format", "json", "cite", "ingest", "--from", missing}, "", work.path(), {}});
  EXPECT_EQ(gone.exit_code, 20) << gone.out << gone.err;
  EXPECT_NE(gone.err.find("E2001"), std::string::npos) << gone.err;
  auto gone_human = h.run({{"--format", "human", "cite", "ingest", "--from", missing}, "", work.path(), {}});
  EXPECT_EQ(gone_human.exit_code, 20) << gone_human.err;
  EXPECT_NE(gone_human.err.find("import " + missing), std::string::npos) << gone_human.err;
}

// One bad file among the entries never takes the library offline: list and
// reindex go on without it, name it (on standard error, and as `unreadable`
// and a warning diagnostic in JSON) and end with status 1; once it is gone
// they are clean again.
TEST(CiteLibraryRun, ListAndReindexGoOnWithoutABadEntryFile) {
  Harness h;
  TempDir work;
  const auto library = work.path() / "lib";
  const auto bib = work.write("refs.bib",
                              "@article{knuth84, author = {Knuth, Donald}, title = {Literate Programming},\n"
                              "  year = 1984, journal = {The Computer Journal}}\n"
                              "@book{sicp, author = {Abelson, Harold}, title = {Structure and Interpretation},\n"
                              "  year = 1985, publisher = {MIT Press}}\n");
  auto cite = [&](std::vector<std::string> args, bool json) {
    args.insert(args.begin(), {"--format", json ? "json" : "human", "cite", "--library", library.string()});
    return h.run({args, "", work.path(), {}});
  };
  ASSERT_EQ(cite({"ingest", "--from", bib.string()}, false).exit_code, 0);
  const auto entries = library / "entries";
  std::ofstream(entries / "bad-utf8.toml") << "key = \"bad-utf8\"\ntitle = \"\xff\"\n";
  ASSERT_EQ(::mkfifo((entries / "pipe.toml").c_str(), 0644), 0);

  auto human = cite({"list"}, false);
  EXPECT_EQ(human.exit_code, 1) << human.err;
  EXPECT_NE(human.out.find("Literate Programming"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("Structure and Interpretation"), std::string::npos) << human.out;
  for (const char* bad : {"bad-utf8", "pipe"}) {
    EXPECT_NE(human.err.find(fmt::format("warning: entry `{}` left out: ", bad)), std::string::npos) << human.err;
    EXPECT_NE(human.err.find((entries / (std::string(bad) + ".toml")).string()), std::string::npos) << human.err;
  }

  for (const std::vector<std::string>& command : {std::vector<std::string>{"list"}, {"reindex"}}) {
    SCOPED_TRACE(command[0]);
    auto run = cite(command, true);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto env = only_envelope(run);
    const auto& d = env.at("data");
    if (command[0] == "list") EXPECT_EQ(d.at("entries").size(), 2u) << run.out;
    if (command[0] == "reindex") EXPECT_EQ(d.at("entries"), 2) << run.out;
    ASSERT_EQ(d.at("unreadable").size(), 2u) << run.out;
    EXPECT_EQ(d.at("unreadable")[0].at("key"), "bad-utf8");
    EXPECT_EQ(d.at("unreadable")[1].at("key"), "pipe");
    EXPECT_NE(d.at("unreadable")[1].at("error").get<std::string>().find((entries / "pipe.toml").string()),
              std::string::npos)
        << run.out;
    ASSERT_EQ(env.at("diagnostics").size(), 2u) << run.out;
    EXPECT_EQ(env.at("diagnostics")[0].at("severity"), "warning") << run.out;
  }

  std::filesystem::remove(entries / "bad-utf8.toml");
  std::filesystem::remove(entries / "pipe.toml");
  auto clean = cite({"reindex"}, true);
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_TRUE(only_envelope(clean).at("data").at("unreadable").empty()) << clean.out;
}

}  // namespace
}  // namespace tamrow::testing
