// The mistakes and surprises of a first day with `tamrow`, each through the
// built program: reads that would create a library, wrong input that would
// be filed, a key the user knows by its old name, a misspelt setting, two
// output forms at once, colour in a redirected log, a model hub out of reach
// and a library held by a long command.
#include "base/files.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

std::string both(const proc::RunResult& r) { return r.out + r.err; }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::size_t entry_count(const sfs::path& library) {
  std::error_code ec;
  if (!sfs::is_directory(library / "entries", ec)) return 0;
  std::size_t n = 0;
  for (const auto& e : sfs::directory_iterator(library / "entries")) n += e.path().extension() == ".toml";
  return n;
}

void write_file(const sfs::path& path, const std::string& text) {
  ASSERT_TRUE(fs::write_file_atomic(path, text).has_value()) << path;
}

// The registries of every run point at a port where nothing listens.
void offline_config(const Harness& h) {
  write_file(h.root() / "config.toml",
             "[endpoints]\ncrossref = \"http://127.0.0.1:9\"\ndatacite = \"http://127.0.0.1:9\"\n"
             "arxiv = \"http://127.0.0.1:9\"\n");
}

TEST(FirstDay, CommandsThatOnlyReadCreateNothing) {
  Harness h;
  TempDir work;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    sfs::path must_not_exist;
    std::string says;
  };
  const std::vector<Case> cases{
      {"list of a named library", {"--format", "human", "cite", "--library", (work / "nolib/lib").string(), "list"},
       {}, work / "nolib", "no library at " + (work / "nolib/lib").string() + "; run `tamrow cite init`"},
      {"status of the default library", {"--format", "human", "cite", "status"}, {}, h.root() / "library",
       "no library at " + (h.root() / "library").string()},
      // A relative data root is the current directory's, and messages say where.
      {"relative data root", {"--format", "human", "cite", "show", "knuth84"}, {{"TAMROW_ROOT", "relative/dir"}},
       work / "relative", "no library at " + (work / "relative/dir/library").string()},
  };
  for (const auto& c : cases) {
    auto r = h.run({c.args, "", work.path(), c.env});
    EXPECT_EQ(r.exit_code, 20) << c.name << ": " << both(r);
    EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
    EXPECT_FALSE(sfs::exists(c.must_not_exist)) << c.name;
  }

  // With a library, a project that does not exist is refused, not made.
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  auto render = h.run({{"--format", "human", "cite", "render", "--project", (work / "noproject").string()},
                       "", work.path(), {}});
  EXPECT_EQ(render.exit_code, 20) << both(render);
  EXPECT_TRUE(contains(render.err, "no project at " + (work / "noproject").string())) << render.err;
  EXPECT_FALSE(sfs::exists(work / "noproject"));
}

// Under a umask that takes nothing away, the first command that writes
// still makes the data root and the library's folders the user's alone,
// and no file the commands make there (entries, index, lock, log) can be
// changed by another account.
TEST(FirstDay, TheDataRootIsMadePrivateWhateverTheUmask) {
  Harness h;
  TempDir place;
  const sfs::path root = place.path() / "fresh";
  // The registries are out of reach, in a configuration outside the root.
  const sfs::path config = place.write("config.toml", "[endpoints]\ncrossref = \"http://127.0.0.1:9\"\n"
                                                      "datacite = \"http://127.0.0.1:9\"\n");
  const std::vector<std::pair<std::string, std::string>> env = {{"TAMROW_ROOT", root.string()},
                                                                 {"TAMROW_CONFIG", config.string()}};
  const sfs::path bib = place.write("refs.bib", "@book{knuth1984, title = {The TeXbook}, author = {Knuth, Donald}, "
                                                "year = 1984, publisher = {Addison-Wesley}}\n");
  const mode_t saved = ::umask(0);
  const auto init = h.run({{"cite", "init"}, "", place.path(), env});
  const auto ingest = h.run({{"cite", "ingest", "--from", bib.string()}, "", place.path(), env});
  ::umask(saved);
  ASSERT_EQ(init.exit_code, 0) << both(init);
  ASSERT_EQ(ingest.exit_code, 0) << both(ingest);
  EXPECT_EQ(entry_count(root / "library"), 1u);
  std::size_t files = 0;
  for (const sfs::path& dir : {root, root / "library", root / "library" / "entries"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    if (S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    if (!S_ISREG(st.st_mode)) continue;
    ++files;
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_GE(files, 3u) << "the entry, the index and the lock at least";
}

TEST(FirstDay, InputThatIsNoBibliographyOrNoIdentifierIsRefused) {
  Harness h;
  TempDir work;
  offline_config(h);
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  const sfs::path library = h.root() / "library";

  struct Case {
    const char* name;
    std::string file;
    std::string text;
    std::string says;
  };
  const std::vector<Case> files{
      {"a LaTeX source", "paper.tex",
       "% the draft\n\n\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n",
       "line 3 starts none: `\\documentclass{article}`"},
      {"a record that never closes", "cut.bib", "@article{cut, title = {Never closed, year = 1999\n",
       "no record could be read: line 1"},
  };
  for (const auto& c : files) {
    const auto path = work.write(c.file, c.text);
    auto r = h.run({{"--format", "human", "cite", "ingest", "--from", path.string()}, "", work.path(), {}});
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << both(r);
    EXPECT_TRUE(contains(r.err, path.string())) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << c.name << ": " << r.err;
    auto json = h.run({{"--format", "json", "cite", "ingest", "--from", path.string()}, "", work.path(), {}});
    EXPECT_TRUE(contains(json.err, "\"code\":\"E1003\"")) << json.err;  // the failure envelope
  }
  // Files that hold no work but are bibliographies still import nothing quietly.
  for (const char* quiet : {"", "% only a comment\n", "@string{acm = {ACM}}\n"}) {
    const auto path = work.write("quiet.bib", quiet);
    auto r = h.run({{"--format", "human", "cite", "ingest", "--from", path.string()}, "", work.path(), {}});
    EXPECT_EQ(r.exit_code, 0) << quiet << ": " << both(r);
  }

  // A word that is no identifier is refused before anything is filed, even
  // beside a good one, and no registry is asked.
  for (std::vector<std::string> ids : {std::vector<std::string>{"notanid"},
                                       std::vector<std::string>{"10.1000/xyz", "paper.pdf"}}) {
    std::vector<std::string> args{"--format", "human", "cite", "add"};
    args.insert(args.end(), ids.begin(), ids.end());
    auto r = h.run({args, "", work.path(), {}});
    EXPECT_EQ(r.exit_code, 2) << both(r);
    EXPECT_TRUE(contains(r.err, "not an identifier: `" + ids.back() + "`")) << r.err;
    EXPECT_TRUE(contains(r.err, "a DOI") && contains(r.err, "an arXiv id") && contains(r.err, "an ISBN") &&
                contains(r.err, "a web address"))
        << r.err;
  }
  EXPECT_EQ(entry_count(library), 0u);
}

TEST(FirstDay, AKeyFromTheBibliographyLeadsToItsEntry) {
  Harness h;
  TempDir work;
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  const auto bib = work.write("references.bib",
                              "@article{lamport1998part, author = {Lamport, Leslie}, title = {The {P}art-Time "
                              "Parliament}, journal = {ACM TOCS}, year = 1998}\n");
  auto ingest = h.run({{"--format", "json", "cite", "ingest", "--from", bib.string()}, "", work.path(), {}});
  ASSERT_EQ(ingest.exit_code, 0) << both(ingest);
  const std::string key =
      nlohmann::json::parse(ingest.out).at("data").at("imported").at(0).at("key").get<std::string>();
  ASSERT_NE(key, "lamport1998part");

  auto show = h.run({{"--format", "human", "cite", "show", "lamport1998part"}, "", work.path(), {}});
  EXPECT_EQ(show.exit_code, 20) << both(show);
  EXPECT_TRUE(contains(show.err, "entry not found: lamport1998part")) << show.err;
  EXPECT_TRUE(contains(show.err, "is the entry `" + key + "`")) << show.err;
  auto unknown = h.run({{"--format", "human", "cite", "show", "nobody2000"}, "", work.path(), {}});
  EXPECT_EQ(unknown.exit_code, 20);
  EXPECT_FALSE(contains(unknown.err, "is the entry")) << unknown.err;

  // The list shows the title as a reader writes it, in aligned columns.
  const auto more = work.write("more.bib", "@book{k, author = {Knuth, Donald}, title = {Literate Programming}}\n");
  ASSERT_EQ(h.run({{"cite", "ingest", "--from", more.string()}, "", work.path(), {}}).exit_code, 0);
  auto list = h.run({{"--format", "human", "cite", "list"}, "", work.path(), {}});
  ASSERT_EQ(list.exit_code, 0) << both(list);
  EXPECT_TRUE(contains(list.out, "The Part-Time Parliament")) << list.out;
  EXPECT_FALSE(contains(list.out, "{")) << list.out;
  std::vector<std::size_t> title_columns;
  for (std::size_t pos = 0; pos < list.out.size();) {
    const auto end = list.out.find('\n', pos);
    const std::string line = list.out.substr(pos, end - pos);
    const auto t = line.find("The Part") != std::string::npos ? line.find("The Part") : line.find("Literate");
    title_columns.push_back(t);
    pos = end + 1;
  }
  ASSERT_EQ(title_columns.size(), 2u) << list.out;
  EXPECT_EQ(title_columns[0], title_columns[1]) << list.out;
}

TEST(FirstDay, AMisspeltSettingIsNamedOnceWithItsLine) {
  Harness h;
  TempDir work;
  // The misspelt service sits in [endpoints], on line 4 of the file.
  write_file(h.root() / "config.toml",
                    "[endpoints]\ncrossref = \"http://127.0.0.1:9\"\ndatacite = \"http://127.0.0.1:9\"\n"
                    "crosref = \"http://127.0.0.1:9\"\n\n[user]\nname = \"A\"\ncolour = \"blue\"\n");
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  auto r = h.run({{"--format", "human", "cite", "add", "10.1000/xyz"}, "", work.path(), {}});
  EXPECT_NE(r.exit_code, 0) << both(r);  // nothing listens there
  const std::string file = (h.root() / "config.toml").string();
  const std::string warning = "warning: unknown key `endpoints.crosref` in " + file + ":4 is ignored";
  EXPECT_TRUE(contains(r.err, warning)) << r.err;
  EXPECT_TRUE(contains(r.err, "(this table knows: crossref, datacite,")) << r.err;
  EXPECT_TRUE(contains(r.err, "unknown key `user.colour` in " + file + ":8")) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "warned once: " << r.err;
}

TEST(FirstDay, OneOutputFormPerRunAndNoColourOffATerminal) {
  Harness h;
  TempDir work;
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  auto human = h.run({{"--format", "human", "cite", "drift", "--root", work.path().string()}, "", work.path(), {}});
  ASSERT_EQ(human.exit_code, 0) << both(human);
  EXPECT_TRUE(human.out.starts_with("drift: 0 project(s)")) << human.out;
  EXPECT_FALSE(contains(human.out, "\"ok\"")) << human.out;
  auto json = h.run({{"--format", "json", "cite", "drift", "--root", work.path().string()}, "", work.path(), {}});
  EXPECT_TRUE(json.out.starts_with("{")) << json.out;
  EXPECT_FALSE(contains(json.out, "drift: 0")) << json.out;

  // Log lines on a pipe carry no colour codes, from either program.
  auto verbose = h.run({{"-vv", "--format", "human", "cite", "list"}, "", work.path(), {}});
  EXPECT_TRUE(contains(verbose.err, "DEBUG")) << verbose.err;
  EXPECT_FALSE(contains(verbose.err, "\x1b[")) << verbose.err;
  // The data root's single-instance lock is held here, so the daemon stops
  // at start-up with one line on its standard error, a pipe (and nothing in
  // the log of the daemon that holds the root).
  auto instance = fs::try_lock_exclusive(h.root() / "daemon.lock", 0600);
  ASSERT_TRUE(instance && instance->has_value());
  auto daemon = h.run_daemon({{}, "", work.path(), {}});
  EXPECT_EQ(daemon.exit_code, 1);
  EXPECT_TRUE(contains(daemon.err, "another tamrow-daemon is already running")) << daemon.err;
  EXPECT_FALSE(contains(daemon.out + daemon.err, "\x1b[")) << daemon.out;
}

TEST(FirstDay, AModelOutOfReachIsANetworkErrorThatSaysWhatToDo) {
  Harness h;
  TempDir work;
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  const sfs::path cache = work / "models";
  auto r = h.run({{"--format", "human", "cite", "search", "consensus"},
                  "",
                  work.path(),
                  {{"TAMROW_MODEL_HUB", "http://127.0.0.1:9"}, {"TAMROW_MODEL_CACHE", cache.string()}}});
  EXPECT_EQ(r.exit_code, 40) << both(r);
  EXPECT_TRUE(contains(r.err, "is not in the model cache at " + cache.string())) << r.err;
  EXPECT_TRUE(contains(r.err, "by hand")) << r.err;
  auto json = h.run({{"--format", "json", "cite", "search", "consensus"},
                     "",
                     work.path(),
                     {{"TAMROW_MODEL_HUB", "http://127.0.0.1:9"}, {"TAMROW_MODEL_CACHE", cache.string()}}});
  EXPECT_TRUE(contains(json.err, "\"code\":\"E5007\"")) << json.err;  // the failure envelope

  // Every command that needs the model fails the same way without it.
  const std::vector<std::vector<std::string>> others = {
      {"cite", "embed", "--all"}, {"rag", "sync", "--corpus", "library"}, {"compose", "heat flows"}};
  for (const auto& args : others) {
    std::vector<std::string> full = {"--format", "json"};
    full.insert(full.end(), args.begin(), args.end());
    auto other = h.run({full, "", work.path(),
                        {{"TAMROW_MODEL_HUB", "http://127.0.0.1:9"}, {"TAMROW_MODEL_CACHE", cache.string()}}});
    EXPECT_EQ(other.exit_code, 40) << args[0] << "\n" << both(other);
    EXPECT_TRUE(contains(other.err, "\"code\":\"E5007\"")) << args[0] << "\n" << other.err;
  }
}

// Five works whose registries cannot be reached: on a terminal the run
// shows its progress and ends with a summary line; the registry is given up
// after three failures in a row, and the rest are "not checked" in one
// line. On a pipe nothing but the answer is written.
TEST(FirstDay, LongWorkShowsProgressOnATerminalOnlyAndGivesUpOnADeadRegistry) {
  Harness h;
  TempDir work;
  offline_config(h);
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  std::string bib;
  for (int i = 1; i <= 5; ++i)
    bib += "@article{w" + std::to_string(i) + ", author = {Author" + std::string(1, static_cast<char>('A' + i)) +
           ", A.}, title = {Work number " + std::to_string(i) + "}, year = 2001, doi = {10.1000/w" +
           std::to_string(i) + "}}\n";
  const auto refs = work.write("refs.bib", bib);
  ASSERT_EQ(h.run({{"cite", "ingest", "--from", refs.string()}, "", work.path(), {}}).exit_code, 0);

  const std::string command = Harness::tamrow_binary().string() + " --format human cite verify --all";
  auto tty = h.run_program("/usr/bin/script", {{"-qec", command, "/dev/null"}, "", work.path(), {}});
  EXPECT_EQ(tty.exit_code, 11) << tty.out;
  EXPECT_TRUE(contains(tty.out, "\rverify: ") || contains(tty.out, "\r\x1b[Kverify: ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "/5 (")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "verify: 5 entries, ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "2 entries not checked: Crossref and DataCite failed 3 times in a row")) << tty.out;

  auto piped = h.run({{"--format", "human", "cite", "verify", "--all"}, "", work.path(), {}});
  EXPECT_EQ(piped.exit_code, 11) << both(piped);
  EXPECT_FALSE(contains(piped.err, "verify: ")) << piped.err;
  EXPECT_FALSE(contains(piped.err + piped.out, "\r")) << piped.err;
  EXPECT_TRUE(contains(piped.out, "2 entries not checked")) << piped.out;
  std::size_t per_entry = 0;
  for (std::size_t pos = piped.out.find("could not be reached about"); pos != std::string::npos;
       pos = piped.out.find("could not be reached about", pos + 1))
    ++per_entry;
  EXPECT_EQ(per_entry, 3u) << piped.out;
}

// Importing a bibliography and planning the PDFs to fetch: on a terminal
// each shows its progress and ends with a summary line and its time; on a
// pipe standard error stays empty.
TEST(FirstDay, IngestAndAcquireShowProgressOnATerminalOnly) {
  Harness h;
  TempDir work;
  offline_config(h);
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  std::string bib;
  for (int i = 1; i <= 5; ++i)
    bib += "@article{w" + std::to_string(i) + ", author = {Author" + std::string(1, static_cast<char>('A' + i)) +
           ", A.}, title = {Work number " + std::to_string(i) + "}, year = 2001, doi = {10.1000/w" +
           std::to_string(i) + "}}\n";
  const auto refs = work.write("refs.bib", bib);
  auto on_terminal = [&](const std::string& args) {
    return h.run_program("/usr/bin/script",
                         {{"-qec", Harness::tamrow_binary().string() + " --format human " + args, "/dev/null"},
                          "",
                          work.path(),
                          {}});
  };

  auto ingest = on_terminal("cite ingest --from " + refs.string());
  EXPECT_EQ(ingest.exit_code, 0) << ingest.out;
  EXPECT_TRUE(contains(ingest.out, "\r\x1b[Kingest: ")) << ingest.out;
  EXPECT_TRUE(contains(ingest.out, "ingest: 5 imported, 0 already held, 0 failed in ")) << ingest.out;
  auto acquire = on_terminal("cite acquire --all-missing");
  EXPECT_EQ(acquire.exit_code, 0) << acquire.out;
  EXPECT_TRUE(contains(acquire.out, "/5 (")) << acquire.out;
  EXPECT_TRUE(contains(acquire.out, "acquire: 5 entries, 5 eligible in ")) << acquire.out;

  auto again = h.run({{"--format", "human", "cite", "ingest", "--from", refs.string()}, "", work.path(), {}});
  EXPECT_EQ(again.exit_code, 0) << both(again);
  EXPECT_TRUE(contains(again.out, "deduplicated: 5")) << again.out;
  auto plan = h.run({{"--format", "json", "cite", "acquire", "--all-missing"}, "", work.path(), {}});
  EXPECT_EQ(plan.exit_code, 0) << both(plan);
  for (const auto* r : {&again, &plan}) EXPECT_EQ(r->err, "") << r->err;
}

// A long writer holds the library: readers answer beside it, and a second
// writer is told who holds it.
TEST(FirstDay, ReadersRunBesideAWriterAndARefusedWriterNamesTheHolder) {
  Harness h;
  TempDir work;
  std::optional<FakeHttpServer> registry(std::in_place);
  // Every registry answer waits until the server stops.
  registry->on_prefix("GET", "/", {FakeResponse::json(200, "{}").with_delay(std::chrono::minutes(2))});
  write_file(h.root() / "config.toml", "[endpoints]\ncrossref = \"" + registry->base_url() + "\"\ndatacite = \"" +
                                           registry->base_url() + "\"\n");
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  const auto bib = work.write("refs.bib",
                              "@article{a, author = {Lamport, Leslie}, title = {Time, Clocks}, year = 1978, "
                              "doi = {10.1145/359545.359563}}\n");
  ASSERT_EQ(h.run({{"cite", "ingest", "--from", bib.string()}, "", work.path(), {}}).exit_code, 0);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    (void)h.run({{"--format", "human", "cite", "verify", "--all"}, "", work.path(), {}});
    done = true;
  });
  // The writer holds the lock once it asks the registry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registry->request_count() == 0 && !done && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const bool asked = registry->request_count() > 0;

  auto list = h.run({{"--format", "human", "cite", "list"}, "", work.path(), {}});
  auto refused = h.run({{"--format", "human", "cite", "mark-no-doi", "x"}, "", work.path(), {}});
  registry.reset();  // the held answers end, and the writer with them
  writer.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(list.exit_code, 0) << both(list);
  EXPECT_TRUE(contains(list.out, "Time, Clocks")) << list.out;
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(contains(refused.err, "library is locked by another process (pid ")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "tamrow --format human cite verify --all); retry")) << refused.err;
}

}  // namespace
}  // namespace tamrow::testing

namespace tamrow::testing {
namespace {

// A paper as arXiv sources keep one: the main .tex at the top of its folder
// and the bibliography under bib/, not at the name the README tries first.
sfs::path write_paper(TempDir& work) {
  work.write("paper/bib/refs.bib",
             "@article{gaps, title = {Spectral Gaps}, author = {Poe, Pat}, year = {2021}, doi = {10.1000/gaps}}\n");
  work.write("paper/main.tex",
             "\\documentclass{article}\n\\begin{document}\nSpectral gaps close slowly \\cite{gaps}.\n"
             "\\bibliography{bib/refs}\n\\end{document}\n");
  return work / "paper";
}

// The first three commands on such a paper, in any order, each lead
// somewhere: a bibliography that is not there names the ones that are and
// leaves no library behind; a check without a library says how to make
// one; a cited work without its text gets the next step; a render of a
// paper kept at the top of its folder writes where `check` reads.
TEST(FirstDay, TheFirstCommandsOnAPaperOutsideLatexLeadSomewhere) {
  struct Case {
    const char* name;
    bool library;  // made from the paper's own bibliography first
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit;
    std::vector<std::string> says;  // on standard output, then error, together
    std::vector<std::string> made;  // below the paper
    std::vector<std::string> not_made;
  };
  const std::vector<Case> cases{
      {"init from a bibliography that is not there",
       false,
       {"cite", "init", "--from", "references.bib"},
       {},
       20,
       {"import references.bib: No such file or directory; the .bib file is here: bib/refs.bib",
        "(try `tamrow cite init --from bib/refs.bib`)"},
       {},
       {}},
      {"check-project before any library",
       false,
       {"cite", "check-project", "."},
       {},
       20,
       {"no library at ", "; run `tamrow cite init`"},
       {},
       {}},
      {"check-project of a work without its text",
       true,
       {"cite", "check-project", "."},
       {},
       11,
       {"next step for the 1 work without full text: the source is in your library but its text has not been "
        "extracted yet"},
       {},
       {}},
      {"render of a paper at the top of its folder",
       true,
       {"cite", "render", "--project", "."},
       {{"TAMROW_LATEX_ROOT", "."}},
       0,
       {"the works cited in 1 .tex files under .\n"},
       {"shared/bibliography.bib", ".tamrow/config.toml"},
       {"latex"}},
      // Without its root the paper's citations cannot be read: the render
      // stops before it writes anything, the configuration included.
      {"render of a paper at the top of its folder without the variable",
       true,
       {"cite", "render", "--project", "."},
       {},
       20,
       {"no LaTeX sources at latex: not a directory",
        "run `TAMROW_LATEX_ROOT=. tamrow cite render --project .`"},
       {},
       {"latex", ".tamrow", "shared", "summaries"}},
  };
  for (const auto& c : cases) {
    Harness h;
    TempDir work;
    offline_config(h);
    h.set_env("TAMROW_MODEL_CACHE", (work / "no-models").string());
    h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
    const sfs::path paper = write_paper(work);
    if (c.library) {
      ASSERT_EQ(h.run({{"cite", "init", "--from", "bib/refs.bib"}, "", paper, {}}).exit_code, 0) << c.name;
    }
    std::vector<std::string> args{"--format", "human"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.run({args, "", paper, c.env});
    EXPECT_EQ(r.exit_code, c.exit) << c.name << ": " << both(r);
    for (const auto& s : c.says) EXPECT_TRUE(contains(both(r), s)) << c.name << ": " << s << "\n" << both(r);
    for (const auto& p : c.made) EXPECT_TRUE(sfs::exists(paper / p)) << c.name << ": " << p;
    for (const auto& p : c.not_made) EXPECT_FALSE(sfs::exists(paper / p)) << c.name << ": " << p;
    if (!c.library) {
      EXPECT_FALSE(sfs::exists(h.root() / "library")) << c.name;
    }
  }
}

// The configuration render writes for that paper names the root it read,
// and the works are rendered under the keys the paper cites.
TEST(FirstDay, RenderWritesTheLatexRootItReadIntoTheProjectConfiguration) {
  Harness h;
  TempDir work;
  const sfs::path paper = write_paper(work);
  ASSERT_EQ(h.run({{"cite", "init", "--from", "bib/refs.bib"}, "", paper, {}}).exit_code, 0);
  auto r = h.run({{"--format", "human", "cite", "render", "--project", "."}, "", paper, {{"TAMROW_LATEX_ROOT", "."}}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  auto config = fs::read_file(paper / ".tamrow/config.toml");
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(contains(*config, "bibliography_path = \"shared/bibliography.bib\"")) << *config;
  EXPECT_TRUE(contains(*config, "scan_dir = \".\"")) << *config;
  // A second render reads the configuration it wrote, without the variable.
  auto again = h.run({{"--format", "human", "cite", "render", "--project", "."}, "", paper, {}});
  EXPECT_EQ(again.exit_code, 0) << both(again);
  EXPECT_TRUE(contains(again.out, "rendered 1 entries to ./shared/bibliography.bib\n")) << again.out;
  EXPECT_TRUE(contains(again.out, "the works cited in 1 .tex files under .\n")) << again.out;
  EXPECT_FALSE(contains(again.out, "cited but not in the library")) << again.out;
  EXPECT_FALSE(sfs::exists(paper / "latex"));
  // The work the library filed under a key of its own is rendered under
  // the key the paper cites it by.
  auto rendered = fs::read_file(paper / "shared/bibliography.bib");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_TRUE(contains(*rendered, "{gaps,\n")) << *rendered;
}

// Of several .bib files, the one the paper's main file uses is suggested,
// not the first by name.
TEST(FirstDay, TheSuggestedBibliographyIsTheOneThePaperUses) {
  Harness h;
  TempDir work;
  const sfs::path paper = write_paper(work);
  work.write("paper/bib/extra.bib", "@misc{other, title = {Other}}\n");
  auto r = h.run({{"cite", "init", "--from", "references.bib"}, "", paper, {}});
  EXPECT_EQ(r.exit_code, 20) << both(r);
  EXPECT_TRUE(contains(both(r), "the .bib files are here: bib/extra.bib, bib/refs.bib (try `tamrow cite init --from "
                                "bib/refs.bib`)"))
      << both(r);
}

// A configuration written with the default places (the paper had a latex/
// folder then) follows TAMROW_LATEX_ROOT once the paper's sources sit at the
// top of its folder.
TEST(FirstDay, ARenderBeforeTheVariableDoesNotPinTheDefaultRoot) {
  Harness h;
  TempDir work;
  const sfs::path paper = write_paper(work);
  ASSERT_EQ(h.run({{"cite", "init", "--from", "bib/refs.bib"}, "", paper, {}}).exit_code, 0);
  sfs::create_directories(paper / "latex");
  auto first = h.run({{"--format", "human", "cite", "render", "--project", "."}, "", paper, {}});
  ASSERT_EQ(first.exit_code, 0) << both(first);
  ASSERT_TRUE(sfs::exists(paper / ".tamrow/config.toml"));
  sfs::remove_all(paper / "latex");
  auto again = h.run({{"--format", "human", "cite", "render", "--project", "."}, "", paper, {{"TAMROW_LATEX_ROOT", "."}}});
  ASSERT_EQ(again.exit_code, 0) << both(again);
  EXPECT_TRUE(contains(again.out, "rendered 1 entries to ./shared/bibliography.bib\n")) << again.out;
  EXPECT_TRUE(contains(again.out, "the works cited in 1 .tex files under .\n")) << again.out;
}

// Two records of one work under two keys: the import files one entry and
// finds the second held; render writes the work under both keys the paper
// cites, as check-project finds both.
TEST(FirstDay, AKeyWhoseRecordWasFoundHeldIsRenderedToo) {
  Harness h;
  TempDir work;
  work.write("paper/refs.bib",
             "@article{distal, title = {Distal Bounds}, author = {Anderson, Ann}, year = {2023}}\n"
             "@article{combinatorial, title = {Distal Bounds}, author = {Anderson, Ann}, year = {2023}}\n");
  work.write("paper/main.tex",
             "\\documentclass{article}\n\\begin{document}\nOne \\cite{distal} and \\cite{combinatorial}.\n"
             "\\bibliography{refs}\n\\end{document}\n");
  const sfs::path paper = work / "paper";
  ASSERT_EQ(h.run({{"cite", "init", "--from", "refs.bib"}, "", paper, {}}).exit_code, 0);
  auto r = h.run({{"--format", "human", "cite", "render", "--project", "."}, "", paper, {{"TAMROW_LATEX_ROOT", "."}}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  EXPECT_FALSE(contains(r.out, "cited but not in the library")) << r.out;
  auto rendered = fs::read_file(paper / "shared/bibliography.bib");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_TRUE(contains(*rendered, "{distal,\n")) << *rendered;
  EXPECT_TRUE(contains(*rendered, "{combinatorial,\n")) << *rendered;
}

// `\nocite{*}` cites every record of the paper's own bibliography, under
// the paper's keys, and no other work of the library: not one of another
// paper's bibliography, nor one that an earlier render wrote into the file
// render writes (which the paper declares too).
TEST(FirstDay, NociteStarRendersThePapersOwnBibliography) {
  Harness h;
  TempDir work;
  offline_config(h);
  work.write("paper/refs.bib",
             "@article{distal, title = {Distal Bounds}, author = {Anderson, Ann}, year = {2023}}\n"
             "@book{tomes, title = {Tomes of Knots}, author = {Baker, Bea}, year = {1999}}\n");
  work.write("paper/main.tex",
             "\\documentclass{article}\n\\begin{document}\nSee \\cite{distal}.\\nocite{*}\n"
             "\\bibliography{refs,shared/bibliography}\n\\end{document}\n");
  work.write("other/refs.bib", "@misc{stray, title = {A Stray Work}, author = {Cole, Cid}, year = {2010}}\n");
  const sfs::path paper = work / "paper";
  ASSERT_EQ(h.run({{"cite", "init", "--from", "refs.bib"}, "", paper, {}}).exit_code, 0);
  ASSERT_EQ(h.run({{"cite", "ingest", "--from", (work / "other/refs.bib").string()}, "", paper, {}}).exit_code, 0);
  work.write("paper/shared/bibliography.bib",
             "% Written by `tamrow cite render` from the citation library; edits here are replaced.\n\n"
             "@misc{stray-as-rendered, title = {A Stray Work}, author = {Cole, Cid}, year = {2010}}\n");
  auto r = h.run({{"--format", "json", "cite", "render", "--project", "."}, "", paper, {{"TAMROW_LATEX_ROOT", "."}}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  auto env = nlohmann::json::parse(r.out);
  EXPECT_EQ(env["data"]["entries"], 2) << r.out;
  EXPECT_EQ(env["data"]["missing"], nlohmann::json::array()) << r.out;
  auto rendered = fs::read_file(paper / "shared/bibliography.bib");
  ASSERT_TRUE(rendered.has_value());
  EXPECT_TRUE(contains(*rendered, "{distal,\n")) << *rendered;
  EXPECT_TRUE(contains(*rendered, "{tomes,\n")) << *rendered;
  EXPECT_FALSE(contains(*rendered, "Stray")) << *rendered;
  EXPECT_FALSE(contains(*rendered, "anderson-2023")) << *rendered;
}

// A cited biblatex `@set` is its members: the import files them and no
// set; check-project judges each member on its own, and render writes the
// members and the set that groups them under the key the paper cites.
TEST(FirstDay, ACitedSetIsItsMembers) {
  Harness h;
  TempDir work;
  offline_config(h);
  h.set_env("TAMROW_MODEL_CACHE", (work / "no-models").string());
  h.set_env("TAMROW_MODEL_HUB", "http://127.0.0.1:9");
  work.write("paper/refs.bib",
             "@set{stdmodel, entryset = {glashow, weinberg,salam}}\n"
             "@article{glashow, title = {Partial Symmetries of Weak Interactions}, author = {Glashow, S.}, "
             "year = {1961}}\n"
             "@article{weinberg, title = {A Model of Leptons}, author = {Weinberg, S.}, year = {1967}}\n"
             "@inproceedings{salam, title = {Weak and Electromagnetic Interactions}, author = {Salam, A.}, "
             "year = {1968}}\n");
  work.write("paper/main.tex",
             "\\documentclass{article}\n\\begin{document}\nThe standard model~\\cite{stdmodel}.\n"
             "\\bibliography{refs}\n\\end{document}\n");
  const sfs::path paper = work / "paper";
  ASSERT_EQ(h.run({{"cite", "init", "--from", "refs.bib"}, "", paper, {}}).exit_code, 0);

  auto check = h.run({{"--format", "json", "cite", "check-project", "."}, "", paper, {}});
  auto report = nlohmann::json::parse(check.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << both(check);
  const auto& main = report["data"]["mains"][0];
  EXPECT_EQ(main["counts"]["total"], 3) << check.out;
  EXPECT_EQ(main["counts"]["not_in_library"], 0) << check.out;
  std::vector<std::string> keys;
  for (const auto& v : main["verdicts"]) {
    keys.push_back(v["cite_key"].get<std::string>());
    EXPECT_TRUE(v["resolved_entry_key"].is_string()) << v.dump();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"glashow", "weinberg", "salam"}));

  auto r = h.run({{"--format", "json", "cite", "render", "--project", "."}, "", paper, {{"TAMROW_LATEX_ROOT", "."}}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  auto env = nlohmann::json::parse(r.out);
  EXPECT_EQ(env["data"]["entries"], 3) << r.out;
  EXPECT_EQ(env["data"]["missing"], nlohmann::json::array()) << r.out;
  auto rendered = fs::read_file(paper / "shared/bibliography.bib");
  ASSERT_TRUE(rendered.has_value());
  for (const char* key : {"{glashow,\n", "{weinberg,\n", "{salam,\n"})
    EXPECT_TRUE(contains(*rendered, key)) << key << "\n" << *rendered;
  EXPECT_TRUE(contains(*rendered, "@set{stdmodel,\n  entryset = {glashow,weinberg,salam},\n}\n")) << *rendered;
}

// A render of a library's worth of entries shows on a terminal how far it
// is, then one summary line, as the import does.
TEST(FirstDay, ALongRenderOnATerminalShowsItsProgress) {
  Harness h;
  TempDir work;
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) {
    const std::string key = "w" + std::to_string(i);
    work.write("library/entries/" + key + ".toml", fixture_entry_toml({key, "Work " + std::to_string(i)}));
  }
  sfs::create_directories(work / "paper/latex");
  const std::string command = Harness::tamrow_binary().string() + " --format human cite --library " +
                              (work / "library").string() + " render --project " + (work / "paper").string();
  auto tty = h.run_program("/usr/bin/script", {{"-qec", command, "/dev/null"}, "", work.path(), {}});
  ASSERT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_TRUE(contains(tty.out, "\r\x1b[Krender: ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "render: 300 entries, 300 summaries in ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "rendered 300 entries to ")) << tty.out;
}

// Settings that cannot be used, and a bibliography too large to read, are
// each named with a code of their own instead of "unknown error".
TEST(FirstDay, BrokenSettingsAndAnOversizedBibliographyCarryTheirOwnCodes) {
  Harness h;
  TempDir work;
  write_file(h.root() / "config.toml", "[endpoints\ncrossref = \"http://127.0.0.1:9\"\n");
  ASSERT_EQ(h.run({{"cite", "init"}, "", work.path(), {}}).exit_code, 0);
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string says;
  };
  const sfs::path huge = work / "huge.bib";
  {
    std::ofstream(huge.string()) << "";
    std::error_code ec;
    sfs::resize_file(huge, (std::uintmax_t{257} << 20), ec);  // sparse: no disk is used
    ASSERT_FALSE(ec) << ec.message();
  }
  const std::vector<Case> cases{
      {{"cite", "add", "10.1000/x"}, "E1001", "TOML parse error in " + (h.root() / "config.toml").string()},
      {{"cite", "verify", "--all"}, "E1001", "TOML parse error in "},
      {{"cite", "ingest", "--from", huge.string()}, "E2005", "257 MiB, over the 256 MiB cap on a .bib file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = h.run({args, "", work.path(), {}});
    EXPECT_NE(r.exit_code, 0) << both(r);
    auto v = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << r.err;
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["diagnostics"][0]["code"], c.code) << r.err;
    EXPECT_TRUE(contains(v["diagnostics"][0]["message"].get<std::string>(), c.says)) << r.err;
  }
  auto doctor = h.run({{"--format", "human", "doctor"}, "", work.path(), {}});
  EXPECT_EQ(doctor.exit_code, 0) << both(doctor);
  EXPECT_TRUE(contains(doctor.out, "  - the settings file " + (h.root() / "config.toml").string() + " cannot be used"))
      << doctor.out;
  EXPECT_TRUE(contains(doctor.out, "TOML parse error")) << doctor.out;
}

// A long import on a terminal prints its progress and summary, not a line
// per record; the records it could not file are still named, and a pipe
// gets every line.
TEST(FirstDay, ALongImportOnATerminalSummarisesAndAPipeKeepsEveryLine) {
  Harness h;
  TempDir work;
  std::string bib;
  for (int i = 1; i <= 60; ++i)
    bib += "@article{w" + std::to_string(i) + ", author = {Writer, W.}, title = {Work number " + std::to_string(i) +
           "}, year = 2001, doi = {10.1000/w" + std::to_string(i) + "}}\n";
  bib += "@article{broken, title = {Unclosed\n";
  const auto refs = work.write("refs.bib", bib);
  const std::string command = Harness::tamrow_binary().string() + " --format human cite init --from " + refs.string();
  auto tty = h.run_program("/usr/bin/script", {{"-qec", command, "/dev/null"}, "", work.path(), {}});
  EXPECT_EQ(tty.exit_code, 0) << tty.out;
  EXPECT_FALSE(contains(tty.out, "imported: w1 -> ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "error: " + refs.string() + ": broken: ")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "imported: 60; deduplicated: 0; parse_errors: 1")) << tty.out;
  EXPECT_TRUE(contains(tty.out, "\r\x1b[Kingest: ")) << tty.out;

  auto piped = h.run({{"--format", "human", "cite", "ingest", "--from", refs.string()}, "", work.path(), {}});
  EXPECT_TRUE(contains(piped.out, "present: w1 -> ")) << piped.out;
  EXPECT_TRUE(contains(piped.out, "present: w60 -> ")) << piped.out;
  EXPECT_TRUE(contains(piped.out, "deduplicated: 60; parse_errors: 1")) << piped.out;
}

}  // namespace
}  // namespace tamrow::testing
