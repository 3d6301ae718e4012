// Theorem statuses of a small manuscript project: symbolic checks, Lean
// bindings through a fake `lake`, and the consent needed to run it.
#include "base/hash.hpp"
#include "compose/formal/binding.hpp"
#include "compose/formal/lock.hpp"
#include "compose/results/status.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::results {
namespace {

// Returns the status of the last row with this id, or an empty string if there is none. An id that
// occurs twice, as S1 does below, needs an index to reach its first row.
std::string status_of(const std::vector<StatusRow>& rows, const std::string& id) {
  std::string last;
  for (const auto& r : rows)
    if (r.id == id) last = r.status;
  return last;
}

TEST(ResultsStatus, SymbolicChecksDecideUnboundTheorems) {
  testing::TempDir root;
  // S1 is declared a second time at the end. Rows follow the manuscript and keep repeats, so eight
  // rows are expected for seven ids.
  root.write("paper/main.tex",
             "\\tamrowthm{S1}{a}{}{sympy}\\tamrowthm{S2}{b}{}{}\\tamrowthm{S3}{c}{}{}\n"
             "\\tamrowthm{S4}{d}{}{}\\tamrowthm{S5}{e}{}{}\\tamrowthm{S6}{f}{}{}\\tamrowthm{C}{g}{}{}\n"
             "\\tamrowthm{S1}{again}{}{}\n");
  // Both files hold theorems that must not turn up among the ids: sources under target and .tamrow
  // are not scanned.
  root.write("target/skip.tex", "\\tamrowthm{Hidden}{x}{}{}");
  root.write(".tamrow/skip.tex", "\\tamrowthm{Hidden2}{x}{}{}");
  root.write("in.py", "x = 1\n");
  // S1 has two checks, one passed and one skipped, and the passed one decides. S5 names a test the
  // results do not contain, and C has no check at all, which makes it conjectural and not
  // in-progress.
  root.write(".tamrow/results.toml",
             "[[symbolic]]\nid = \"S1\"\nkind = \"sympy\"\nverified_by = \"t1\"\nstale_inputs = [\"in.py\"]\n"
             "[[symbolic]]\nid = \"S1\"\nkind = \"cadabra\"\nverified_by = \"t6\"\n"
             "[[symbolic]]\nid = \"S2\"\nkind = \"cadabra\"\nverified_by = \"t2\"\n"
             "[[symbolic]]\nid = \"S3\"\nkind = \"sympy\"\nverified_by = \"t3\"\nstale_inputs = [\"in.py\"]\n"
             "[[symbolic]]\nid = \"S4\"\nkind = \"sympy\"\nverified_by = \"t4\"\n"
             "[[symbolic]]\nid = \"S5\"\nkind = \"sympy\"\nverified_by = \"missing\"\n"
             "[[symbolic]]\nid = \"S6\"\nkind = \"sympy\"\nverified_by = \"t6\"\n");
  // The recorded hash must cover the exact bytes of in.py, final newline included. t1 carries this
  // hash and counts as verified; t3 also passed, but with the hash of "x = 2\n", so S3 is stale.
  const std::string h = hash::blake3_hex("x = 1\n");
  root.write(".tamrow/results/symbolic-results.json",
             "{\"results\":{\"t1\":{\"outcome\":\"passed\",\"input_hashes\":{\"in.py\":\"" + h +
                 "\"}},\"t2\":{\"outcome\":\"passed\"},\"t3\":{\"outcome\":\"passed\",\"input_hashes\":"
                 "{\"in.py\":\"" + hash::blake3_hex("x = 2\n") +
                 "\"}},\"t4\":{\"outcome\":\"error\"},\"t6\":{\"outcome\":\"skipped\"}}}");
  auto rows = load_results_inputs(root.path(), {});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S2", "S3", "S4", "S5", "S6", "C", "S1"}));
  // Read by index because status_of would return the second S1 row.
  EXPECT_EQ((*rows)[0].status, "verified-sympy");
  EXPECT_EQ(status_of(*rows, "S2"), "verified-cadabra");
  EXPECT_EQ(status_of(*rows, "S3"), "stale");
  EXPECT_EQ(status_of(*rows, "S4"), "refuted");
  EXPECT_EQ(status_of(*rows, "S5"), "in-progress");
  EXPECT_EQ(status_of(*rows, "S6"), "in-progress");
  EXPECT_EQ(status_of(*rows, "C"), "conjectural");

  root.write("in.py", "x = 3\n");  // one edited input turns a verified check stale
  auto edited = load_results_inputs(root.path(), {});
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)[0].status, "stale");

  // The kind is case-sensitive: "sympy" was accepted above, "SymPy" is not. One bad entry fails
  // the whole load instead of only its own theorem.
  root.write(".tamrow/results.toml", "[[symbolic]]\nid = \"S1\"\nkind = \"SymPy\"\nverified_by = \"t\"\n");
  auto bad = load_results_inputs(root.path(), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse results.toml: ", 0), 0u) << bad.error().message();
}

TEST(ResultsStatus, LeanBindingsNeedConsentToRunLake) {
  testing::TempDir root;
  root.write("main.tex",
             "\\tamrowthm{L1}{One equals one.}{}{lean:Demo.one}\\tamrowthm{L2}{Two.}{}{lean:Demo.two}\n"
             "\\tamrowthm{L3}{Three.}{}{lean:Demo.three}\\tamrowthm{P}{Pending.}{}{lean:}\n");
  root.write("lean/lakefile.toml", "name = \"Demo\"\n");
  testing::FakeBin bin;
  // Stands in for the extractor: it ignores its arguments, prints one JSON object per line for
  // each declaration, and leaves a file "ran" beside itself, which is how the test knows whether
  // it was started.
  bin.add("lake",
          "#!/bin/sh\n"
          "echo '{\"decl\":\"Demo.one\",\"resolved\":true,\"type_pp\":\"1 = 1\",\"axioms\":[],\"uses_sorry\":false,"
          "\"local_deps\":[]}'\n"
          "echo '{\"decl\":\"Demo.two\",\"resolved\":true,\"type_pp\":\"2 = 2\",\"axioms\":[\"sorryAx\"],"
          "\"uses_sorry\":true,\"local_deps\":[]}'\n"
          "echo '{\"decl\":\"Demo.three\",\"resolved\":true,\"type_pp\":\"3 = 3\",\"axioms\":[],"
          "\"uses_sorry\":false,\"local_deps\":[]}'\n"
          "touch \"$(dirname \"$0\")/ran\"\n");
  // Puts the fake first on PATH, ahead of any installed lake. It must stay in scope for every load
  // below.
  testing::ScopedPathPrepend path(bin.dir());

  auto refused = load_results_inputs(root.path(), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("TAMROW_RESULTS_RUN_LAKE=1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(bin.dir() / "ran")) << "lake ran without consent";

  formal::Lock lock;
  formal::LockEntry e;
  // Written with two spaces where the manuscript has one, and L1 still counts as proved, so the
  // hash does not depend on the amount of whitespace.
  e.latex_statement_hash = formal::latex_statement_hash("One  equals one.");
  e.lean_type_hash = formal::lean_type_hash("1 = 1");
  lock.bindings["L1"] = e;
  ASSERT_TRUE(formal::save_formalization_lock(formal::formalization_lock_path(root.path()), lock));

  LeanPolicy allow{true, std::chrono::milliseconds(5000)};
  auto rows = load_results_inputs(root.path(), allow);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(std::filesystem::exists(bin.dir() / "ran"));
  // Only L1 has a lock entry with matching hashes. L3 resolves without a sorry but has no entry,
  // so it is stale; L2 has none either, but its sorry decides first. P has a binding without a
  // declaration name and stays in-progress.
  EXPECT_EQ(*rows, (std::vector<StatusRow>{{"L1", "proved-lean"}, {"L2", "in-progress"}, {"L3", "stale"},
                                           {"P", "in-progress"}}));

  // A hung extractor is stopped at the limit and leaves the bindings without facts.
  bin.add("lake", "#!/bin/sh\nexec sleep 30\n");
  auto hung = load_results_inputs(root.path(), LeanPolicy{true, std::chrono::milliseconds(200)});
  ASSERT_TRUE(hung) << hung.error().message();
  // L1 loses its proved status although its lock entry still matches, because there is no type
  // left to compare.
  EXPECT_EQ((*hung)[0].status, "in-progress");

  // The same call succeeded just before this write, so the failure comes from the lock file. An
  // unreadable lock is an error, while a hung extractor only lowers the statuses.
  root.write("latex/.tamrow/formalization.lock.toml", "[bindings.L1]\nlean_decl = 1\n");
  auto bad_lock = load_results_inputs(root.path(), LeanPolicy{true, std::chrono::milliseconds(200)});
  EXPECT_FALSE(bad_lock);
}

}  // namespace
}  // namespace tamrow::compose::results
