// The formalization lock: reading with defaults and errors, the written
// layout, and replacement through the atomic writer.
#include "compose/formal/lock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tamrow::compose::formal {
namespace {

// Checks the TOML lock that records sign-offs, from loading and formatting to saving. Entries
// built here differ only in their declaration and leave the trust level, glosser version,
// signature and spec name at their defaults, so a test sets just what it looks at. Locks go out
// through save_formalization_lock or format_formalization_lock and are then read back or searched
// as text. The last test watches the file itself to see how a save replaces it.
LockEntry entry(std::string decl) {
  LockEntry e;
  e.lean_decl = std::move(decl);
  e.lean_type_hash = "blake3:aa";
  e.latex_statement_hash = "blake3:bb";
  e.axioms = {"propext"};
  e.approved_by = "ana";
  e.approved_at = 1700000000;
  return e;
}

TEST(FormalizationLock, MissingFileIsEmptyAndSavingCreatesTheDirectory) {
  testing::TempDir tmp;
  const auto path = formalization_lock_path(tmp.path());
  // Nothing has been written yet: a lock file that does not exist is a valid empty lock, not an
  // error.
  auto empty = load_formalization_lock(path);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->bindings.empty());

  Lock lock;
  lock.bindings["thm"] = entry("Foo.thm");
  ASSERT_TRUE(save_formalization_lock(path, lock));
  auto back = load_formalization_lock(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, lock);
}

TEST(FormalizationLock, DefaultsUnknownKeysAndMissingRequiredFields) {
  testing::TempDir tmp;
  const auto path = tmp.write("lock.toml",
                              "other = 1\n[bindings.a]\nlean_decl = \"A\"\nlean_type_hash = \"t\"\n"
                              "latex_statement_hash = \"s\"\naxioms = []\napproved_by = \"x\"\n"
                              "approved_at = 5\nsignature = \"sig\"\nfuture = true\n");
  auto lock = load_formalization_lock(path);
  ASSERT_TRUE(lock) << lock.error().message();
  const LockEntry& a = lock->bindings.at("a");
  // Missing text fields read as empty strings, whereas a missing spec_name stays distinguishable
  // as no value.
  EXPECT_EQ(a.trust_level, "");
  EXPECT_EQ(a.glosser_version, "");
  EXPECT_EQ(a.signature, "sig");
  EXPECT_FALSE(a.spec_name.has_value());

  // Rewriting keeps the signature, writes the empty defaults, drops unknown keys.
  const std::string text = format_formalization_lock(*lock);
  EXPECT_NE(text.find("signature = \"sig\""), std::string::npos) << text;
  EXPECT_NE(text.find("trust_level = \"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("future"), std::string::npos) << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << text;

  struct Bad {
    std::string body, message;
  };
  // The first body lacks approved_at, the second gives it as the string "5", which is not
  // converted to a number, and the third makes bindings an integer instead of a table.
  for (const auto& c : {Bad{"[bindings.a]\nlean_decl = \"A\"\nlean_type_hash = \"t\"\nlatex_statement_hash = "
                            "\"s\"\naxioms = []\napproved_by = \"x\"\n",
                            "missing field `approved_at`"},
                        Bad{"[bindings.a]\nlean_decl = \"A\"\nlean_type_hash = \"t\"\nlatex_statement_hash = "
                            "\"s\"\naxioms = []\napproved_by = \"x\"\napproved_at = \"5\"\n",
                            "expected i64"},
                        Bad{"bindings = 3\n", "expected a map"}}) {
    const auto bad = tmp.write("bad.toml", c.body);
    auto r = load_formalization_lock(bad);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(FormalizationLock, WrittenLayoutOrdersIdsAndQuotesOddOnes) {
  Lock lock;
  // Added out of order on purpose; the written sections must come out as a, a-1, b and then the
  // quoted id.
  lock.bindings["b"] = entry("B");
  lock.bindings["a-1"] = entry("A1");
  lock.bindings["a"] = entry("A");
  LockEntry anchored = entry("S");
  anchored.axioms = {"propext", "Quot.sound"};
  anchored.trust_level = "kernel-anchored";
  anchored.spec_name = "S_spec";
  lock.bindings["x y.z"] = anchored;
  const std::string text = format_formalization_lock(lock);
  // The closing bracket is part of the search text, so this cannot match the header of a-1.
  const auto pa = text.find("[bindings.a]");
  const auto pa1 = text.find("[bindings.a-1]");
  const auto pb = text.find("[bindings.b]");
  // Without quotes the dot would split the id into nested tables, and the space is not allowed in
  // a bare TOML key.
  const auto pq = text.find("[bindings.\"x y.z\"]");
  // Checking the last header is enough: npos is larger than any offset, so if an earlier header
  // were missing, one of the comparisons below would fail.
  ASSERT_NE(pq, std::string::npos) << text;
  EXPECT_LT(pa, pa1);
  EXPECT_LT(pa1, pb);
  EXPECT_LT(pb, pq);
  EXPECT_EQ(text.find("[bindings]\n"), std::string::npos) << text;
  // A list of two axioms is spread over lines, with a comma after the last item too.
  EXPECT_NE(text.find("axioms = [\n    \"propext\",\n    \"Quot.sound\",\n]"), std::string::npos) << text;
  EXPECT_NE(text.find("spec_name = \"S_spec\""), std::string::npos);
  EXPECT_EQ(text.find("iff_axioms"), std::string::npos) << "an empty iff_axioms is left out";
  // Each section's keys come in declaration order.
  const auto section = text.substr(pa, pa1 - pa);
  EXPECT_LT(section.find("lean_decl"), section.find("lean_type_hash"));
  EXPECT_LT(section.find("approved_at"), section.find("trust_level"));
}

TEST(FormalizationLock, SaveReplacesTheFileWholeInsteadOfWritingIntoIt) {
  testing::TempDir tmp;
  const auto path = formalization_lock_path(tmp.path());
  Lock lock;
  lock.bindings["a"] = entry("A");
  ASSERT_TRUE(save_formalization_lock(path, lock));
  // The inode number identifies the file behind the path. Writing into the existing file would
  // keep it, while a new file must get another one, as both exist until the rename.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  lock.bindings["b"] = entry("B");
  ASSERT_TRUE(save_formalization_lock(path, lock));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new file renamed over the old one: a reader never sees half a lock.
  EXPECT_NE(before.st_ino, after.st_ino);
  std::size_t files = 0;
  // Counts everything in the lock's directory, so a leftover temporary file would raise the number
  // above one.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary is left beside the lock";
}

}  // namespace
}  // namespace tamrow::compose::formal
