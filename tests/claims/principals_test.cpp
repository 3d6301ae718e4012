// Principal labels in a workspace's SQLite file: one label, one principal,
// also when many first uses arrive at once.

#include "base/sqlite.hpp"
#include "claims/principals.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tamrow::claims {
namespace {

// Reads through its own read-only connection, so it counts what has reached the file rather than
// what a resolver call returned. It uses EXPECT because ASSERT needs a function returning void.
std::int64_t label_rows(const std::filesystem::path& db_path) {
  auto db = sqlite::Db::open(db_path, sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db);
  auto st = db->prepare("SELECT COUNT(*) FROM principal_labels");
  EXPECT_TRUE(st && st->step());
  return st->column_int64(0);
}

TEST(PrincipalLabels, ALabelKeepsItsPrincipal) {
  testing::TempDir dir;
  const auto path = dir.path() / "ws.sqlite";
  auto first = resolve_principal_label(path, " Alice ");
  ASSERT_TRUE(first) << first.error().message();
  auto again = resolve_principal_label(path, " Alice ");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Differs from " Alice " in both blanks and case, so trimming plus case folding would merge the
  // two. Two rows must remain.
  auto other = resolve_principal_label(path, "alice");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first) << "labels are taken exactly as given";
  EXPECT_EQ(label_rows(path), 2);
}

TEST(PrincipalLabels, ConcurrentFirstUsesAgreeOnOnePrincipal) {
  testing::TempDir dir;
  const auto path = dir.path() / "ws.sqlite";
  ASSERT_TRUE(resolve_principal_label(path, "warm-up"));  // the table exists before the race
  // Sized up front so each thread writes only its own element and nothing reallocates. A slot no
  // thread filled keeps the "not run" error and fails below.
  std::vector<ClaimsResult<hypergraph::Ulid>> results(20, tl::unexpected(ClaimsError::sqlite("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = resolve_principal_label(path, "new-speaker"); });
  for (auto& t : threads) t.join();
  std::set<std::string> principals;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    principals.insert(r->to_string());
  }
  EXPECT_EQ(principals.size(), 1u);
  // One row for "warm-up" and one for "new-speaker": twenty first uses added a single row.
  EXPECT_EQ(label_rows(path), 2);
}

TEST(PrincipalLabels, AMalformedStoredIdFailsEveryUse) {
  testing::TempDir dir;
  const auto path = dir.path() / "ws.sqlite";
  ASSERT_TRUE(resolve_principal_label(path, "bob"));
  {
    auto db = sqlite::Db::open(path, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    // 'SHORT' is text of the wrong length for a ULID, while X'3031' is a blob, so the second row
    // fails on its column type before any parsing.
    ASSERT_TRUE(db->exec("UPDATE principal_labels SET principal_id = 'SHORT' WHERE label = 'bob';"
                         "INSERT INTO principal_labels (label, principal_id) VALUES ('num', X'3031')"));
  }
  // The second pass shows that the first failure neither repaired nor replaced the stored row.
  for (int i = 0; i < 2; ++i) {
    auto r = resolve_principal_label(path, "bob");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid claim shape: stored principal_id is malformed: invalid ULID: invalid length");
  }
  auto num = resolve_principal_label(path, "num");
  ASSERT_FALSE(num);
  EXPECT_EQ(num.error().kind, ClaimsError::Kind::Sqlite);

  // A link as the database's last component is refused, not followed.
  std::filesystem::create_symlink(path, dir.path() / "link.sqlite");
  auto linked = resolve_principal_label(dir.path() / "link.sqlite", "bob");
  ASSERT_FALSE(linked);
  // Following the link would reach bob's malformed row and its "invalid claim shape" message, so
  // the Sqlite kind marks a refusal at opening.
  EXPECT_EQ(linked.error().kind, ClaimsError::Kind::Sqlite);
}

}  // namespace
}  // namespace tamrow::claims
