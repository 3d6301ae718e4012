// The claim-evidence question over a Lean root: project found by its entry
// name only, store opened read-only for the question.

#include "compose/lean/evidence.hpp"
#include "fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose::lean {
namespace {

using fixture::decl;
using Kind = LeanCheckError::Kind;

// Asks about declarations in one good project, then about project names that must be refused, and
// finally checks that none of these questions changed anything on disk.
TEST(LeanEvidence, ChecksADeclarationInANamedProject) {
  testing::TempDir tmp;
  const auto root = tmp.path() / "lean";
  const std::string boolean = "^^<http://www.w3.org/2001/XMLSchema#boolean>";
  // The first declaration has no hasSorry triple at all, so its expected false comes from absence.
  // The third name holds an escaped quote and newline, which the parser turns into the raw
  // characters used in the query below.
  fixture::make_store(root, "proj",
                      decl("<urn:a>", "declName", "\"Nat.ok\"") + decl("<urn:b>", "declName", "\"Nat.gap\"") +
                          decl("<urn:b>", "hasSorry", "\"true\"" + boolean) +
                          decl("<urn:c>", "declName", "\"with\\\"quote\\nand line\"") +
                          decl("<urn:c>", "hasSorry", "\"true\"" + boolean));
  // A real store outside the root: if the project name were simply joined as a path,
  // "../outside/secret" would reach it and find the declaration.
  fixture::make_store(tmp.path() / "outside", "secret", decl("<urn:s>", "declName", "\"Secret\""));
  std::filesystem::create_directories(root / "empty");
  tmp.write("lean/plain/store.oxi", "not a database");
  // Taken after all the setup, since anything written later would show up as a difference in the
  // last check.
  const auto before = fixture::snapshot(tmp.path());

  struct Case {
    std::string project, name;
    bool exists, sorry;
  };
  // "Nat" is a prefix of two stored names but must not exist, so the match is on the whole name.
  for (const auto& c : {Case{"proj", "Nat.ok", true, false}, Case{"proj", "Nat.gap", true, true},
                        Case{"proj", "Nat.missing", false, false}, Case{"proj", "Nat", false, false},
                        Case{"proj", "with\"quote\nand line", true, true}}) {
    auto r = check_lean_declaration(root, c.project, c.name);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exists, c.exists) << c.name;
    EXPECT_EQ(r->has_sorry, c.sorry) << c.name;
    EXPECT_EQ(r->store_path, root / "proj" / "store.oxi");
  }

  struct Bad {
    std::string project;
    Kind kind;
  };
  // "proj/../proj" would resolve to a good store and is still refused, because a name has to be a
  // directory entry, not a path. "plain" does have a store.oxi, so it gets past the lookup and
  // fails on opening, hence the different kind.
  for (const auto& b : {Bad{"nope", Kind::NotIngested}, Bad{"empty", Kind::NotIngested},
                        Bad{"../outside/secret", Kind::NotIngested}, Bad{"proj/../proj", Kind::NotIngested},
                        Bad{"", Kind::NotIngested}, Bad{"plain", Kind::Store}}) {
    auto r = check_lean_declaration(root, b.project, "Secret");
    ASSERT_FALSE(r.has_value()) << b.project;
    EXPECT_EQ(r.error().kind, b.kind) << b.project << ": " << r.error().message();
  }
  EXPECT_EQ(check_lean_declaration(root, "nope", "x").error().message(), "lean project `nope` not ingested");
  auto no_root = check_lean_declaration(tmp.path() / "no-root", "proj", "Nat.ok");
  ASSERT_FALSE(no_root.has_value());
  EXPECT_EQ(no_root.error().kind, Kind::NotIngested);
  EXPECT_EQ(fixture::snapshot(tmp.path()), before);
}

}  // namespace
}  // namespace tamrow::compose::lean
