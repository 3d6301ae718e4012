// `tamrow formalize` through the built program in a fixture project with a
// fake `lake`: finding the Lean project, the status table and the CI gate,
// sign-off (piped, with --yes, and through a pseudo-terminal) and receipts.
#include "compose/formal/fake_lake.hpp"
#include "compose/formal/lock.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace tamrow::testing {
namespace {

namespace formal = compose::formal;

// Builds a small LaTeX and Lean workspace for each test, runs the built program in it, and
// compares exit codes, both output streams and the lock file with fixed expectations. The fixture
// writes a manuscript and the facts for the fake lake; a test that needs other bindings overwrites
// the manuscript before its first run. Sign-offs enter the lock through approve and are read back
// with lock(), so bindings must be approved before a check can find them live. Most runs go
// through pipes, and only the prompt tests use a pseudo-terminal. The type text here spans three
// lines, which matters where its hash is compared.
const std::string kTypeA = "\xE2\x88\x80 (n : Nat),\n  n + 0 =\n  n";

// The groups come out as id, statement, an empty third one and target, so p with "Later." and
// "pending" gives \tamrowthm{p}{Later.}{}{pending} and a newline. The text goes in unescaped,
// which lets a test put control bytes into an id.
std::string thm(const std::string& id, const std::string& statement, const std::string& target) {
  return "\\tamrowthm{" + id + "}{" + statement + "}{}{" + target + "}\n";
}

// The hex digest that the independent b3sum program gives for `input`.
std::string b3sum(const std::string& input) {
  // A separate program does the hashing, so a mistake in tamrow's own hash cannot also hide in the
  // expected value. If b3sum cannot run, the failure is recorded and an empty string comes back,
  // and the test goes on.
  proc::RunOptions opts;
  opts.argv = {"b3sum", "--no-names"};
  opts.stdin_mode = proc::Input::Bytes;
  opts.stdin_data = input;
  opts.timeout = std::chrono::seconds(60);
  auto r = proc::run(opts);
  if (!r || !r->success()) {
    ADD_FAILURE() << "b3sum did not run";
    return {};
  }
  return r->out.substr(0, r->out.find_first_of(" \n"));
}

// GoogleTest makes a new fixture object for each test, so no sign-off carries over from one to the
// next. SetUp writes no lock, which is why a test can take a missing lock to mean that nothing was
// recorded.
class Formalize : public ::testing::Test {
 protected:
  Harness h;
  TempDir ws;
  FakeBin bin;

  void SetUp() override {
    bin.add("lake", kFakeLakeScript);
    // The fake's folder goes to the front of PATH so that its lake is found before a real one.
    h.prepend_path(bin.dir());
    h.set_env("FAKE_LAKE_FACTS", (ws / "facts").string());
    h.set_env("FAKE_LAKE_LOG", (ws / "lake.log").string());
    h.set_env("FAKE_LAKE_MODULE", "Foo");
    ws.write("lean/lakefile.toml", "name = \"Foo\"\nversion = \"0.1\"\n");
    // a: live once signed; b (used by a): sound; c: a project axiom; p: pending.
    ws.write("latex/main.tex", thm("b", "Zero is neutral.", "lean:Foo.b") +
                                   thm("a", "For every  n,\n\tn + 0 = n.", "lean:Foo.a") +
                                   thm("c", "Choice.", "lean:Foo.c") + thm("p", "Later.", "pending") +
                                   "\\tamrowuses{a}{b}\n");
    // These facts give Foo.a a use of Foo.b, which agrees with the \tamrowuses{a}{b} line above.
    // Without that agreement check would warn of a claimed-but-unused edge.
    auto a = sound_facts("Foo.a", kTypeA, {"Foo.b"});
    a.legend = {"Foo.b \xE2\x87\x92 zero\x01 is \x1b[2Kneutral"};
    add_fake_facts(ws / "facts", a);
    add_fake_facts(ws / "facts", sound_facts("Foo.b", "\xE2\x88\x80 n, n + 0 = n"));
    auto c = sound_facts("Foo.c", "C");
    // This replaces the axiom list that sound_facts gives. The project axiom makes c Broken in the
    // status table, while a and b are only Stale for want of a sign-off.
    c.axioms = {"Foo.myAxiom"};
    add_fake_facts(ws / "facts", c);
  }

  proc::RunResult run(std::vector<std::string> args, const std::string& stdin_data = "") {
    // The global option must stand before the subcommand. It fixes the format, so the result does
    // not hang on standard output being a pipe.
    std::vector<std::string> full = {"--format", "human", "formalize"};
    full.insert(full.end(), args.begin(), args.end());
    return h.run({full, stdin_data, ws.path(), {}});
  }

  // A failed load is recorded and an empty lock returned, so a later lookup by id finds no entry.
  formal::Lock lock() const {
    auto l = formal::load_formalization_lock(formal::formalization_lock_path(ws.path()));
    EXPECT_TRUE(l);
    return l ? *l : formal::Lock{};
  }
  bool lock_exists() const { return std::filesystem::exists(formal::formalization_lock_path(ws.path())); }
};

TEST_F(Formalize, LeanProjectErrors) {
  // The expected messages hold the resolved path, so a temporary folder reached through a symbolic
  // link still matches.
  const std::string ws_path = std::filesystem::canonical(ws.path()).string();
  struct Case {
    const char* name;
    std::string lakefile;  // empty: none
    std::string message;
  } cases[] = {
      {"no lakefile", "",
       "no lakefile.toml under " + ws_path + "/lean (the default <workspace>/lean); pass --lean-root <PATH>"},
      {"name is an array", "name = [\"Foo\"]\n", "lakefile.toml has no top-level `name`"},
      {"no name", "version = \"1\"\n", "lakefile.toml has no top-level `name`"},
      {"bad TOML", "name = \n", "TOML parse error"},
      {"not UTF-8", "name = \"\xFF\"\n", "reading " + ws_path + "/lean/lakefile.toml: "},
  };
  for (const auto& c : cases) {
    // Each case starts without a lakefile, so the empty one really has none and no text is left
    // from the case before. Removing a file that is already gone is not an error here.
    std::filesystem::remove(ws / "lean/lakefile.toml");
    if (!c.lakefile.empty()) ws.write("lean/lakefile.toml", c.lakefile);
    auto r = run({"status"});
    EXPECT_NE(r.exit_code, 0) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(ws / "lake.log")) << "lake is never run without a project";
}

TEST_F(Formalize, LeanRootPrecedence) {
  // Moving the project away from lean/ takes the default out of play, so the first run can succeed
  // only through lean_root in .tamrow.toml.
  std::filesystem::rename(ws / "lean", ws / "proj");
  ws.write("other/lakefile.toml", "name = \"Foo\"\n");
  ws.write(".tamrow.toml", "[formalize]\nlean_root = \"proj\"\n");
  h.set_env("FAKE_LAKE_ROOT", (ws / "proj").string());
  auto from_meta = run({"status"});
  EXPECT_EQ(from_meta.exit_code, 0) << from_meta.err;
  // The settings file still names proj, so success with the root set to other shows that the flag
  // wins over it.
  h.set_env("FAKE_LAKE_ROOT", (ws / "other").string());
  auto from_flag = run({"status", "--lean-root", "other"});
  EXPECT_EQ(from_flag.exit_code, 0) << from_flag.err;
  auto absolute = run({"status", "--lean-root", (ws / "other").string()});
  EXPECT_EQ(absolute.exit_code, 0) << absolute.err;
  // With the lakefile gone the same flag must fail, and the message names --lean-root as the
  // source of the folder instead of the default.
  std::filesystem::remove(ws / "other/lakefile.toml");
  auto missing = run({"status", "--lean-root", "other"});
  EXPECT_NE(missing.err.find("(--lean-root)"), std::string::npos) << missing.err;
}

TEST_F(Formalize, StatusPrintsAndCheckFailsOnNonLive) {
  // Both formats must give the same plain table and exit code 0, though no binding is live. The
  // totals follow from the rows: a and b make stale 2, c makes broken 1 and p makes pending 1.
  for (const char* format : {"human", "json"}) {
    auto status = h.run({{"--format", format, "formalize", "status"}, "", ws.path(), {}});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out,
              "  a: Stale  [gloss-only]\n"
              "  b: Stale  [gloss-only]\n"
              "  c: Broken  [gloss-only]\n"
              "  p: Pending\n"
              "  coverage: live 0 pending 1 stale 2 broken 1 | fully-formalized 0\n")
        << format;
  }
  // The same table comes from check, but here any binding that is not live fails the run, a
  // pending one included.
  auto check = run({"check"});
  EXPECT_NE(check.exit_code, 0);
  EXPECT_NE(check.out.find("  coverage: live 0 pending 1 stale 2 broken 1"), std::string::npos);
  EXPECT_NE(check.err.find("formal CI failed: non-live bindings: [\"a\", \"b\", \"c\", \"p\"]"), std::string::npos)
      << check.err;
}

TEST_F(Formalize, IdsWithControlCharactersAreShownEscaped) {
  // An id that would retitle the terminal, and a use that would move the
  // cursor up a line and wipe it.
  ws.write("latex/main.tex", thm("e\x1b]0;t\x07", "s", "lean:Foo.b") + thm("u\x1b[1A\x1b[2K", "t", "pending") +
                                 "\\tamrowuses{e\x1b]0;t\x07}{u\x1b[1A\x1b[2K}\n");
  auto check = run({"check"});
  EXPECT_NE(check.exit_code, 0);
  EXPECT_EQ(check.out,
            "  e\\u{1b}]0;t\\u{7}: Stale  [gloss-only]\n"
            "  u\\u{1b}[1A\\u{1b}[2K: Pending\n"
            "  coverage: live 0 pending 1 stale 1 broken 0 | fully-formalized 0\n");
  // The warning appears because e declares a use of u while the facts for Foo.b list no uses. It
  // puts both ids on standard error, a second path on which they must be escaped.
  EXPECT_NE(check.err.find("  warn claimed-but-unused: e\\u{1b}]0;t\\u{7} -> u\\u{1b}[1A\\u{1b}[2K\n"),
            std::string::npos)
      << check.err;
  EXPECT_NE(check.err.find("non-live bindings: [\"e\\u{1b}]0;t\\u{7}\", \"u\\u{1b}[1A\\u{1b}[2K\"]"),
            std::string::npos)
      << check.err;
  // Searching for the single escape byte covers the whole of both streams, beyond the lines
  // compared above.
  EXPECT_EQ(check.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(check.out.find('\x1b'), std::string::npos);
}

TEST_F(Formalize, ApprovedSoundBindingsPassTheGate) {
  // Only the sound part of the manuscript: a uses b.
  ws.write("latex/main.tex", thm("b", "Zero is neutral.", "lean:Foo.b") +
                                 thm("a", "For every  n,\n\tn + 0 = n.", "lean:Foo.a") + "\\tamrowuses{a}{b}\n");
  // The order matters: a is signed while b, which it uses, is not, so approving does not wait for
  // the dependencies.
  for (const char* id : {"a", "b"}) {
    auto ok = run({"approve", id, "--by", "A. Author", "--yes"});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_NE(ok.out.find(std::string("\nrecorded sign-off for ") + id + " (gloss-only) by 'A. Author'\n"),
              std::string::npos)
        << ok.out;
  }
  const auto entry = lock().bindings.at("a");
  EXPECT_EQ(entry.approved_by, "A. Author");
  EXPECT_EQ(entry.lean_decl, "Foo.a");
  // The two hashes treat white space differently. The Lean type is hashed byte for byte, line
  // breaks included, while in the LaTeX statement each run of blanks becomes one space: "For every
  // n,\n\tn + 0 = n." is hashed as "For every n, n + 0 = n.".
  EXPECT_EQ(entry.lean_type_hash, "blake3:" + b3sum(kTypeA));
  EXPECT_EQ(entry.latex_statement_hash, "blake3:" + b3sum("For every n, n + 0 = n."));
  EXPECT_EQ(entry.axioms, std::vector<std::string>{"propext"});
  EXPECT_EQ(entry.trust_level, "gloss-only");
  EXPECT_EQ(entry.glosser_version, "1");
  EXPECT_FALSE(entry.spec_name.has_value());

  auto check = run({"check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("fully-formalized 2"), std::string::npos) << check.out;

  auto receipt = run({"receipt", "a"});
  EXPECT_EQ(receipt.exit_code, 0) << receipt.err;
  // The receipt shows the first 8 hex digits of each digest, without the blake3: prefix that the
  // lock stores.
  EXPECT_NE(receipt.out.find("│ Hashes:  latex " + b3sum("For every n, n + 0 = n.").substr(0, 8) + "  type " +
                             b3sum(kTypeA).substr(0, 8) + "  glosser v1\n"),
            std::string::npos)
      << receipt.out;
  EXPECT_NE(receipt.out.find("│ Legend:  (author-controlled domain paraphrase)\n"
                             "│            Foo.b ⇒ zero\\u{1} is \\u{1b}[2Kneutral\n"),
            std::string::npos)
      << receipt.out;
  EXPECT_NE(receipt.out.find("│ Uses:    b ✓\n"), std::string::npos) << receipt.out;
  // The time is taken from the lock entry read above, so the receipt must show the stored value
  // and not the time of its own run.
  EXPECT_NE(receipt.out.find(fmt::format("\nrecorded: by 'A. Author' at {} (gloss-only)\n", entry.approved_at)),
            std::string::npos)
      << receipt.out;
}

TEST_F(Formalize, DagDiscrepanciesWarnOrFail) {
  // a declares a use of b that Lean does not confirm.
  ws.write("latex/main.tex", thm("a", "s", "lean:Foo.a2") + thm("b", "t", "lean:Foo.b") + "\\tamrowuses{a}{b}\n");
  // Foo.a2 gets facts without uses, so the declared edge from a to b stays unconfirmed while both
  // bindings can still be live. The discrepancy is then the only thing the gate could object to.
  add_fake_facts(ws / "facts", sound_facts("Foo.a2", "A"));
  for (const char* id : {"a", "b"}) ASSERT_EQ(run({"approve", id, "--by", "me", "--yes"}).exit_code, 0);
  auto warn = run({"check"});
  EXPECT_EQ(warn.exit_code, 0) << warn.err;
  EXPECT_NE(warn.err.find("  warn claimed-but-unused: a -> b\n"), std::string::npos) << warn.err;
  EXPECT_NE(warn.out.find("fully-formalized 2"), std::string::npos) << warn.out;
  auto strict = run({"check", "--fail-on-dag"});
  EXPECT_NE(strict.exit_code, 0);
  EXPECT_NE(strict.err.find("formal CI failed: DAG discrepancies present"), std::string::npos) << strict.err;
}

TEST_F(Formalize, SliceChecksOnlyTheClosure) {
  ASSERT_EQ(run({"approve", "b", "--by", "me", "--yes"}).exit_code, 0);
  // The slice of b holds b alone. The unsigned a, the broken c and the pending p are neither
  // listed nor counted, so the gate passes.
  auto slice = run({"check", "--slice", "b"});
  EXPECT_EQ(slice.exit_code, 0) << slice.err;
  EXPECT_EQ(slice.out, "  b: Live  [gloss-only]\n  coverage: live 1 pending 0 stale 0 broken 0 | fully-formalized 1\n");
  // The slice of a takes in b through the declared use. Since b is signed, only a is named as
  // non-live, and c and p stay out.
  auto wider = run({"check", "--slice", "a"});
  EXPECT_NE(wider.exit_code, 0);
  EXPECT_NE(wider.err.find("non-live bindings: [\"a\"]"), std::string::npos) << wider.err;
}

TEST_F(Formalize, ApproveRefusals) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"approve", "a", "--by", "me"}, "sign-off not recorded for a"},  // piped: preview only
      {{"approve", "a", "--by", "", "--yes"}, "--by must name the approver; the value is empty"},
      {{"approve", "a", "--by", "  ", "--yes"}, "--by must name the approver; the value is empty"},
      {{"approve", "a", "--by", "Mallory\x1b[1A\x1b[2KAlice", "--yes"}, "holds a control character"},
      {{"approve", "a", "--by", "two\nlines", "--yes"}, "holds a control character"},
      {{"approve", "p", "--by", "me", "--yes"}, "no Lean facts for pending (pending or unresolved?)"},
      {{"approve", "ghost", "--by", "me", "--yes"}, "no binding 'ghost'"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    // In each case args[3] is the value given to --by.
    EXPECT_NE(r.exit_code, 0) << c.args[3];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(lock_exists()) << "nothing written for " << c.message;
  }
  // A "y" on a pipe does not count as consent: the receipt is printed, followed by the preview
  // notice, and no lock appears. The rfind with position 0 tests that the output begins with the
  // receipt.
  auto piped = run({"approve", "a", "--by", "me"}, "y\n");
  EXPECT_EQ(piped.out.rfind("┌ Sign-off receipt — a   (trust: gloss-only)\n", 0), 0u) << piped.out;
  EXPECT_NE(piped.out.find("\npreview only (no terminal; re-run with --yes to record the sign-off)\n"),
            std::string::npos);
  EXPECT_FALSE(lock_exists());
}

TEST_F(Formalize, ApprovingAgainReplacesTheEntry) {
  formal::Lock old;
  formal::LockEntry e;
  e.approved_by = "Old";
  e.approved_at = 1;
  e.trust_level = "gloss-only";
  old.bindings["a"] = e;
  // No binding in the manuscript is called z, so its survival also shows that approve does not
  // drop entries it cannot match.
  old.bindings["z"] = e;
  ASSERT_TRUE(formal::save_formalization_lock(formal::formalization_lock_path(ws.path()), old));
  // The seeded entry has no hashes set, yet receipt still reports who signed and when.
  auto before = run({"receipt", "a"});
  EXPECT_NE(before.out.find("\nrecorded: by 'Old' at 1 (gloss-only)\n"), std::string::npos) << before.out;
  ASSERT_EQ(run({"approve", "a", "--by", "New", "--yes"}).exit_code, 0);
  const auto l = lock();
  EXPECT_EQ(l.bindings.at("a").approved_by, "New");
  EXPECT_GT(l.bindings.at("a").approved_at, 1);
  EXPECT_EQ(l.bindings.at("z"), e) << "other entries stay";
}

TEST_F(Formalize, ReceiptOfAnUnsignedBinding) {
  // A missing sign-off is no error for receipt: it exits with 0, ends with the notice and creates
  // no lock.
  auto r = run({"receipt", "b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.size() - std::strlen("\nnot yet signed off\n")), "\nnot yet signed off\n");
  EXPECT_NE(r.out.find("│ LaTeX:   Zero is neutral.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(lock_exists());
}

// Runs `tamrow formalize approve a --by Tester` on a pseudo-terminal,
// answers the prompt with `answer` and returns the exit status and output.
std::pair<int, std::string> approve_on_terminal(const Harness& h, const std::filesystem::path& ws,
                                                const std::string& answer) {
  // This run is never started through the harness; it only serves to obtain the environment. The
  // program itself is started below with forkpty and execve.
  const HarnessRun run{{"formalize", "approve", "a", "--by", "Tester"}, "", ws, {}};
  std::vector<std::string> env = h.environment(run);
  const std::string binary = Harness::tamrow_binary().string();
  std::vector<std::string> args = {binary, "formalize", "approve", "a", "--by", "Tester"};
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the program sees a
  // real terminal and asks. The parent talks to it through master.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // _exit leaves the forked copy of the test program without running its exit handlers or
    // flushing its copied buffers. 126 tells a failed chdir from a failed execve, which gives 127.
    if (::chdir(ws.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  std::string seen;
  bool answered = false;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The wait is at most 60 seconds for each piece of output. Both a timeout (0) and an error
    // (-1) end the loop, and the kill keeps the later waitpid from blocking.
    if (::poll(&p, 1, 60000) <= 0) {
      ADD_FAILURE() << "no output from the program; so far:\n" << seen;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    seen.append(buf, static_cast<std::size_t>(n));
    // The prompt may arrive split over several reads, so the search runs over all the text so far.
    // That text keeps the prompt, so the flag is needed to send the answer only once.
    if (!answered && seen.find("[y/N] ") != std::string::npos) {
      const std::string line = answer + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(answered) << seen;
  // A program ended by a signal has no exit code and is reported as -1, which can pass for neither
  // success nor a normal failure code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seen};
}

TEST_F(Formalize, TerminalAnswers) {
  // Case and surrounding blanks are ignored, but the rest must match in full: "  YES  " records
  // and "yes!" does not. An empty line takes the default, which is no.
  const struct {
    std::string answer;
    bool records;
  } cases[] = {{"  YES  ", true}, {"y", true}, {"yes!", false}, {"", false}, {"n", false}};
  for (const auto& c : cases) {
    // Without this, the lock recorded for "  YES  " would satisfy the check for "y" and break the
    // ones that expect no lock.
    std::filesystem::remove(formal::formalization_lock_path(ws.path()));
    const auto [code, text] = approve_on_terminal(h, ws.path(), c.answer);
    EXPECT_NE(text.find("Does the machine prose faithfully state the LaTeX theorem? [y/N] "), std::string::npos);
    if (c.records) {
      EXPECT_EQ(code, 0) << "'" << c.answer << "': " << text;
      EXPECT_EQ(lock().bindings.at("a").approved_by, "Tester");
    } else {
      EXPECT_NE(code, 0) << "'" << c.answer << "'";
      EXPECT_NE(text.find("sign-off not recorded for a"), std::string::npos) << text;
      EXPECT_FALSE(lock_exists()) << "'" << c.answer << "'";
    }
  }
}

}  // namespace
}  // namespace tamrow::testing
