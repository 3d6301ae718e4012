// The stand-alone dense store: files, id maps, upserts, queries, flushing,
// the writer lock and crash safety of a flush.

#include "rag/child.hpp"
#include "retrieval/dense.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tamrow::retrieval {
namespace {

using testing::TempDir;

std::vector<float> vec(float seed) {
  std::vector<float> v(kEmbeddingDim);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(seed * 0.37f + static_cast<float>(i) * (0.1f + seed * 0.013f));
  return v;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, float>>& hits) {
  std::vector<std::string> out;
  for (const auto& [n, s] : hits) out.push_back(n);
  return out;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DenseStorePaths, ReplaceTheFinalExtension) {
  EXPECT_EQ(dense_vectors_path("/d/code_dense"), "/d/code_dense.tvim");
  EXPECT_EQ(dense_idmap_path("/d/code_dense"), "/d/code_dense.idmap.json");
  EXPECT_EQ(dense_vectors_path("/d/a.db"), "/d/a.tvim");
  EXPECT_EQ(dense_idmap_path("/d.v2/a.db"), "/d.v2/a.idmap.json");
}

TEST(DenseStore, StartsEmptyWithoutFilesAndChecksQueryLength) {
  TempDir dir;
  auto store = open_dense_store(dir / "code_dense");
  ASSERT_TRUE(store) << store.error().display();
  auto hits = query_dense_index(**store, vec(1), 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  auto short_query = query_dense_index(**store, std::vector<float>(383, 0.0f), 5);
  ASSERT_FALSE(short_query);
  EXPECT_EQ(short_query.error().display(), "invariant: query dim mismatch: expected 384, got 383");
  auto short_vec = upsert_dense_vector(**store, "a", std::vector<float>(10, 0.0f));
  ASSERT_FALSE(short_vec);
  EXPECT_EQ(short_vec.error().display(), "invariant: embedding dim mismatch: expected 384, got 10");
}

TEST(DenseStore, UpsertReplacesQueriesByNameAndRoundTripsThroughFlush) {
  TempDir dir;
  const auto base = dir / "lean";
  {
    auto store = open_dense_store(base);
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsert_dense_vector(**store, "Nat.add_comm", vec(1)));
    ASSERT_TRUE(upsert_dense_vector(**store, "Nat.mul_comm", vec(2)));
    ASSERT_TRUE(upsert_dense_vector(**store, "List.map \"quoted\"", vec(3)));
    ASSERT_TRUE(upsert_dense_vector(**store, "Nat.add_comm", vec(4)));  // replaces
    EXPECT_EQ((*store)->backend->len(), 3u);
    EXPECT_EQ((*store)->by_id.size(), 3u);
    auto hits = query_dense_index(**store, vec(4), 1);
    ASSERT_TRUE(hits);
    EXPECT_EQ(names_of(*hits), (std::vector<std::string>{"Nat.add_comm"}));
    ASSERT_TRUE(flush_dense_store(**store));
    EXPECT_FALSE((*store)->dirty);
  }
  const std::string map_text = file_text(dense_idmap_path(base));
  EXPECT_EQ(map_text.front(), '{');
  EXPECT_NE(map_text.find("\"List.map \\\"quoted\\\"\""), std::string::npos);
  auto map_back = read_id_map(map_text);
  ASSERT_TRUE(map_back);
  EXPECT_EQ(map_back->size(), 3u);
  EXPECT_EQ(write_id_map({{5, "a"}, {1, "b\"c"}}), "{\"1\":\"b\\\"c\",\"5\":\"a\"}");
  EXPECT_EQ(write_id_map({}), "{}");

  auto again = open_dense_store(base, DenseAccess::ReadOnly);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE((*again)->backend->save(dir / "copy.tvim"));
  EXPECT_EQ(file_text(dir / "copy.tvim"), file_text(dense_vectors_path(base))) << "load and save: byte-identical";
  for (float s : {2.0f, 3.0f, 4.0f}) {
    auto hits = query_dense_index(**again, vec(s), 1);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
  }
  auto hits = query_dense_index(**again, vec(2), 3);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->front().first, "Nat.mul_comm");
  auto refused = upsert_dense_vector(**again, "x", vec(9));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("read-only"), std::string::npos);
}

TEST(DenseStore, ReleasedWithChangesFlushesAndUntouchedWritesNothing) {
  TempDir dir;
  {
    auto store = open_dense_store(dir / "s");
    ASSERT_TRUE(store);
    ASSERT_TRUE(query_dense_index(**store, vec(1), 3));
  }
  EXPECT_FALSE(std::filesystem::exists(dense_vectors_path(dir / "s")));
  EXPECT_FALSE(std::filesystem::exists(dense_idmap_path(dir / "s")));
  {
    auto store = open_dense_store(dir / "s");
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsert_dense_vector(**store, "a", vec(1)));
  }
  auto back = open_dense_store(dir / "s");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->by_native.count("a"), 1u);
}

TEST(DenseStoreIds, SaltResolvesACollisionAndKnownNamesKeepTheirId) {
  std::unordered_map<std::string, std::uint64_t> by_native;
  std::unordered_map<std::uint64_t, std::string> by_id;
  const std::uint64_t first = dense_id_for(by_native, by_id, "alpha");
  EXPECT_EQ(dense_id_for(by_native, by_id, "alpha"), first) << "deterministic";
  // Someone else already holds alpha's salt-0 candidate: alpha takes salt 1.
  by_id[first] = "squatter";
  const std::uint64_t second = dense_id_for(by_native, by_id, "alpha");
  EXPECT_NE(second, first);
  // The candidate held by the same name is taken.
  by_id[second] = "alpha";
  EXPECT_EQ(dense_id_for(by_native, by_id, "alpha"), second);
  // A name already mapped keeps its id whatever the hash says.
  by_native["beta"] = 42;
  EXPECT_EQ(dense_id_for(by_native, by_id, "beta"), 42u);
}

// A missing or malformed id map beside stored vectors is an error: read as
// empty, the next flush would write an empty map and every stored vector
// would lose its name for good.
TEST(DenseStoreIdMap, MalformedOrMissingMapBesideVectorsIsAnError) {
  TempDir dir;
  const auto base = dir / "code";
  {
    auto store = open_dense_store(base);
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsert_dense_vector(**store, "crate::a", vec(1)));
    ASSERT_TRUE(flush_dense_store(**store));
  }
  const std::string good = file_text(dense_idmap_path(base));
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"[]", "expected a JSON object"},
      {"{\"-1\":\"a\"}", "key \"-1\" is not an id"},
      {"{\"1.5\":\"a\"}", "key \"1.5\" is not an id"},
      {"{\"18446744073709551616\":\"a\"}", "is not an id"},
      {"{\"1\":2}", "value of key \"1\" is not a string"},
      {"{\"1\":\"a\"} x", "trailing"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream(dense_idmap_path(base), std::ios::binary | std::ios::trunc) << c.text;
    }
    auto store = open_dense_store(base);
    ASSERT_FALSE(store) << c.text;
    EXPECT_NE(store.error().display().find("malformed id map"), std::string::npos) << store.error().display();
    EXPECT_NE(store.error().display().find(c.expected), std::string::npos) << c.text << ": " << store.error().display();
    EXPECT_EQ(file_text(dense_idmap_path(base)), c.text) << "the map on disk is left alone";
  }
  std::filesystem::remove(dense_idmap_path(base));
  auto missing = open_dense_store(base);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("read id map"), std::string::npos);

  // Surrounding white space and repeated keys (the last wins) are fine.
  std::ofstream(dense_idmap_path(base), std::ios::binary | std::ios::trunc) << " \n" << good << "\n";
  EXPECT_TRUE(open_dense_store(base));
  auto repeated = read_id_map("{\"5\":\"a\",\"5\":\"b\",\"007\":\"c\"}");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at(5), "b");
  EXPECT_EQ(repeated->at(7), "c");
}

TEST(DenseStoreIdMap, AnUnreadableVectorsFileFailsTheOpen) {
  TempDir dir;
  dir.write("x.tvim", "not a vectors file, but long enough");
  auto store = open_dense_store(dir / "x");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().display().find("invariant: "), std::string::npos);
  EXPECT_NE(store.error().display().find("wrong magic number"), std::string::npos);
}

// "Not there" is told by the errno alone: a path whose text holds the
// words of ENOENT's message is not a missing file, and a store whose
// directory is gone is one.
TEST(RetrievalErrors, AMissingFileIsToldByItsErrno) {
  EXPECT_TRUE(RetrievalError::io("anything", ENOENT).missing_file());
  EXPECT_FALSE(RetrievalError::io("open /srv/No such file or directory/x: Permission denied", EACCES).missing_file());
  EXPECT_FALSE(RetrievalError::io("No such file or directory").missing_file());
  EXPECT_FALSE(RetrievalError::invariant("No such file or directory").missing_file());

  TempDir dir;
  auto gone = open_dense_store(dir / "absent-dir" / "s");  // the writer lock cannot be created
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing_file()) << gone.error().display();
  auto refused = open_dense_store(dir / "x");
  ASSERT_TRUE(refused);
  std::filesystem::create_directory(dense_idmap_path(dir / "y"));
  ASSERT_TRUE(upsert_dense_vector(**refused, "a", vec(1)));
  (*refused)->base = dir / "y";  // flushed where the id map's place is taken by a directory
  auto flushed = flush_dense_store(**refused);
  ASSERT_FALSE(flushed);
  EXPECT_FALSE(flushed.error().missing_file()) << flushed.error().display();
  (*refused)->dirty = false;
}

TEST(DenseStoreFlush, FailureIsReportedAndKeepsTheStoreDirty) {
  TempDir dir;
  auto store = open_dense_store(dir / "s");
  ASSERT_TRUE(store);
  ASSERT_TRUE(upsert_dense_vector(**store, "a", vec(1)));
  // The vectors file's place is taken by a directory: the write must fail.
  std::filesystem::create_directory(dense_vectors_path(dir / "s"));
  auto flushed = flush_dense_store(**store);
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().display().find("write vectors"), std::string::npos) << flushed.error().display();
  EXPECT_TRUE((*store)->dirty);
  std::filesystem::remove(dense_vectors_path(dir / "s"));
  EXPECT_TRUE(flush_dense_store(**store));
}

TEST(DenseStoreLock, ASecondWriterProcessFailsWhileTheFirstHoldsTheStore) {
  TempDir dir;
  auto first = open_dense_store(dir / "s");
  ASSERT_TRUE(first);
  const auto outcome = testing::run_in_child([&] {
    auto second = open_dense_store(dir / "s");
    return second ? std::string("opened") : second.error().display();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(outcome.output.find("is open for writing in another process"), std::string::npos) << outcome.output;
  // Readers are not held up.
  const auto reader = testing::run_in_child([&] {
    auto r = open_dense_store(dir / "s", DenseAccess::ReadOnly);
    return r ? std::string("opened") : r.error().display();
  });
  EXPECT_EQ(reader.output, "opened");
}

// A writer killed at any point of a flush leaves files that open with the
// old content or the new content, never a mixture without names.
TEST(DenseStoreFlush, KilledMidFlushLeavesTheOldOrTheNewStore) {
  for (FlushStep stop : {FlushStep::Begin, FlushStep::IdMapWritten, FlushStep::VectorsWritten}) {
    TempDir dir;
    const auto base = dir / "s";
    {
      auto store = open_dense_store(base);
      ASSERT_TRUE(store);
      ASSERT_TRUE(upsert_dense_vector(**store, "old", vec(1)));
      ASSERT_TRUE(flush_dense_store(**store));
    }
    const auto outcome = testing::run_in_child([&] {
      auto store = open_dense_store(base);
      if (!store) return store.error().display();
      if (!upsert_dense_vector(**store, "old", vec(7)) || !upsert_dense_vector(**store, "new", vec(2))) {
        return std::string("upsert failed");
      }
      (void)flush_dense_store(**store, [&](FlushStep step) {  // the child dies inside
        if (step == stop) testing::die_now();
      });
      return std::string("survived");
    });
    ASSERT_TRUE(outcome.killed) << outcome.output;
    auto store = open_dense_store(base, DenseAccess::ReadOnly);
    ASSERT_TRUE(store) << store.error().display();
    auto hits = query_dense_index(**store, vec(7), 5);
    ASSERT_TRUE(hits);
    const auto names = names_of(*hits);
    const std::size_t vectors = (*store)->backend->len();
    if (stop == FlushStep::VectorsWritten) {
      EXPECT_EQ(vectors, 2u);
      EXPECT_EQ(names.front(), "old") << "the new vector of old";
      EXPECT_NEAR(hits->front().second, dot(vec(7), vec(7)), 0.1f * dot(vec(7), vec(7)));
      EXPECT_EQ(names.size(), 2u);
    } else {
      EXPECT_EQ(vectors, 1u);
      EXPECT_EQ(names, (std::vector<std::string>{"old"}));
      auto old = query_dense_index(**store, vec(1), 1);
      ASSERT_TRUE(old);
      EXPECT_NEAR(old->front().second, dot(vec(1), vec(1)), 0.1f * dot(vec(1), vec(1))) << "old content";
    }
  }
}

}  // namespace
}  // namespace tamrow::retrieval
