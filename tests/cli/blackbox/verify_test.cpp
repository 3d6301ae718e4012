// `tamrow verify` through the built program: the backend chosen by the
// extension, the report, the exit status and the rows it appends to the
// workspace graph. Real z3 and Python with SymPy; stand-ins for lean and lake.
#include "base/json_value.hpp"
#include "base/sqlite.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <regex>

namespace tamrow::testing {
namespace {

// No integer is both above 2 and below 1, so z3 answers `unsat`. That is what the `expect` line
// asks for, and the verdict is VERIFIED.
constexpr const char* kLemma =
    "; expect: unsat\n(declare-const x Int)\n(assert (> x 2))\n(assert (< x 1))\n(check-sat)\n";
// Here x = 3 satisfies the one assertion, so z3 answers `sat` against an expected `unsat`. z3
// itself runs normally; it is the mismatch that makes the verdict FAILED.
constexpr const char* kWrong = "; expect: unsat\n(declare-const x Int)\n(assert (> x 2))\n(check-sat)\n";
// A failed `assert` would raise and end Python with a non-zero status. The two printed lines let a
// test check that each line of output is indented in the report.
constexpr const char* kIdentity =
    "import sympy as sp\nx = sp.symbols('x')\nassert sp.expand((x + 1)**2) == x**2 + 2*x + 1\n"
    "print('identity holds')\nprint('second line')\n";

class VerifyCommand : public ::testing::Test {
 protected:
  Harness h;
  // Commands run with this directory as the current one, so relative paths in the tests start
  // here. It becomes a workspace only in tests that call `init`.
  TempDir project;
  FakeBin bin;

  // The directory goes in front of the PATH rather than replacing it: a script added to `bin` wins
  // over an installed program of the same name, and the real z3 and python3 are still found.
  void SetUp() override { h.prepend_path(bin.dir()); }

  // Puts the global `--format` before the subcommand. `env` applies to this one run, so a test can
  // vary the environment without affecting the next call.
  proc::RunResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                      const char* format = "human") {
    std::vector<std::string> full = {"--format", format, "verify"};
    full.insert(full.end(), args.begin(), args.end());
    return h.run({full, "", project.path(), std::move(env)});
  }

  void init() {
    auto r = h.run({{"init", "demo"}, "", project.path()});
    // In a helper, a failed ASSERT leaves just the helper. The calling test goes on, with the
    // failure recorded.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Reads the graph directly from the database file, opened read-only, so the check does not rely
  // on another command of the program. A database that cannot be opened or a statement that cannot
  // be prepared is recorded as a failure and gives no rows.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto db = sqlite::Db::open(project / ".tamrow/tamrow.db", sqlite::OpenMode::ReadOnly);
    EXPECT_TRUE(db);
    if (!db) return out;
    auto st = db->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (true) {
      auto step = st->step();
      if (!step || *step == sqlite::StepResult::Done) break;
      std::vector<std::string> row;
      // Every column comes back as text. Callers compare ids as strings and have to parse `attrs`
      // themselves.
      for (int i = 0; i < st->column_count(); ++i) row.push_back(st->column_text(i));
      out.push_back(std::move(row));
    }
    return out;
  }
};

// The lines of a z3 report up to the hash, the hash and version checked apart.
void expect_report(const proc::RunResult& r, const std::string& label, const std::string& verifier,
                   const std::string& path) {
  // The path goes into the pattern with its dots and square brackets escaped, so `lemma.smt2`
  // becomes `lemma\.smt2`. Doubled braces are fmt's escape: `{{64}}` leaves `{64}` for the regex.
  // The match must cover the whole output, and `[^]*` takes everything after the hash, line breaks
  // included.
  const std::regex shape(fmt::format(R"(\[tamrow\] verify {0} via {1}\n{2} \[{1}\] {0} \(\d+ms\)\n)"
                                     R"(  version:     .+\n  output_hash: [0-9a-f]{{64}}\n[^]*)",
                                     std::regex_replace(path, std::regex(R"([.\[\]])"), R"(\$&)"), verifier, label));
  EXPECT_TRUE(std::regex_match(r.out, shape)) << r.out;
}

TEST_F(VerifyCommand, ExtensionChoosesTheBackend) {
  // The extension is in capitals on purpose: `.SMT2` must select z3 just as `.smt2` does.
  project.write("proof.SMT2", kLemma);
  project.write("notes.txt", "");
  project.write("Makefile", "");
  auto upper = run({"proof.SMT2"});
  EXPECT_EQ(upper.exit_code, 0) << upper.err;
  EXPECT_TRUE(upper.out.starts_with("[tamrow] verify proof.SMT2 via z3\n")) << upper.out;

  // A name that starts with its only dot, like `.hidden`, has no extension, nor has `..`. Those
  // two paths are never created, so the refusal has to come from the name alone, before the file
  // is looked for.
  const struct {
    const char* path;
    const char* ext;
  } refused[] = {{"notes.txt", "txt"}, {"Makefile", ""}, {".hidden", ""}, {"dir/..", ""}};
  for (const auto& c : refused) {
    auto r = run({c.path});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    // Even the "[tamrow] verify" line is absent, because it names a backend and none was chosen.
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_NE(r.err.find(fmt::format("no verifier registered for extension '.{}'; supported: .lean .smt2 .py", c.ext)),
              std::string::npos)
        << r.err;
  }
}

TEST_F(VerifyCommand, VerifiedAndFailedRunsAreRecorded) {
  init();
  project.write("proofs/lemma.smt2", kLemma);
  project.write("proofs/wrong.smt2", kWrong);

  auto ok = run({"proofs/lemma.smt2"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  expect_report(ok, "VERIFIED", "z3", "proofs/lemma.smt2");
  EXPECT_NE(ok.out.find("  version:     Z3 version 4."), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("  --- stdout ---\n  unsat\n"), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("--- stderr ---"), std::string::npos) << ok.out;
  std::smatch attested;
  // The `$` requires the attestation to be the last line. The match refers to characters inside
  // `ok.out`, so the search runs on that named string and `ok` must outlive `attested`.
  ASSERT_TRUE(std::regex_search(ok.out, attested, std::regex("  attested:    ([0-9A-Z]{26})\n$"))) << ok.out;
  EXPECT_EQ(ok.err, "");

  auto theorem = rows("SELECT id, attrs, created_by FROM nodes WHERE kind = 'tamrow.theorem'");
  ASSERT_EQ(theorem.size(), 1u);
  auto tattrs = json::parse(theorem[0][1]);
  ASSERT_TRUE(tattrs);
  EXPECT_EQ((*tattrs)["theorem_id"], "proofs/lemma.smt2");
  EXPECT_EQ((*tattrs)["statement"], "verifier-asserted z3");
  EXPECT_EQ((*tattrs)["__tags"], json::ordered_json::parse(R"(["mvp2"])"));
  EXPECT_TRUE(rows(fmt::format("SELECT id FROM nodes WHERE id = '{}'", (*tattrs)["parent_section"].get<std::string>()))
                  .empty());  // names no node
  auto proof = rows("SELECT id, attrs, created_by FROM nodes WHERE kind = 'tamrow.proof'");
  ASSERT_EQ(proof.size(), 1u);
  auto pattrs = json::parse(proof[0][1]);
  // The records form a chain: the proof's `theorem` attribute holds the theorem's id, and the
  // attestation edge starts at the proof. The id printed as "attested" is that of the edge.
  EXPECT_EQ((*pattrs)["theorem"], theorem[0][0]);
  EXPECT_EQ((*pattrs)["verifier"], "z3");
  EXPECT_EQ(proof[0][2], theorem[0][2]);  // one agent for the run

  auto edge = rows("SELECT id, source, attrs FROM edges WHERE kind = 'tamrow.runtime_attestation'");
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0][0], attested[1].str());
  EXPECT_EQ(edge[0][1], proof[0][0]);
  auto eattrs = json::parse(edge[0][2]);
  ASSERT_TRUE(eattrs);
  EXPECT_EQ((*eattrs)["status"], "verified");
  EXPECT_EQ((*eattrs)["artefact"], "proofs/lemma.smt2");
  // No `--entry` was given, so the key is present with a null value. The Lean test covers the case
  // with a name.
  EXPECT_TRUE((*eattrs)["entry"].is_null());
  EXPECT_EQ((*eattrs)["verifier"], "z3");
  EXPECT_TRUE((*eattrs)["verifier_version"].get<std::string>().starts_with("Z3 version"));
  EXPECT_NE(ok.out.find((*eattrs)["output_hash"].get<std::string>()), std::string::npos);

  // A failed verdict is recorded too. Exit status 1 concerns the verdict, and the report still
  // carries an "attested" line.
  auto failed = run({"proofs/wrong.smt2"});
  EXPECT_EQ(failed.exit_code, 1);
  expect_report(failed, "FAILED", "z3", "proofs/wrong.smt2");
  EXPECT_NE(failed.out.find("  attested:    "), std::string::npos) << failed.out;
  EXPECT_NE(failed.err.find("verification failed"), std::string::npos) << failed.err;

  // A repeated run appends again: nothing is looked up or reused.
  ASSERT_EQ(run({"proofs/lemma.smt2"}).exit_code, 0);
  // Three runs so far, two of them on the same file, give three theorem nodes.
  EXPECT_EQ(rows("SELECT id FROM nodes WHERE kind = 'tamrow.theorem'").size(), 3u);
  EXPECT_EQ(rows("SELECT id FROM nodes WHERE kind = 'tamrow.proof'").size(), 3u);
  // Ordering by `rowid` returns the edges as they were inserted, so the list can be compared with
  // the order of the runs.
  auto statuses = rows(
      "SELECT json_extract(attrs, '$.status') FROM edges WHERE kind = 'tamrow.runtime_attestation' ORDER BY rowid");
  EXPECT_EQ(statuses, (std::vector<std::vector<std::string>>{{"verified"}, {"failed"}, {"verified"}}));

  // The JSON format prints the same text, without an envelope.
  auto as_json = run({"proofs/wrong.smt2"}, {}, "json");
  EXPECT_EQ(as_json.exit_code, 1);
  expect_report(as_json, "FAILED", "z3", "proofs/wrong.smt2");
}

TEST_F(VerifyCommand, SympyScriptsThroughTamrowPython) {
  // The script writes a line to stderr and then becomes the real interpreter with the same
  // arguments. Finding "wrapped" in the report proves that TAMROW_PYTHON was followed.
  const auto wrapper = bin.add("py-wrapper", "#!/bin/sh\necho wrapped >&2\nexec /usr/bin/python3 \"$@\"\n");
  project.write("checks/identity.py", kIdentity);
  // Both prints produce nothing but whitespace. The report must then leave out its stdout section,
  // not show an empty one.
  project.write("checks/blank.py", "print('   ')\nprint()\n");
  auto r = run({"checks/identity.py"}, {{"TAMROW_PYTHON", wrapper.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_report(r, "VERIFIED", "sympy", "checks/identity.py");
  // SymPy's version is pinned exactly, so a machine with another one fails here. Python's minor
  // and patch numbers are left open.
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(  version:     SymPy 1\.11\.1 on Python 3\.\d+\.\d+\n)"))) << r.out;
  EXPECT_NE(r.out.find("  --- stdout ---\n  identity holds\n  second line\n  --- stderr ---\n  wrapped\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("attested"), std::string::npos);  // no workspace: no record, no word about it
  EXPECT_EQ(r.err, "");

  auto blank = run({"checks/blank.py"});  // python3 from PATH
  EXPECT_EQ(blank.exit_code, 0) << blank.err;
  EXPECT_EQ(blank.out.find("--- stdout ---"), std::string::npos) << blank.out;

  // An empty TAMROW_PYTHON does not fall back to the python3 on PATH. The run fails when the
  // verifier is started, after the first line has been printed, which is why stdout holds that
  // line.
  auto empty = run({"checks/identity.py"}, {{"TAMROW_PYTHON", ""}});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.out, "[tamrow] verify checks/identity.py via sympy\n");
  EXPECT_NE(empty.err.find("verifier execution failed: io error: "), std::string::npos) << empty.err;
}

TEST_F(VerifyCommand, StylingFollowsTheEnvironment) {
  project.write("lemma.smt2", kLemma);
  // The harness captures the output, so it is not a terminal. CLICOLOR_FORCE has to bring out the
  // escape sequences all the same.
  auto forced = run({"lemma.smt2"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_TRUE(forced.out.find("\x1b[") != std::string::npos && forced.out.find("VERIFIED") != std::string::npos)
      << forced.out;
  auto plain = run({"lemma.smt2"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("\nVERIFIED [z3] lemma.smt2 ("), std::string::npos) << plain.out;
}

TEST_F(VerifyCommand, BackendFailuresAndDamagedWorkspaces) {
  auto missing = run({"gone.smt2"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "[tamrow] verify gone.smt2 via z3\n");
  // The file was named relative to the project, and the message gives its full path.
  EXPECT_NE(missing.err.find("verifier execution failed: artefact not found: " + (project / "gone.smt2").string()),
            std::string::npos)
      << missing.err;

  // A workspace that is there but cannot be opened is not silence.
  init();
  // Written after `init`, so it replaces a valid file and the database stays in place.
  // Verification still runs, and only the recording fails.
  project.write(".tamrow/workspace.json", "{ damaged");
  project.write("lemma.smt2", kLemma);
  auto damaged = run({"lemma.smt2"});
  EXPECT_EQ(damaged.exit_code, 0);  // the verdict decides
  EXPECT_EQ(damaged.out.find("attested"), std::string::npos) << damaged.out;
  EXPECT_TRUE(damaged.err.starts_with("  warning: failed to persist attestation: ")) << damaged.err;
  EXPECT_EQ(std::count(damaged.err.begin(), damaged.err.end(), '\n'), 1) << damaged.err;
}

TEST_F(VerifyCommand, LeanDeclarationWithStandIns) {
  // Prints the version line whatever it is asked.
  bin.add("lean", "#!/bin/sh\necho 'Lean (version 4.9.0)'\n");
  // Answers every call with one JSON line about `Proj.main_thm`: resolved, proved without `sorry`,
  // and resting on `propext` alone.
  bin.add("lake",
          "#!/bin/sh\n"
          "echo '{\"decl\":\"Proj.main_thm\",\"resolved\":true,\"type_pp\":\"2 + 2 = 4\","
          "\"axioms\":[\"propext\"],\"uses_sorry\":false,\"local_deps\":[]}'\n");
  init();
  project.write("lakefile.toml", "name = \"proj\"\n");
  // This source is never compiled, since both Lean programs are scripts here. The verdict comes
  // from the JSON line above.
  project.write("Proj/Basic.lean", "theorem main_thm : 2 + 2 = 4 := rfl\n");
  auto r = run({"Proj/Basic.lean", "--entry", "Proj.main_thm"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_report(r, "VERIFIED", "lean", "Proj/Basic.lean");
  EXPECT_NE(r.out.find("  version:     Lean (version 4.9.0)\n"), std::string::npos) << r.out;
  // The stdout section shows the declaration's type taken from `type_pp`, not the raw JSON that
  // `lake` printed.
  EXPECT_NE(r.out.find("  --- stdout ---\n  2 + 2 = 4\n"), std::string::npos) << r.out;
  auto entry = rows("SELECT json_extract(attrs, '$.entry') FROM edges WHERE kind = 'tamrow.runtime_attestation'");
  EXPECT_EQ(entry, (std::vector<std::vector<std::string>>{{"Proj.main_thm"}}));
}

}  // namespace
}  // namespace tamrow::testing
