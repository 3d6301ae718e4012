// `tamrow numerics` through the built program on a fixture manuscript whose
// .aux holds \numverify records as xelatex writes them: python through a
// stand-in `uv` and through the fallback interpreter, rust, julia and
// wolfram through stand-ins, pinned hashes, refusals and graph rows.
#include "base/json_value.hpp"
#include "base/sqlite.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace tamrow::testing {
namespace {

// In fmt, `{{` and `}}` print literal braces, so `{{{}}}` is one argument wrapped in braces:
// ("T1", "calc.py", "one") becomes `\tamrow@numverify{T1}{calc.py}{one}`. The closing newline lets
// the tests join records with `+`.
std::string numverify(const std::string& id, const std::string& script, const std::string& prose) {
  return fmt::format("\\tamrow@numverify{{{}}}{{{}}}{{{}}}\n", id, script, prose);
}

class NumericsCommand : public ::testing::Test {
 protected:
  Harness h;
  TempDir project;
  TempDir logs;
  FakeBin bin;

  void SetUp() override { h.prepend_path(bin.dir()); }

  // A stand-in that logs its working directory and arguments, prints a
  // fixed result and answers --version.
  void add_recorder(const std::string& name, const std::string& result) {
    // The --version branch exits before the echo into the log, so version probes leave no trace
    // and the log holds only real runs. With ("cargo", "7") a run logs `cargo|<cwd>|<args>` and
    // prints 7.
    bin.add(name, fmt::format("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '{0} 1.0'; exit 0; fi\n"
                              "echo \"{0}|$PWD|$*\" >> '{1}'\necho '{2}'\n",
                              name, (logs / "log").string(), result));
  }
  // `uv run --script P` runs P with the real interpreter.
  void add_uv() {
    // The call is logged before its shape is checked, so a wrong call still shows in the log and
    // then ends with status 9. `exec` hands the process over to Python, so the script's exit
    // status and output are the ones the command sees.
    bin.add("uv", fmt::format("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'uv 0.4.0'; exit 0; fi\n"
                              "echo \"uv|$PWD|$*\" >> '{}'\n"
                              "[ \"$1\" = run ] && [ \"$2\" = --script ] || exit 9\nexec /usr/bin/python3 \"$3\"\n",
                              (logs / "log").string()));
  }
  std::string log() const { return std::filesystem::exists(logs / "log") ? logs.read("log") : ""; }

  proc::RunResult run(std::vector<std::pair<std::string, std::string>> env = {}, const char* format = "human") {
    return h.run({{"--format", format, "numerics"}, "", project.path(), std::move(env)});
  }
  void init() {
    auto r = h.run({{"init", "demo"}, "", project.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A database that cannot be opened or queried counts as 0, the same as no rows. The tests expect
  // 4 or 12, so such a failure still shows up.
  std::size_t count(const std::string& table, const std::string& kind) {
    auto db = sqlite::Db::open(project / ".tamrow/tamrow.db", sqlite::OpenMode::ReadOnly);
    if (!db) return 0;
    auto st = db->prepare(fmt::format("SELECT count(*) FROM {} WHERE kind = '{}'", table, kind));
    if (!st || !st->step()) return 0;
    return static_cast<std::size_t>(st->column_int64(0));
  }
  std::vector<std::string> attrs(const std::string& table, const std::string& kind) {
    std::vector<std::string> out;
    auto db = sqlite::Db::open(project / ".tamrow/tamrow.db", sqlite::OpenMode::ReadOnly);
    if (!db) return out;
    auto st = db->prepare(fmt::format("SELECT attrs FROM {} WHERE kind = '{}' ORDER BY rowid", table, kind));
    // `st` does not change in the loop; testing it only keeps a failed prepare out. The way out is
    // the break, on Done or on a step error, and the rows read so far are returned.
    while (st) {
      auto step = st->step();
      if (!step || *step == sqlite::StepResult::Done) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }
};

// Finds the three consecutive lines for `id` (status, prose, hash) and returns the 64 hex digits,
// or "" if there is no such block. `id` goes into the pattern unescaped, so it must hold no regex
// metacharacters; "thm:area" has none.
std::string hash_of(const std::string& out, const std::string& id) {
  std::smatch m;
  const std::regex line("\\[" + id + "\\] [^\n]*\n  prose: [^\n]*\n  output_hash: ([0-9a-f]{64})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

TEST_F(NumericsCommand, NoRecordsNoRunnerAndOutsideScripts) {
  project.write("latex/main.tex", "\\numverify{T1}{calc.py}{not compiled yet}\n");
  auto none = run();
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "[tamrow] no \\numverify aux records found; run xelatex first or add \\numverify in your tex.\n");

  add_uv();
  project.write("calc.py", "print(1)\n");
  // T1 could run. T2 has an extension no runner lists, and T3 shows that extensions are matched by
  // case, since .PY is not .py.
  project.write("latex/main.aux", numverify("T1", "calc.py", "one") + numverify("T2", "notes.txt", "two") +
                                      numverify("T3", "check.PY", "three"));
  auto unclaimed = run();
  EXPECT_EQ(unclaimed.exit_code, 1);
  EXPECT_EQ(unclaimed.out,
            "[tamrow] runners: python (.py), rust (a directory or Cargo.toml path), julia (.jl), wolfram (.wl or .wls)\n");
  EXPECT_TRUE(unclaimed.err.starts_with("  no runner for [T2] notes.txt\n  no runner for [T3] check.PY\n"))
      << unclaimed.err;
  EXPECT_NE(unclaimed.err.find("2 of 3 numverify entries name a script no runner claims; registered: python (.py), "
                               "rust (a directory or Cargo.toml path), julia (.jl), wolfram (.wl or .wls). Nothing "
                               "was run and no results were recorded."),
            std::string::npos)
      << unclaimed.err;
  EXPECT_EQ(log(), "");

  TempDir elsewhere;
  elsewhere.write("evil.py", "print('ran')\n");
  // T2 leaves the root through `..` and T3 through an absolute path. The test creates the file for
  // T3 but none for T2, and both are refused alike, so the refusal rests on where the path points
  // and not on the file being there.
  project.write("latex/main.aux", numverify("T1", "calc.py", "one") + numverify("T2", "../x/evil.py", "two") +
                                      numverify("T3", (elsewhere / "evil.py").string(), "three"));
  auto outside = run();
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("  script outside the project for [T2] ../x/evil.py\n"), std::string::npos) << outside.err;
  EXPECT_NE(outside.err.find("2 of 3 numverify entries name a script outside the project root"), std::string::npos)
      << outside.err;
  EXPECT_EQ(outside.out.find("running"), std::string::npos) << outside.out;
  EXPECT_EQ(log(), "");  // nothing ran
}

// A project that cannot be read is an error with the step that failed,
// never "no records found" with success.
TEST_F(NumericsCommand, UnreadableProjectIsAnError) {
  struct Case {
    const char* name;
    std::function<void()> make;
    int status;
    std::string says;
  };
  // Without a LaTeX root the directory is not found (exit 20), named once.
  const std::string no_root = "Error: no LaTeX root found: " + (project / "latex").string() + " is not a directory; ";
  // The callbacks run inside the loop, not while the table is built. The first is empty because
  // the loop's clean-up already leaves no latex directory. In the third, \xff and \xfe are bytes
  // that cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"no LaTeX root", [] {}, 20, no_root},
      {"root is a file", [this] { project.write("latex", "not a directory"); }, 20, no_root},
      {"aux not UTF-8",
       [this] { project.write("latex/main.aux", "\\relax\n\xff\xfe" + numverify("T1", "calc.py", "x")); }, 1,
       "Error: scanning latex project: "},
  };
  for (const auto& c : cases) {
    // Needed between cases: the second leaves a plain file at the place where the third needs a
    // directory. remove_all clears either kind.
    std::filesystem::remove_all(project / "latex");
    c.make();
    auto r = run();
    EXPECT_EQ(r.exit_code, c.status) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("main.aux: not valid UTF-8"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("no \\numverify aux records"), std::string::npos) << c.name << ": " << r.out;
  }
  // Root can list a directory whatever its permission bits say, so this part would fail under root
  // and is left out there.
  if (::geteuid() != 0) {
    // A directory below the root that cannot be listed.
    std::filesystem::remove_all(project / "latex");
    project.write("latex/hidden/main.aux", numverify("T1", "calc.py", "x"));
    std::filesystem::permissions(project / "latex/hidden", std::filesystem::perms::none);
    auto r = run();
    // Given back before the checks, so that the directory can be listed and deleted again whatever
    // they find.
    std::filesystem::permissions(project / "latex/hidden", std::filesystem::perms::owner_all);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.err.find("scanning latex project: list "), std::string::npos) << r.err;
  }
}

// One project goes through successive runs: without a pin, with the right pin, with changed
// output, then with two pins that must not match. The later stages reuse the hash printed by the
// first.
TEST_F(NumericsCommand, EveryRunnerRecordedThenPinned) {
  add_uv();
  add_recorder("cargo", "7");
  add_recorder("julia", "3.14");
  add_recorder("wolframscript", "2");
  init();
  project.write("scripts/area.py", "print('  42  ')\n");
  project.write("crates/sum/Cargo.toml", "");
  project.write("scripts/pi.jl", "");
  project.write("scripts/calc.wl", "");
  // The order of these records fixes the order of the log lines and of the rows checked below.
  // "crates/sum" names a directory; the runner adds /Cargo.toml itself, as the logged manifest
  // path shows.
  project.write("latex/main.aux", numverify("thm:area", "scripts/area.py", "The area is 42") +
                                      numverify("thm:sum", "crates/sum", "The sum is 7") +
                                      numverify("thm:pi", "scripts/pi.jl", "Pi is about 3.14") +
                                      numverify("thm:two", "scripts/calc.wl", "Two"));
  auto first = run();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("[tamrow] running 4 numverify entries\n"), std::string::npos) << first.out;
  EXPECT_TRUE(std::regex_search(first.out, std::regex(R"(VERIFIED \[thm:area\] scripts/area\.py \(\d+ms\) )"
                                                      R"(\(no \.assert; output_hash recorded\)\n  prose:       The area is 42\n)")))
      << first.out;
  const std::string r = project.path().string();
  EXPECT_EQ(log(), fmt::format("uv|{0}|run --script {0}/scripts/area.py\n"
                               "cargo|{0}|run --quiet --manifest-path {0}/crates/sum/Cargo.toml --\n"
                               "julia|{0}|--project={0} {0}/scripts/pi.jl\n"
                               "wolframscript|{0}|-file {0}/scripts/calc.wl\n",
                               r));

  EXPECT_EQ(count("nodes", "tamrow.theorem"), 4u);
  EXPECT_EQ(count("nodes", "tamrow.numerical_script"), 4u);
  const auto edges = attrs("edges", "tamrow.runtime_attestation");
  ASSERT_EQ(edges.size(), 4u);
  auto e = json::parse(edges[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["verifier"], "numerics");
  EXPECT_EQ((*e)["verifier_version"], "numerics (uv 0.4.0; cargo 1.0; julia 1.0; wolframscript 1.0)");
  EXPECT_EQ((*e)["artefact"], "scripts/area.py");
  EXPECT_EQ((*e)["entry"], "python");
  EXPECT_EQ((*e)["status"], "verified");
  const std::string area_hash = hash_of(first.out, "thm:area");
  EXPECT_EQ((*e)["output_hash"], area_hash);
  auto theorem = json::parse(attrs("nodes", "tamrow.theorem")[0]);
  EXPECT_EQ((*theorem)["theorem_id"], "thm:area");
  EXPECT_EQ((*theorem)["statement"], "The area is 42");
  EXPECT_EQ((*theorem)["__tags"], json::ordered_json::parse(R"(["mvp3","numverify"])"));
  auto script = json::parse(attrs("nodes", "tamrow.numerical_script")[1]);
  EXPECT_EQ((*script)["numverify_id"], "thm:sum");
  EXPECT_EQ((*script)["path"], "crates/sum");
  EXPECT_EQ((*script)["runner"], "rust");

  // The printed hash, pinned with blank lines around it, keeps the check
  // verified; a changed output then fails it.
  project.write("scripts/area.py.assert", "\n" + area_hash + "\n\n");
  auto pinned = run();
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_TRUE(std::regex_search(pinned.out, std::regex(R"(VERIFIED \[thm:area\] scripts/area\.py \(\d+ms\) \n)")))
      << pinned.out;
  project.write("scripts/area.py", "print(43)\n");
  auto changed = run({}, "json");  // the same text in every format
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_TRUE(std::regex_search(changed.out, std::regex(R"(FAILED \[thm:area\] scripts/area\.py \(\d+ms\) \n)")))
      << changed.out;
  EXPECT_NE(changed.err.find("1 numerics run(s) failed"), std::string::npos) << changed.err;
  // Three runs of four records make 12. The run with the failed check is recorded in full too.
  EXPECT_EQ(count("nodes", "tamrow.theorem"), 12u);  // every run appends
  EXPECT_EQ(count("edges", "tamrow.runtime_attestation"), 12u);

  // Neither pin may pass: an empty file does not count as having no pin, and the right hash in
  // upper case does not match the lower-case one. The lambda is called on the spot to build the
  // second value.
  for (const std::string pin : {std::string(), [&] {
         std::string up = area_hash;
         std::transform(up.begin(), up.end(), up.begin(), ::toupper);
         return up;
       }()}) {
    project.write("scripts/area.py", "print('  42  ')\n");
    project.write("scripts/area.py.assert", pin);
    EXPECT_EQ(run().exit_code, 1) << "pin '" << pin << "'";
  }
}

TEST_F(NumericsCommand, FailuresFallbackAndStops) {
  // No uv: python3 from PATH, or TAMROW_PYTHON.
  const auto wrapper = bin.add("py-wrapper", fmt::format("#!/bin/sh\necho wrapper >> '{}'\nexec /usr/bin/python3 \"$@\"\n",
                                                         (logs / "log").string()));
  init();
  project.write("noisy.py",
                "import sys\nfor i in range(30):\n    print(f'line {i}', file=sys.stderr)\nprint(42)\nsys.exit(1)\n");
  project.write("blank.py", "import sys\nprint('   \\n', file=sys.stderr)\nsys.exit(2)\n");
  project.write("hang.py", "while True:\n    pass\n");
  project.write("ok.py", "print('fine')\n");
  // F repeats ok.py, which passes as D, so its absence from the output can only come from the stop
  // at E.
  project.write("latex/main.aux", numverify("A", "noisy.py", "a") + numverify("B", "blank.py", "b") +
                                      numverify("C", "hang.py", "c") + numverify("D", "ok.py", "d") +
                                      numverify("E", "missing.py", "e") + numverify("F", "ok.py", "f"));
  auto r = run({{"TAMROW_PYTHON", wrapper.string()}, {"TAMROW_VERIFY_TIMEOUT_SECS", "3"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("  --- stderr ---\n  line 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  line 19\n"), std::string::npos);
  EXPECT_EQ(r.out.find("  line 20\n"), std::string::npos);  // twenty lines at most
  // B's report is the text between its label and C's. Cutting it out keeps A's standard error
  // block out of the search. Both positions are asserted first because substr throws when given
  // npos.
  const auto b = r.out.find("[B] blank.py");
  const auto c = r.out.find("[C] hang.py");
  ASSERT_TRUE(b != std::string::npos && c != std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(b, c - b).find("--- stderr ---"), std::string::npos) << "blank standard error shows no block";
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(FAILED \[C\] hang\.py \(\d+ms\) \(timed out after 3 s\)\n)")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(VERIFIED \[D\] ok\.py)"))) << r.out;  // the next check ran
  EXPECT_EQ(r.out.find("[F]"), std::string::npos);  // the missing script stopped the command
  EXPECT_NE(r.err.find("running missing.py: artefact not found: " + (project / "missing.py").string()), std::string::npos)
      << r.err;
  const std::string wrapped = log();
  // A to D each add a line. The wrapper logs every start, so a --version probe through it would
  // make this five.
  EXPECT_EQ(std::count(wrapped.begin(), wrapped.end(), '\n'), 4) << wrapped;  // four checks through the wrapper
  EXPECT_EQ(count("edges", "tamrow.runtime_attestation"), 4u);          // the checks before the stop are kept
  auto e = json::parse(attrs("edges", "tamrow.runtime_attestation")[0]);
  // No uv, julia or wolframscript on this PATH (a system cargo may be there).
  EXPECT_TRUE(std::regex_match((*e)["verifier_version"].get<std::string>(),
                               std::regex(R"(numerics \(uv missing; [^;]+; julia missing; wolframscript missing\))")))
      << (*e)["verifier_version"];
  EXPECT_EQ((*e)["status"], "failed");

  // A uv that is there but cannot be run is an error, not a fallback.
  const auto uv = bin.add("uv", "#!/bin/sh\necho never\n");
  // With read bits only, the file is found on PATH but cannot be executed, not even by root, so
  // this part needs no check of the user id.
  std::filesystem::permissions(uv, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  project.write("latex/main.aux", numverify("D", "ok.py", "d"));
  auto denied = run();
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_NE(denied.err.find("running ok.py: io error: "), std::string::npos) << denied.err;
}

TEST_F(NumericsCommand, DamagedWorkspaceIsToldOnce) {
  add_uv();
  init();
  project.write(".tamrow/workspace.json", "not json");
  project.write("a.py", "print(1)\n");
  project.write("latex/main.aux", numverify("A", "a.py", "a") + numverify("B", "a.py", "b"));
  auto r = run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Two records share one script, so a warning given per record would appear twice. The damaged
  // file costs one line on standard error, and the checks still run to exit code 0.
  EXPECT_TRUE(r.err.starts_with("  warning: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
}  // namespace tamrow::testing
