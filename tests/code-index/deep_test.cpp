// The deep tier with stand-in programs: fake build tools and indexers on a
// private PATH record what they were asked to run and where, and the
// indexers leave SCIP fixtures encoded by protoc. Real cmake, bear and make
// build the small C++ projects whose compilation databases get scoped.

#include "base/json_value.hpp"
#include "code-index/deep.hpp"
#include "code-index/indexer.hpp"
#include "support/fake_exe.hpp"
#include "support/scip_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::code_index {
namespace {

using tamrow::testing::FakeBin;
using tamrow::testing::TempDir;

// PATH set to exactly `value` for one test, restored afterwards.
class ScopedPath {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may stop being
  // valid once the variable changes.
  explicit ScopedPath(const std::string& value) {
    if (const char* cur = std::getenv("PATH")) old_ = cur;
    ::setenv("PATH", value.c_str(), 1);
  }
  // A PATH that was unset is unset again rather than left empty. Nested instances undo each other
  // in reverse order, so the outermost one brings back the original value.
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Holds no value when PATH was not set at construction, which is different from a PATH set to
  // the empty string.
  std::optional<std::string> old_;
};

constexpr const char* kPythonIndex = R"(
documents { relative_path: "mypkg/core.py"
  occurrences { range: [2, 4, 9] symbol: "scip-python python mypkg 0.1 mypkg/core/fetch()." symbol_roles: 1 }
  occurrences { range: [7, 8, 13] symbol: "scip-python python mypkg 0.1 mypkg/core/fetch()." symbol_roles: 8 }
  symbols { symbol: "scip-python python mypkg 0.1 mypkg/core/fetch()." display_name: "fetch" } }
)";
// The second occurrence has no roles and therefore counts as a reference. The second word of the
// symbol is "cxx", and that is the language the tests expect on the node, not "cpp".
constexpr const char* kCppIndex = R"(
documents { relative_path: "src/a.cpp"
  occurrences { range: [0, 4, 10] symbol: "scip-clang cxx . . $ helper(49f6e7a06ebc5aa8)." symbol_roles: 1 }
  occurrences { range: [3, 9, 15] symbol: "scip-clang cxx . . $ helper(49f6e7a06ebc5aa8)." } }
)";

// Fake programs that append "<name> <args> @ <cwd>" to one log; they use
// only shell built-ins and absolute paths, so PATH can hold nothing else.
struct Fakes {
  // The order of these members matters: the log path is built from the work directory, so work has
  // to be declared before it.
  FakeBin bin;
  TempDir work;
  std::filesystem::path log = work / "calls.log";

  // The fixtures are encoded up front because the fake indexers only copy a finished file into the
  // directory they run in.
  Fakes() {
    testing::write_scip_fixture(work / "python.scip", kPythonIndex);
    testing::write_scip_fixture(work / "cpp.scip", kCppIndex);
  }
  std::string record() const { return fmt::format("echo \"${{0##*/}} $* @ $(pwd)\" >> '{}'\n", log.string()); }
  // The call is recorded before the extra script runs, so a fake that fails or hangs still shows
  // up in the log. Tests also call this twice for one name and count on the later script taking
  // effect.
  void tool(const std::string& name, const std::string& then = "") const {
    bin.add(name, "#!/bin/sh\n" + record() + then);
  }
  // A build tool that also leaves a compilation database.
  void cmake_writing(const std::string& db_text) const {
    // The text is placed between single quotes in the script, so it must not contain one itself.
    // Printing it through '%s' keeps percent signs and backslashes as they are. The build
    // directory is relative and lands in whatever directory the tool is started in.
    tool("cmake", fmt::format("/bin/mkdir -p build && printf '%s' '{}' > build/compile_commands.json\n", db_text));
  }
  // The name is a parameter so that the same script can act as npx or as a directly configured
  // scip-python.
  void python_indexer(const std::string& name = "npx") const {
    tool(name, fmt::format("/bin/cp '{}' index.python.scip\n", (work / "python.scip").string()));
  }
  // "$2" is the path that follows --compdb-path, so this fake depends on that option coming first
  // on the command line.
  void cpp_indexer() const {
    // Keeps a copy of the database it was given, for the scope checks.
    tool("scip-clang", fmt::format("/bin/cp \"$2\" '{}'\n/bin/cp '{}' index.cpp.scip\n",
                                   (work / "seen_db.json").string(), (work / "cpp.scip").string()));
  }
  // If no fake has run there is no log file; the stream then fails at once and the result is
  // empty, which is how a test shows that nothing was started.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Returns the copied database byte for byte, so tests can compare its exact layout, or an empty
  // string if scip-clang was never run.
  std::string seen_db() const {
    std::ifstream in(work / "seen_db.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The whole log line the npx fake is expected to leave. The shell joins arguments with single
// spaces, so one plain string is enough to compare the command, its argument order and its
// directory.
std::string npx_call(const std::filesystem::path& root) {
  return fmt::format("npx --no {} index --project-name tamrow --project-version 0 --output index.python.scip @ {}", kScipPythonPackage,
                     root.string());
}

// One minute for each step keeps a stuck tool from blocking the test run; tests about time limits
// lower the one they need.
DeepOptions quick_options() {
  DeepOptions o;
  o.build.time_limit = std::chrono::seconds(60);
  o.indexer.time_limit = std::chrono::seconds(60);
  return o;
}

// Five occurrences become four symbols and one reference: the last has the same symbol string as
// the first but is not a definition. The language is chosen purely by position, so "local 7"
// yields "7", and "single", having no second word, falls back to "scip".
TEST(ScipToNodes, DefinitionsBecomeSymbolsWithTheSecondWordAsLanguage) {
  const std::vector<scip::ScipOccurrence> occurrences = {
      {"mypkg/fetch.py", "scip-python python mypkg 0.1 mypkg/fetch().", "fetch", 3, true},
      {"a.cc", "local 7", "7", 0, true},
      {"a.cc", "single", "single", 2, true},
      {"a.cc", "scip\u3000wide\tspace", "space", 4, true},
      {"b.py", "scip-python python mypkg 0.1 mypkg/fetch().", "fetch", 9, false},
  };
  const CodeGraph g = scip_index_to_nodes(occurrences);
  // Line numbers pass through unchanged, 3 in and 3 out and 0 staying 0, so the shift from SCIP's
  // zero-based lines has to happen before this conversion.
  const std::vector<CodeSymbol> want_symbols = {
      {"scip-python python mypkg 0.1 mypkg/fetch().", "fetch", "python", "mypkg/fetch.py", "", 3, CodeTier::Semantic},
      {"local 7", "7", "7", "a.cc", "", 0, CodeTier::Semantic},
      {"single", "single", "scip", "a.cc", "", 2, CodeTier::Semantic},
      // Unicode white space separates words too.
      {"scip\u3000wide\tspace", "space", "wide", "a.cc", "", 4, CodeTier::Semantic},
  };
  EXPECT_EQ(g.symbols, want_symbols);
  const std::vector<CodeReference> want_refs = {
      {"b.py", "scip-python python mypkg 0.1 mypkg/fetch().", 9, CodeTier::Semantic, true}};
  EXPECT_EQ(g.references, want_refs);
}

// Each way for a tool to end has its own wording: exit status, signal, time limit, cancellation,
// or not being found. The text in backquotes is the command with its arguments, except for a tool
// that was not found, where only the name appears.
TEST(SpawnIndexerTool, NamesHowAToolFailed) {
  FakeBin bin;
  TempDir cwd;
  bin.add("exits2", "#!/bin/sh\necho 'build broke' >&2\nexit 2\n");
  // $$ is the shell's own process id, so the tool itself dies by a signal and has no exit status
  // to report.
  bin.add("killed", "#!/bin/sh\nkill -9 $$\n");
  // exec turns the shell into the sleeper, so killing the started process ends the sleep too and
  // leaves no child running for ten minutes.
  bin.add("hangs", "#!/bin/sh\nexec /bin/sleep 600\n");
  bin.add("fine", "#!/bin/sh\npwd > done.txt\n");
  ScopedPath path(bin.dir().string());
  // The flag is already set when the tool starts, so the "hangs y" case has to end as cancelled
  // instead of sleeping on.
  std::atomic<bool> given_up{true};
  struct Case {
    IndexerTool tool;
    ToolLimits limits;
    std::string want;  // empty: success
  } cases[] = {
      {{"exits2", {"a", "b"}}, {}, "`exits2 a b` failed with exit status: 2"},
      {{"killed", {}}, {}, "`killed` failed with signal: 9 (SIGKILL)"},
      {{"hangs", {"x"}}, {.time_limit = std::chrono::milliseconds(200)}, "`hangs x` failed with time limit of 200 ms passed"},
      {{"hangs", {"y"}}, {.cancel = &given_up}, "`hangs y` failed with cancelled"},
      {{"absent", {"z"}}, {}, "required tool `absent` is not installed or not on PATH"},
      // A name with a slash is never searched for on PATH.
      {{"./fine", {}}, {}, "required tool `./fine` is not installed or not on PATH"},
      {{"fine", {}}, {}, ""},
      {{(bin.dir() / "fine").string(), {}}, {}, ""},
  };
  for (const auto& c : cases) {
    auto st = spawn_indexer_tool(c.tool, cwd.path(), c.limits);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << tool_text(c.tool) << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tool_text(c.tool);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The tool ran in the directory it was given.
  std::ifstream in(cwd / "done.txt");
  std::string ran_in;
  std::getline(in, ran_in);
  // done.txt is written through a relative path, so finding it under cwd and reading that same
  // directory in it both show where the tool ran. The exits2 and killed scripts never write it.
  EXPECT_EQ(ran_in, cwd.path().string());
}

TEST(FindOnPath, OnlyAbsoluteDirectoriesOfPathAreSearched) {
  FakeBin bin;
  bin.add("tool", "#!/bin/sh\n");
  const auto here = std::filesystem::current_path();
  // Standing inside the directory that holds the tool makes the negative cases count: a lookup
  // that honoured an empty or "." entry would find it here. It is also why "./tool" is found
  // although PATH lists nothing useful, since a name with a slash is taken relative to the working
  // directory.
  std::filesystem::current_path(bin.dir());
  struct Case {
    std::string path;
    std::string name;
    bool found;
  } cases[] = {
      // A leading ":" or "." would mean the daemon's working directory.
      {":/nonexistent", "tool", false},
      {".:/nonexistent", "tool", false},
      {"/nonexistent:" + bin.dir().string(), "tool", true},
      {"/nonexistent", (bin.dir() / "tool").string(), true},
      {"/nonexistent", "./tool", true},
      {bin.dir().string(), "./missing", false},
  };
  // Results are only gathered inside the loop and are judged once the working directory has been
  // put back.
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts again from the original PATH.
    ScopedPath path(c.path);
    got.emplace_back(c.path + " " + c.name, find_on_path(c.name).has_value());
  }
  // The working directory belongs to the whole process, so it has to be restored before bin goes
  // out of scope and before other tests run.
  std::filesystem::current_path(here);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, cases[i].found) << got[i].first;
}

// The cases fix the precedence. Pixi, named by pixi.toml or by a table in pyproject.toml, wins
// over uv; pyproject.toml wins over requirements.txt; CMakeLists.txt wins over a Makefile. A
// uv.lock adds --locked, requirements.txt alone needs a venv created before the install, and
// setup.py beside a Makefile does not make a Python project.
TEST(DeepProjectKinds, MarkersChooseTheBuildContextTools) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<IndexerTool> python;  // empty: no Python project
    std::optional<IndexerTool> cpp;
  };
  const IndexerTool cmake{"cmake", {"-S", ".", "-B", "build", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"}};
  const IndexerTool bear{"bear", {"--", "make"}};
  const std::vector<IndexerTool> pixi = {{"pixi", {"install"}}};
  const std::vector<Case> cases = {
      {{{"pyproject.toml", "[project]\n[tool.pixi]\n"}, {"requirements.txt", ""}}, pixi, std::nullopt},
      {{{"pixi.toml", ""}, {"pyproject.toml", "[project]\n"}}, pixi, std::nullopt},
      {{{"pyproject.toml", "[project]\n"}, {"requirements.txt", ""}}, {{"uv", {"sync"}}}, std::nullopt},
      {{{"pyproject.toml", ""}, {"uv.lock", ""}}, {{"uv", {"sync", "--locked"}}}, std::nullopt},
      {{{"requirements.txt", "x\n"}},
       {{"uv", {"venv"}}, {"uv", {"pip", "install", "-r", "requirements.txt"}}},
       std::nullopt},
      {{{"CMakeLists.txt", ""}, {"Makefile", ""}}, {}, cmake},
      {{{"makefile", ""}}, {}, bear},
      {{{"Makefile", ""}, {"setup.py", ""}}, {}, bear},
      {{{"README", ""}, {"pixi.toml/inner", ""}, {"CMakeLists.txt/inner", ""}}, {}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TempDir root;
    // A name like "pixi.toml/inner" makes pixi.toml a directory, and the last case expects such a
    // directory not to count as a marker.
    for (const auto& [name, text] : cases[i].files) root.write(name, text);
    const auto py = python_project_kind(root.path());
    EXPECT_EQ(py ? python_build_tools(*py, root.path()) : std::vector<IndexerTool>{}, cases[i].python) << "case " << i;
    const auto cpp = cpp_project_kind(root.path());
    EXPECT_EQ(cpp ? std::optional(cpp_build_tool(*cpp)) : std::nullopt, cases[i].cpp) << "case " << i;
  }
}

// A scope entry must equal a whole directory name, so "src" does not take "srcx", and a backslash
// separates names as well as a slash does. Entries whose "file" is missing or not a string, and
// elements that are not objects, are dropped. This differs from the structural tier's scope, which
// matches only from the root.
TEST(CompileDbScope, EntriesAreKeptByDirectoryNameAtAnyDepth) {
  auto db = *json::parse_sorted(R"([
    {"file": "/home/u/proj/src/a.cpp", "directory": "/home/u/proj"},
    {"file": "src/b.cpp"},
    {"file": "/home/u/proj/lib/a.cpp"},
    {"file": "/home/u/p/srcx/c.cpp"},
    {"file": "C:\\proj\\src\\d.cpp"},
    {"file": 7},
    {"directory": "/x"},
    "src/e.cpp",
    {"file": "relative/lib/f.cpp"}
  ])");
  struct Case {
    std::vector<std::string> scope;
    std::vector<std::string> kept;
  } cases[] = {
      {{"/src/"}, {"/home/u/proj/src/a.cpp", "src/b.cpp", "C:\\proj\\src\\d.cpp"}},
      {{"src"}, {"/home/u/proj/src/a.cpp", "src/b.cpp", "C:\\proj\\src\\d.cpp"}},
      {{"lib", "srcx"}, {"/home/u/proj/lib/a.cpp", "/home/u/p/srcx/c.cpp", "relative/lib/f.cpp"}},
      // Only slashes: every absolute file.
      {{"//"}, {"/home/u/proj/src/a.cpp", "/home/u/proj/lib/a.cpp", "/home/u/p/srcx/c.cpp"}},
      {{}, {}},
      {{"nowhere"}, {}},
  };
  // An entry made only of slashes keeps the files that start with a slash, so "src/b.cpp" and the
  // drive-letter path drop out. An empty scope list keeps nothing here.
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    // Reading "file" as a string without a check works because the filter lets no other kind of
    // entry through. The comparison also covers order: kept entries stay in database order.
    for (const auto& e : filter_compile_db_by_scope(db, c.scope)) kept.push_back(e.at("file").get<std::string>());
    EXPECT_EQ(kept, c.kept) << fmt::format("{}", fmt::join(c.scope, ","));
  }
}

// The scoped database is written beside its source under a second name. Failures carry a step
// saying what was being done, so a caller can tell a bad file from an absent one.
TEST(CompileDbScope, TheScopedFileIsCompactSortedAndFailuresAreNamed) {
  TempDir dir;
  const auto db = dir.write("build/compile_commands.json",
                            R"([{"output":"a.o","file":"/p/src/a.cpp","directory":"/p"},{"file":"/p/lib/b.cpp"}])");
  auto scoped = write_scoped_compile_db(db, {"src"}, 1 << 20);
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(*scoped, dir / "build/compile_commands.scoped.json");
  std::ifstream in(*scoped);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The input lists output, file, directory; the result has the keys in alphabetical order and no
  // white space, so equal content gives equal bytes.
  EXPECT_EQ(text, R"([{"directory":"/p","file":"/p/src/a.cpp","output":"a.o"}])");

  // A scope that matches nothing is still a success and leaves a valid empty array. It goes to the
  // same path as before, so the earlier content must be replaced, not added to.
  auto empty = write_scoped_compile_db(db, {"nowhere"}, 1 << 20);
  ASSERT_TRUE(empty);
  std::ifstream in2(*empty);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), "[]");

  struct Case {
    std::string text;
    std::string step;
  } cases[] = {
      {"[{\"file\":", "parsing compile DB"},
      {"{\"file\":\"src/a.cpp\"}", "compile DB is not a JSON array"},
  };
  for (const auto& c : cases) {
    const auto bad = dir.write("bad/compile_commands.json", c.text);
    auto got = write_scoped_compile_db(bad, {"src"}, 1 << 20);
    ASSERT_FALSE(got) << c.text;
    // The parse failure is checked by its first step, as the parser's own text may follow it. The
    // object case parses well and fails only on its type; that error may have no steps, and then
    // its message is compared.
    EXPECT_EQ(got.error().steps().empty() ? got.error().message() : got.error().steps().front(), c.step);
  }
  auto missing = write_scoped_compile_db(dir / "none.json", {"src"}, 1 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().steps().front(), "reading compile DB at " + fs::display(dir / "none.json"));
}

// The exact list of calls is compared, so an extra tool, a missing one or a changed order fails:
// environment first, indexer last, all of them in the project root.
TEST(DeepTier, PythonProjectsRunTheirEnvironmentToolsThenThePinnedIndexer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> before_indexer;  // build calls, without " @ root"
  } cases[] = {
      {{{"pyproject.toml", "[tool.pixi]\n"}, {"requirements.txt", ""}}, {"pixi install"}},
      {{{"pyproject.toml", "[project]\n"}, {"uv.lock", ""}}, {"uv sync --locked"}},
      {{{"requirements.txt", ""}}, {"uv venv", "uv pip install -r requirements.txt"}},
  };
  for (const auto& c : cases) {
    Fakes f;
    // Both tools are on PATH in every case, so the log shows which one the marker files chose and
    // not merely which one was available.
    for (const char* t : {"pixi", "uv"}) f.tool(t);
    f.python_indexer();
    TempDir root;
    for (const auto& [name, text] : c.files) root.write(name, text);
    ScopedPath path(f.bin.dir().string());
    auto run = index_deep_tier(root.path(), {}, quick_options());
    ASSERT_TRUE(run.graph) << (run.failures.empty() ? "" : run.failures[0].message);
    EXPECT_TRUE(run.failures.empty());
    std::vector<std::string> want;
    for (const auto& b : c.before_indexer) want.push_back(b + " @ " + root.path().string());
    want.push_back(npx_call(root.path()));
    EXPECT_EQ(f.calls(), want);
    ASSERT_EQ(run.graph->symbols.size(), 1u);
    EXPECT_EQ(run.graph->symbols[0].name, "fetch");
    EXPECT_EQ(run.graph->symbols[0].lang, "python");
    EXPECT_EQ(run.graph->symbols[0].line, 3u);
    ASSERT_EQ(run.graph->references.size(), 1u);
    EXPECT_EQ(run.graph->references[0].line, 8u);
  }
}

TEST(DeepTier, AConfiguredPythonIndexerReplacesNpx) {
  Fakes f;
  f.tool("uv");
  f.python_indexer("scip-python");
  TempDir root;
  root.write("pyproject.toml", "");
  // PATH lists nothing usable at first, so the configured indexer can only be reached through its
  // absolute path.
  ScopedPath path("/nonexistent");
  DeepOptions o = quick_options();
  o.scip_python_program = (f.bin.dir() / "scip-python").string();
  auto uv = f.bin.dir() / "uv";
  std::filesystem::rename(uv, f.work / "uv");  // no uv on PATH: the build step fails
  // The error names uv and not the indexer, which shows that the configured program satisfied the
  // indexer check and that the environment step came next.
  auto failed = run_python_deep_tier(root.path(), o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "required tool `uv` is not installed or not on PATH");
  std::filesystem::rename(f.work / "uv", uv);
  // This second override saves "/nonexistent" as its old value and is destroyed first; the outer
  // one then restores the PATH from before the test.
  ScopedPath with_uv(f.bin.dir().string());
  auto ok = run_python_deep_tier(root.path(), o);
  ASSERT_TRUE(ok) << ok.error().message();
  // There are two layers: the result says whether the run worked, and the optional inside it
  // whether there was a Python project to index.
  ASSERT_TRUE(*ok);
  // The last entry is the indexer, after the uv call. The command starts directly with the
  // program, without npx's --no and package arguments, and shows the bare name because the fake
  // strips its directory.
  EXPECT_EQ(f.calls().back(),
            "scip-python index --project-name tamrow --project-version 0 --output index.python.scip @ " + root.path().string());
}

// Every build tool is present but neither indexer is. The empty log proves that the indexer check
// precedes the build, so no environment is created for a language that cannot be indexed. Both
// languages are still reported, Python before C++.
TEST(DeepTier, AMissingIndexerStopsItsLanguageBeforeAnyBuildRuns) {
  Fakes f;
  for (const char* t : {"uv", "cmake", "bear"}) f.tool(t);
  TempDir root;
  root.write("pyproject.toml", "");
  root.write("CMakeLists.txt", "");
  ScopedPath path(f.bin.dir().string());
  auto run = index_deep_tier(root.path(), {}, quick_options());
  EXPECT_FALSE(run.graph);
  EXPECT_TRUE(f.calls().empty());
  ASSERT_EQ(run.failures.size(), 2u);
  EXPECT_EQ(run.failures[0].lang, "python");
  EXPECT_EQ(run.failures[0].message,
            "`npx` (for scip-python) is not installed; install Node.js to enable the Python deep tier");
  EXPECT_EQ(run.failures[1].lang, "cpp");
  EXPECT_EQ(run.failures[1].message,
            fmt::format("`scip-clang` is not installed; download it from {} to enable the C++ deep tier",
                        kScipClangReleases));
}

// The three cases fail at different points: the Python indexer, the C++ build and the C++ indexer.
// In each one the other language must still deliver its graph, with exactly one failure reported.
TEST(DeepTier, OneLanguageFailingKeepsTheOthersIndexAndNoOlderIndexIsRead) {
  // An index from an earlier run lies in the root each time.
  struct Case {
    std::string failing;   // the fake that exits 2
    std::string survivor;  // the language whose graph is returned
  } cases[] = {{"npx", "cpp"}, {"cmake", "python"}, {"scip-clang", "python"}};
  for (const auto& c : cases) {
    Fakes f;
    f.tool("uv");
    f.python_indexer();
    f.cmake_writing(R"([{"file":"src/a.cpp"}])");
    f.cpp_indexer();
    // Replaces one of the working fakes set up above, so it has to come after them. The new script
    // logs the call and exits without copying an index.
    f.tool(c.failing, "exit 2\n");
    TempDir root;
    root.write("pyproject.toml", "");
    root.write("CMakeLists.txt", "");
    // If the failing language's old file were read, the graph would hold two symbols instead of
    // one.
    std::filesystem::copy_file(f.work / "python.scip", root / "index.python.scip");
    std::filesystem::copy_file(f.work / "cpp.scip", root / "index.cpp.scip");
    ScopedPath path(f.bin.dir().string());
    auto run = index_deep_tier(root.path(), {}, quick_options());
    ASSERT_TRUE(run.graph) << c.failing;
    ASSERT_EQ(run.failures.size(), 1u) << c.failing;
    EXPECT_NE(run.failures[0].lang, c.survivor);
    EXPECT_NE(run.failures[0].message.find("failed with exit status: 2"), std::string::npos) << run.failures[0].message;
    ASSERT_EQ(run.graph->symbols.size(), 1u) << c.failing;
    // A failure is labelled "cpp", while the symbols carry "cxx", taken from the second word of
    // the SCIP symbol.
    EXPECT_EQ(run.graph->symbols[0].lang, c.survivor == "cpp" ? "cxx" : "python");
  }
}

// Success of the indexer process is not enough, its output must be new. The old file has to be
// gone before the indexer starts, otherwise this run would return the symbols of an earlier one.
TEST(DeepTier, AnIndexerThatSucceedsWithoutWritingLeavesNoStaleIndexToRead) {
  Fakes f;
  f.tool("uv");
  f.tool("npx");  // exits 0, writes nothing
  TempDir root;
  root.write("pyproject.toml", "");
  std::filesystem::copy_file(f.work / "python.scip", root / "index.python.scip");
  ScopedPath path(f.bin.dir().string());
  auto got = run_python_deep_tier(root.path(), quick_options());
  ASSERT_FALSE(got);
  // The failure surfaces at the reading step, which names the index path, since the tool itself
  // reported no error.
  EXPECT_EQ(got.error().steps().front(), "reading SCIP index at " + fs::display(root / "index.python.scip"));
}

TEST(DeepTier, AHangingIndexerIsKilledAtItsLimit) {
  Fakes f;
  // Even an empty array is a database the run can go on with, so it gets past the build step and
  // reaches the indexer.
  f.cmake_writing("[]");
  f.tool("scip-clang", "exec /bin/sleep 600\n");
  TempDir root;
  root.write("CMakeLists.txt", "");
  ScopedPath path(f.bin.dir().string());
  DeepOptions o = quick_options();
  // Only the indexer's limit is lowered; the build step keeps its full minute, so a slow start of
  // the fake cmake cannot cause the failure.
  o.indexer.time_limit = std::chrono::milliseconds(300);
  auto run = index_deep_tier(root.path(), {}, o);
  EXPECT_FALSE(run.graph);
  ASSERT_EQ(run.failures.size(), 1u);
  // Without a scope the indexer is given the database as cmake wrote it, by absolute path, and not
  // a scoped copy.
  EXPECT_EQ(run.failures[0].message,
            fmt::format("`scip-clang --compdb-path {} --index-output-path index.cpp.scip` failed with time limit of "
                        "300 ms passed",
                        (root / "build/compile_commands.json").string()));
}

// The Python project and its fakes are complete, so the absence of uv and npx from the log comes
// from the scope alone.
TEST(DeepTier, AScopeSkipsPythonAndHandsTheIndexerTheScopedDatabase) {
  Fakes f;
  f.tool("uv");
  f.python_indexer();
  f.cmake_writing(R"([{"file":"/p/src/a.cpp"},{"file":"/p/lib/b.cpp"}])");
  f.cpp_indexer();
  TempDir root;
  root.write("pyproject.toml", "");
  root.write("CMakeLists.txt", "");
  ScopedPath path(f.bin.dir().string());
  const auto scoped = (root / "build/compile_commands.scoped.json").string();
  struct Case {
    std::vector<std::string> scope;
    std::string db_seen;
  } cases[] = {{{"src"}, R"([{"file":"/p/src/a.cpp"}])"}, {{"tests"}, "[]"}};
  for (const auto& c : cases) {
    // The fakes append to one log, so the calls of the previous case must be cleared before the
    // lists are compared.
    std::filesystem::remove(f.log);
    auto run = index_deep_tier(root.path(), c.scope, quick_options());
    ASSERT_TRUE(run.graph) << (run.failures.empty() ? "" : run.failures[0].message);
    const std::vector<std::string> want = {
        "cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON @ " + root.path().string(),
        fmt::format("scip-clang --compdb-path {} --index-output-path index.cpp.scip @ {}", scoped, root.path().string())};
    EXPECT_EQ(f.calls(), want);
    // For "tests" no entry matches, yet the indexer still runs, on an empty array. cmake writes
    // the full database anew in each case, so the first scope does not narrow the second.
    EXPECT_EQ(f.seen_db(), c.db_seen);
  }
}

// Real build tools: cmake configures, and bear records make, a project of
// two source directories; the scope cuts the database they wrote.
TEST(DeepTierRealBuild, CMakeAndBearDatabasesAreScoped) {
  // A missing build tool fails this test outright, whereas the scip-python test further down skips
  // itself.
  for (const char* tool : {"cmake", "bear", "make", "c++"}) {
    ASSERT_TRUE(find_on_path(tool)) << tool << " is not installed (scripts/setup installs it)";
  }
  struct Case {
    std::string build_file;
    std::string text;
  } cases[] = {
      {"CMakeLists.txt",
       "cmake_minimum_required(VERSION 3.16)\nproject(fixture CXX)\nadd_executable(app src/a.cpp lib/b.cpp)\n"},
      {"makefile", "app: src/a.o lib/b.o\n\tc++ -o app src/a.o lib/b.o\n%.o: %.cpp\n\tc++ -c -o $@ $<\n"},
  };
  for (const auto& c : cases) {
    Fakes f;
    // scip-clang is the only fake here. Its directory comes first on PATH, so it is chosen even
    // where a real one is installed, while cmake, bear, make and c++ come from the rest.
    f.cpp_indexer();
    TempDir root;
    root.write(c.build_file, c.text);
    root.write("src/a.cpp", "int helper();\nint main() { return helper(); }\n");
    root.write("lib/b.cpp", "int helper() { return 0; }\n");
    const char* old = std::getenv("PATH");
    // The new value is joined into its own string before the constructor changes the environment,
    // so the pointer in old is still good when it is read.
    ScopedPath path(f.bin.dir().string() + ":" + (old ? old : "/usr/bin:/bin"));
    auto got = run_cpp_deep_tier(root.path(), {"src"}, quick_options());
    ASSERT_TRUE(got) << c.build_file << ": " << got.error().message();
    ASSERT_TRUE(*got);
    auto seen = json::parse_sorted(f.seen_db());
    ASSERT_TRUE(seen) << f.seen_db();
    ASSERT_TRUE(seen->is_array());
    // The project compiles two files, and the scope must leave only the one under src.
    ASSERT_EQ(seen->size(), 1u) << f.seen_db();
    const std::string file = (*seen)[0].at("file").get<std::string>();
    // Only the tail is compared, since what stands before it depends on the temporary directory
    // and on how the build tool writes paths.
    EXPECT_TRUE(file.ends_with("src/a.cpp")) << file;
  }
}

// The real scip-python, installed by scripts/setup.d/scip-python into a
// folder of its own, indexes a small package; the build tool is a stand-in.
std::optional<std::filesystem::path> installed_scip_python() {
  std::filesystem::path dir;
  // A relative value is ignored. An absolute one is final: if the program is not there, the cache
  // folders are not tried as well.
  if (const char* d = std::getenv("TAMROW_SCIP_PYTHON_DIR"); d != nullptr && *d == '/') {
    dir = d;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME counts as unset and falls through to HOME.
    if (cache != nullptr && *cache == '/') dir = std::filesystem::path(cache) / "tamrow/scip-python";
    else if (home != nullptr) dir = std::filesystem::path(home) / ".cache/tamrow/scip-python";
  }
  const auto program = dir / "node_modules/.bin/scip-python";
  // With no folder found, the joined path would be relative and could match something under the
  // working directory, so the empty case is tested before the file system is asked.
  if (dir.empty() || !std::filesystem::exists(program)) return std::nullopt;
  return program;
}

TEST(DeepTierRealScipPython, FindsTheDefinitionsAndReferencesOfAPackage) {
  const auto program = installed_scip_python();
  if (!program) GTEST_SKIP() << "scip-python is not installed; scripts/setup.d/scip-python installs it";
  Fakes f;
  // The fake uv does nothing but log, which is enough because the package has no requirements to
  // install.
  f.tool("uv");
  TempDir root;
  root.write("requirements.txt", "");
  root.write("mypkg/__init__.py", "");
  root.write("mypkg/core.py", "def fetch(url):\n    return url\n\n\ndef main():\n    return fetch(\"x\")\n");
  const char* old = std::getenv("PATH");
  // The original PATH stays behind the fakes because the real indexer is a Node program and needs
  // node to be found.
  ScopedPath path(f.bin.dir().string() + ":" + (old ? old : "/usr/bin:/bin"));
  DeepOptions o = quick_options();
  o.indexer.time_limit = std::chrono::minutes(5);
  o.scip_python_program = program->string();
  auto got = run_python_deep_tier(root.path(), o);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  // The "tamrow 0" in the symbol comes from the project name and version passed on the indexer's
  // command line, so changing those arguments changes every identifier, including this one.
  const std::string fetch_id = "scip-python python tamrow 0 `mypkg.core`/fetch().";
  std::vector<std::pair<std::string, std::uint64_t>> defs, refs;
  for (const auto& s : (*got)->symbols)
    if (s.file == "mypkg/core.py") defs.emplace_back(s.name, s.line);
  for (const auto& r : (*got)->references)
    if (r.target == fetch_id) refs.emplace_back(r.file, r.line);
  // A superset is enough because the indexer may also report other definitions, such as the
  // parameter url.
  EXPECT_THAT(defs, ::testing::IsSupersetOf({std::pair<std::string, std::uint64_t>{"fetch", 1},
                                             std::pair<std::string, std::uint64_t>{"main", 5}}));
  EXPECT_EQ(refs, (std::vector<std::pair<std::string, std::uint64_t>>{{"mypkg/core.py", 6}}));
}

}  // namespace
}  // namespace tamrow::code_index
