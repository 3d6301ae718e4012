// The formal CI evaluation against a fake `lake`: which declarations are
// extracted, the statuses, the use discrepancies, the focus closure and the
// fully-formalized set.
#include "compose/formal/evaluate.hpp"
#include "compose/formal/fake_lake.hpp"
#include "compose/formal/lock.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tamrow::compose::formal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs the formal evaluation over small temporary workspaces and checks the report it returns. A
// Workspace holds LaTeX sources, stored facts lines and lock entries, and puts a fake `lake` first
// on PATH. ScopedEnv objects tell that script where to find the facts, where to log and which
// directory and module to expect. Tests write sources, facts and sign-offs first and then call
// evaluate(), which starts the script only when a theorem names a Lean declaration. PATH and the
// environment belong to the whole process, so a Workspace must stay alive around its evaluations.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Removes the variable outright; a value it had before the constructor ran is not put back.
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
};

// A workspace with a Lean root, the fake `lake` first on PATH and its log.
class Workspace {
 public:
  Workspace()
      : path_(bin_.dir()),
        facts_env_("FAKE_LAKE_FACTS", (dir_ / "facts").string()),
        log_env_("FAKE_LAKE_LOG", (dir_ / "lake.log").string()),
        root_env_("FAKE_LAKE_ROOT", (dir_ / "lean").string()),
        module_env_("FAKE_LAKE_MODULE", "Foo") {
    bin_.add("lake", testing::kFakeLakeScript);
    // The directory has to exist before a run, because the fake changes into FAKE_LAKE_ROOT and
    // compares physical paths with its own working directory.
    std::filesystem::create_directories(dir_ / "lean");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  void tex(const std::string& rel, const std::string& text) const { dir_.write("latex/" + rel, text); }
  void facts(const FormalFacts& f) const { testing::add_fake_facts(dir_ / "facts", f); }
  // Signs `id` off against its current statement and the facts' type.
  void sign(const std::string& id, const std::string& statement, const std::string& type_pp) const {
    // Load, change and save, so that signing a second id keeps the entries signed before it. With
    // no lock file yet, the load gives an empty lock to start from.
    auto lock = load_formalization_lock(formalization_lock_path(dir()));
    ASSERT_TRUE(lock);
    // Only the two hashes are filled in; the other fields keep their defaults.
    LockEntry e;
    e.latex_statement_hash = latex_statement_hash(statement);
    e.lean_type_hash = lean_type_hash(type_pp);
    lock->bindings[id] = e;
    ASSERT_TRUE(save_formalization_lock(formalization_lock_path(dir()), *lock));
  }
  // The fake appends its arguments before it checks them, so even a call it refuses shows up here.
  // The marker text therefore means that `lake` was not started at all.
  std::string lake_log() const {
    return std::filesystem::exists(dir_ / "lake.log") ? dir_.read("lake.log") : std::string("<no call>");
  }
  Res<FormalReport> evaluate(std::optional<std::string> focus = std::nullopt) const {
    return evaluate_bindings(dir(), dir() / "lean", "Foo", focus);
  }

 private:
  // The order of these members matters: bin_ must exist before path_ takes its directory, and dir_
  // before the variables that hold paths inside it. Destruction runs backwards, so PATH and the
  // variables are reset before the directories they point to go away.
  testing::TempDir dir_;
  testing::FakeBin bin_;
  testing::ScopedPathPrepend path_;
  ScopedEnv facts_env_, log_env_, root_env_, module_env_;
};

// The last argument decides what happens to the theorem: `lean:<decl>` asks for extraction, while
// `pending` or `sympy` names no Lean declaration. The third group is left empty throughout.
std::string thm(const std::string& id, const std::string& statement, const std::string& target) {
  return "\\tamrowthm{" + id + "}{" + statement + "}{}{" + target + "}\n";
}

// The first evaluation runs before a latex directory exists and must still succeed with an empty
// report. In the second, a `sympy` target counts as pending just like an explicit `pending`.
TEST(FormalEvaluation, NothingToExtractMeansNoLakeCall) {
  Workspace ws;
  auto empty = ws.evaluate();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_TRUE(empty->statuses.empty());
  EXPECT_EQ(empty->live + empty->pending + empty->stale + empty->broken, 0u);

  ws.tex("main.tex", thm("a", "x", "sympy") + thm("b", "y", "pending"));
  auto pending = ws.evaluate();
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->statuses, (std::map<std::string, BindingStatus>{{"a", BindingStatus::Pending},
                                                                      {"b", BindingStatus::Pending}}));
  EXPECT_EQ(pending->pending, 2u);
  EXPECT_EQ(ws.lake_log(), "<no call>");
}

// One theorem for each way to reach a status. `unsigned` has no lock entry and `retyped` was
// signed for T1 while the facts now say T2, so both are stale. `sorry` and `axiom` have no lock
// entry either, yet come out pending and broken, which shows that the axioms are judged before the
// lock. `missing` has no stored facts, so the fake prints an unresolved line for it.
TEST(FormalEvaluation, StatusesFollowFactsAndLock) {
  Workspace ws;
  ws.tex("main.tex", thm("live", "For all  n,\n\t n = n", "lean:Foo.live") +   // signed on one line
                         thm("unsigned", "s", "lean:Foo.unsigned") +
                         thm("retyped", "s", "lean:Foo.retyped") +
                         thm("sorry", "s", "lean:Foo.sorry") +
                         thm("axiom", "s", "lean:Foo.axiom") +
                         thm("choice", "s", "lean:Foo.choice") +
                         thm("missing", "s", "lean:Foo.missing"));
  ws.facts(testing::sound_facts("Foo.live", "\xE2\x88\x80 n, n = n"));
  ws.facts(testing::sound_facts("Foo.unsigned", "T"));
  ws.facts(testing::sound_facts("Foo.retyped", "T2"));
  auto sorry = testing::sound_facts("Foo.sorry", "T");
  sorry.axioms = {"sorryAx", "Foo.myAxiom"};  // sorry is judged before the forbidden axiom
  sorry.uses_sorry = true;
  ws.facts(sorry);
  auto axiom = testing::sound_facts("Foo.axiom", "T");
  axiom.axioms = {"propext", "Foo.myAxiom"};
  ws.facts(axiom);
  auto choice = testing::sound_facts("Foo.choice", "T");
  choice.axioms = {"Classical.choice", "Quot.sound"};
  ws.facts(choice);
  // The source has a double space, a newline and a tab where this text has single spaces. The two
  // must hash alike, so runs of whitespace may not affect the statement hash.
  ws.sign("live", "For all n, n = n", "\xE2\x88\x80 n, n = n");
  ws.sign("retyped", "s", "T1");
  ws.sign("choice", "s", "T");

  auto r = ws.evaluate();
  ASSERT_TRUE(r) << r.error().message();
  const std::map<std::string, BindingStatus> want{
      {"axiom", BindingStatus::Broken},  {"choice", BindingStatus::Live},     {"live", BindingStatus::Live},
      {"missing", BindingStatus::Broken}, {"retyped", BindingStatus::Stale}, {"sorry", BindingStatus::Pending},
      {"unsigned", BindingStatus::Stale}};
  EXPECT_EQ(r->statuses, want);
  EXPECT_EQ(r->live, 2u);
  EXPECT_EQ(r->pending, 1u);
  EXPECT_EQ(r->stale, 2u);
  EXPECT_EQ(r->broken, 2u);
  EXPECT_EQ(r->facts.size(), 7u) << "the unresolved line is kept as facts too";
  EXPECT_FALSE(r->facts.at("Foo.missing").resolved);
  // One call, declarations in row order, in the Lean root (the fake checks it).
  EXPECT_EQ(ws.lake_log().substr(ws.lake_log().find(" Foo ")),
            " Foo Foo.live Foo.unsigned Foo.retyped Foo.sorry Foo.axiom Foo.choice Foo.missing\n");
}

// a uses b, b uses c and c uses a, so following uses from a must stop when it meets a again.
// `ghost` has no theorem and yields no row. No facts are stored because only the selection of rows
// matters here.
TEST(FormalEvaluation, FocusFollowsUsesThroughACycle) {
  Workspace ws;
  ws.tex("main.tex", thm("d", "s", "lean:Foo.d") + thm("a", "s", "lean:Foo.a") + thm("c", "s", "lean:Foo.c") +
                         thm("b", "s", "lean:Foo.b") +
                         "\\tamrowuses{a}{b}\\tamrowuses{b}{c, ghost}\\tamrowuses{c}{a}\n");
  auto r = ws.evaluate("a");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> ids;
  for (const auto& row : r->rows) ids.push_back(row.binding_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"})) << "scan order, d left out";
  EXPECT_NE(ws.lake_log().find(" Foo Foo.a Foo.c Foo.b\n"), std::string::npos) << ws.lake_log();

  // The log is only ever appended to, so the first call's line has to go before the absence of a
  // second call can be seen.
  std::filesystem::remove(ws.dir() / "lake.log");
  // A focus that matches no theorem is an empty report, not an error.
  auto none = ws.evaluate("nobody");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(ws.lake_log(), "<no call>");
}

// The receipt's statement comes from the same scan as the rows: the first
// theorem of each kept id, as written.
TEST(FormalEvaluation, StatementsOfTheKeptRows) {
  Workspace ws;
  ws.tex("main.tex", thm("a", "first  a", "pending") + thm("b", "of b", "pending") + thm("a", "second a", "pending") +
                         thm("c", "of c", "pending") + "\\tamrowuses{a}{c}\n");
  auto all = ws.evaluate();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->statements,
            (std::map<std::string, std::string>{{"a", "first  a"}, {"b", "of b"}, {"c", "of c"}}));
  // Focusing on a keeps c, which a uses, and drops b.
  auto focused = ws.evaluate("a");
  ASSERT_TRUE(focused) << focused.error().message();
  EXPECT_EQ(focused->statements, (std::map<std::string, std::string>{{"a", "first  a"}, {"c", "of c"}}));
}

TEST(FormalEvaluation, DeclaredUsesAgainstLeanDependencies) {
  Workspace ws;
  ws.tex("main.tex", thm("a", "s", "lean:Foo.a") + thm("b", "s", "lean:Foo.b") + thm("c", "s", "lean:Foo.c") +
                         thm("p", "s", "pending") + thm("nofacts", "s", "pending") +
                         "\\tamrowuses{a}{b, c, p, unknown}\\tamrowuses{nofacts}{b}\n");
  // In Lean, a reaches c's declaration and an unbound helper but not b's;
  // b reaches c's without declaring that use.
  ws.facts(testing::sound_facts("Foo.a", "T", {"Foo.c", "Foo.helper"}));
  ws.facts(testing::sound_facts("Foo.b", "T", {"Foo.c"}));
  ws.facts(testing::sound_facts("Foo.c", "T"));
  auto r = ws.evaluate();
  ASSERT_TRUE(r) << r.error().message();
  // Of a's four declared uses, c is confirmed by Foo.c and `unknown` is left out because it has no
  // row. That leaves b, which Lean does not reach, and p, which has no declaration to reach.
  // `nofacts` also declares b, but without facts of its own it is not judged.
  EXPECT_EQ(r->claimed_unused, (Pairs{{"a", "b"}, {"a", "p"}})) << "a pending use is never confirmed";
  // The second half of these pairs is a Lean declaration name, not a theorem id as in
  // claimed_unused.
  EXPECT_EQ(r->used_undeclared, (Pairs{{"b", "Foo.c"}})) << "unbound helpers are no discrepancy";
}

TEST(FormalEvaluation, FullyFormalizedNeedsEveryUseLive) {
  Workspace ws;
  ws.tex("main.tex", thm("a", "s", "lean:Foo.a") + thm("b", "s", "lean:Foo.b") + "\\tamrowuses{a}{b}\n");
  ws.facts(testing::sound_facts("Foo.a", "T", {"Foo.b"}));
  ws.facts(testing::sound_facts("Foo.b", "T"));
  ws.sign("a", "s", "T");
  ws.sign("b", "s", "T");
  auto both = ws.evaluate();
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->fully_formalized, (std::set<std::string>{"a", "b"}));

  // Signing again overwrites b's entry, so its type hash no longer matches T and b turns stale. a
  // stays live itself but loses its place in the set because it uses b.
  ws.sign("b", "s", "an older type");
  auto stale = ws.evaluate();
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(stale->statuses.at("a"), BindingStatus::Live);
  EXPECT_EQ(stale->live, 1u);
  EXPECT_TRUE(stale->fully_formalized.empty());
}

TEST(FormalEvaluation, FullyFormalizedClosureCases) {
  // The two middle values are the same for all rows, so the cases differ only in ids, uses and
  // statuses.
  auto row = [](std::string id, std::vector<std::string> uses) { return BindingRow{id, "D", "h", std::move(uses)}; };
  const auto L = BindingStatus::Live;
  // In the backwards chain, a waits for b and b for c, so one pass in list order would find only
  // c. In the cycle, c is live but waits on a, which can never be settled. The repeated use lists
  // b twice, and settling b once must release both mentions. With b pending in the middle, c still
  // counts while a is blocked behind b.
  const struct {
    const char* name;
    std::vector<BindingRow> rows;
    std::map<std::string, BindingStatus> statuses;
    std::set<std::string> want;
  } cases[] = {
      {"chain listed backwards", {row("a", {"b"}), row("b", {"c"}), row("c", {})}, {{"a", L}, {"b", L}, {"c", L}},
       {"a", "b", "c"}},
      {"cycle never counts", {row("a", {"b"}), row("b", {"a"}), row("c", {"a"})}, {{"a", L}, {"b", L}, {"c", L}}, {}},
      {"self use", {row("a", {"a"})}, {{"a", L}}, {}},
      {"unknown id", {row("a", {"ghost"}), row("b", {})}, {{"a", L}, {"b", L}}, {"b"}},
      {"repeated use", {row("a", {"b", "b"}), row("b", {})}, {{"a", L}, {"b", L}}, {"a", "b"}},
      {"non-live in the middle", {row("a", {"b"}), row("b", {"c"}), row("c", {})},
       {{"a", L}, {"b", BindingStatus::Pending}, {"c", L}}, {"c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fully_formalized_ids(c.rows, c.statuses), c.want) << c.name;
}

TEST(FormalEvaluation, LinkBackToAnAncestorIsReadOnce) {
  Workspace ws;
  ws.tex("main.tex", thm("a", "s", "pending"));
  ws.tex("ch/one.tex", thm("b", "s", "pending") + "\\tamrowuses{b}{a}\n");
  ws.tex("ch/notes.txt", thm("x", "s", "pending"));
  // std::filesystem treats a name that is only a leading dot and letters as having no extension,
  // so this file is not a .tex file.
  ws.tex("ch/.tex", thm("y", "s", "pending"));
  // The target is relative to ch, so the link leads back to latex itself. Following it blindly
  // would find main.tex again as ch/up/main.tex, and so on without end.
  std::filesystem::create_directory_symlink("..", ws.dir() / "latex" / "ch" / "up");
  auto files = walk_tex_files(ws.dir() / "latex");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->size(), 2u);
  auto r = ws.evaluate();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->rows.size(), 2u);
  for (const auto& row : r->rows) {
    EXPECT_EQ(row.uses, row.binding_id == "b" ? std::vector<std::string>{"a"} : std::vector<std::string>{});
  }
}

TEST(FormalEvaluation, FailuresEndTheEvaluation) {
  Workspace ws;
  ws.tex("main.tex", thm("a", "s", "lean:Foo.a"));
  ws.facts(testing::sound_facts("Foo.a", "T"));
  {
    // Makes the fake fail before it prints a facts line; the variable is gone again at the end of
    // the block.
    ScopedEnv fail("FAKE_LAKE_STDERR", "unknown module prefix 'Foo'");
    auto r = ws.evaluate();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("extractor failed: unknown module prefix 'Foo'"), std::string::npos)
        << r.error().message();
  }
  {
    // Here the fake prints a complete facts line first and only then exits with 3.
    ScopedEnv late("FAKE_LAKE_EXIT", "3");
    auto r = ws.evaluate();
    ASSERT_FALSE(r) << "lines printed before a failing exit are not trusted";
    EXPECT_NE(r.error().message().find("extractor failed: lean: crashed"), std::string::npos) << r.error().message();
  }
  // The table header is not closed, so the lock is not valid TOML and the evaluation fails instead
  // of treating the theorem as unsigned.
  ws.tex(".tamrow/formalization.lock.toml", "[bindings\n");
  auto bad_lock = ws.evaluate();
  ASSERT_FALSE(bad_lock);
  // The broken lock is still in place, yet the error must be about the text encoding, so
  // unreadable sources are reported ahead of a bad lock.
  ws.tex("bad.tex", "\xFF\xFE");
  auto bad_text = ws.evaluate();
  ASSERT_FALSE(bad_text);
  EXPECT_NE(bad_text.error().message().find("valid UTF-8"), std::string::npos) << bad_text.error().message();
}

}  // namespace
}  // namespace tamrow::compose::formal
