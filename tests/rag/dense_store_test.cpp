// The stand-alone dense store: files, id maps, upserts, queries, flushing,
// the writer lock and crash safety of a flush.

#include "rag/child.hpp"
#include "retrieval/dense.hpp"
#include "retrieval/tvim.hpp"
#include "support/clustered_vectors.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// ---- saves that append to a change log ---------------------------------------

// Rows of `set` from `first`, `count` of them, under ids first + 1 ...
std::vector<float> rows_of(const testing::VectorSet& set, std::size_t first, std::size_t count) {
  return std::vector<float>(set.vectors.begin() + static_cast<std::ptrdiff_t>(first * set.dim),
                            set.vectors.begin() + static_cast<std::ptrdiff_t>((first + count) * set.dim));
}
std::vector<std::uint64_t> ids_from(std::size_t first, std::size_t count) {
  std::vector<std::uint64_t> ids(count);
  for (std::size_t i = 0; i < count; ++i) ids[i] = first + i + 1;
  return ids;
}

// What a backend answers: its ids, sorted, and the top 10 of each query and
// of each query within every third id, scores and ids exactly.
std::string answers(const DenseBackend& backend, const testing::VectorSet& set) {
  std::string out;
  auto ids = backend.all_ids();
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t id : ids) out += std::to_string(id) + ",";
  std::vector<std::uint64_t> allow;
  for (std::uint64_t id : ids)
    if (id % 3 == 0) allow.push_back(id);
  for (std::size_t q = 0; q < set.query_count(); ++q) {
    const std::span<const float> query(set.queries.data() + q * set.dim, set.dim);
    for (const auto& hits : {backend.search(query, 10), backend.search_within(query, 10, allow)}) {
      if (!hits) return "search failed: " + hits.error().display();
      out += "\n";
      for (std::size_t i = 0; i < hits->ids.size(); ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &hits->scores[i], sizeof bits);
        out += std::to_string(hits->ids[i]) + ":" + std::to_string(bits) + " ";
      }
    }
  }
  return out;
}

// A backend of the first `n` vectors of `set`, saved whole at `path`.
std::unique_ptr<DenseBackend> saved_backend(const fs::Path& path, const testing::VectorSet& set, std::size_t n) {
  auto backend = new_dense_backend();
  EXPECT_TRUE(backend->add(ids_from(0, n), rows_of(set, 0, n)));
  EXPECT_TRUE(backend->save_changes(path));
  return backend;
}

// The changes between saves: adds, removals, replacements (a removal and an
// add of the same id), and enough new vectors for centroids to be fitted
// and the waiting vectors encoded again.
void change(DenseBackend& backend, const testing::VectorSet& set, std::size_t round) {
  const std::size_t base = 400 + round * 300;
  ASSERT_TRUE(backend.add(ids_from(base, 40), rows_of(set, base, 40)));
  for (std::size_t i = 0; i < 10; ++i) (void)backend.remove(round * 37 + i * 7 + 1);
  for (std::uint64_t id : {round * 37 + 10, round * 37 + 20}) {
    (void)backend.remove(id);
    ASSERT_TRUE(backend.add(std::vector<std::uint64_t>{id}, rows_of(set, base + 100 + id % 50, 1)));
  }
  ASSERT_TRUE(backend.add(ids_from(base + 40, 230), rows_of(set, base + 40, 230)));
}

// A file saved whole and then through several appended frames reads back
// with the answers of the index it was saved from, exactly; so does a copy
// of the same index written whole.
TEST(DenseChangeLog, AFileWithItsLogAnswersExactlyAsTheIndexSavedAndAWholeCopy) {
  TempDir dir;
  const auto set = testing::clustered_vectors(1700, 12, kEmbeddingDim, 20, 5);
  const auto path = dir / "v.tvim";
  auto backend = saved_backend(path, set, 400);
  const std::string whole = file_text(path);
  EXPECT_FALSE(std::filesystem::exists(dense_log_path(path)));
  const std::size_t centroids = backend->quantiser().centroids;
  for (std::size_t round = 0; round < 3; ++round) {
    change(*backend, set, round);
    ASSERT_TRUE(backend->save_changes(path));
  }
  EXPECT_GT(backend->quantiser().centroids, centroids) << "the changes fitted centroids";
  EXPECT_EQ(file_text(path), whole) << "the file itself was not written again";
  EXPECT_TRUE(std::filesystem::exists(dense_log_path(path)));
  ASSERT_TRUE(backend->save(dir / "copy.tvim"));

  const std::string expected = answers(*backend, set);
  for (const auto& file : {path, dir / "copy.tvim"}) {
    auto back = load_dense_backend(file);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(answers(**back, set), expected) << file;
    EXPECT_EQ((*back)->quantiser().centroids, backend->quantiser().centroids) << file;
  }

  // Read back, the file and its log take further frames as well.
  auto back = load_dense_backend(path);
  ASSERT_TRUE(back);
  change(**back, set, 3);
  ASSERT_TRUE((*back)->save_changes(path));
  EXPECT_EQ(file_text(path), whole);
  auto again = load_dense_backend(path);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(answers(**again, set), answers(**back, set));
}

// The log grows until it outgrows its share of the file; that save writes
// the file whole and removes the log, and a whole save of an index whose
// changes were logged gives the file a new generation, so a log left beside
// it by a crash is not applied.
TEST(DenseChangeLog, ALogIsFoldedIntoItsFileOnceItOutgrowsItsShare) {
  TempDir dir;
  const auto set = testing::clustered_vectors(12000, 2, kEmbeddingDim, 20, 6);
  const auto path = dir / "v.tvim";
  auto backend = saved_backend(path, set, 2000);
  std::string file = file_text(path);
  std::size_t log_size = 0;
  bool folded = false;
  for (std::size_t at = 2000; at < 12000 && !folded; at += 1000) {
    ASSERT_TRUE(backend->add(ids_from(at, 1000), rows_of(set, at, 1000)));
    ASSERT_TRUE(backend->save_changes(path));
    if (file_text(path) == file) {
      const auto grown = std::filesystem::file_size(dense_log_path(path));
      EXPECT_GT(grown, log_size);
      log_size = grown;
      continue;
    }
    folded = true;
    EXPECT_GE(log_size, kDenseLogFoldBytes / 2) << "the log had grown before it was folded";
    EXPECT_FALSE(std::filesystem::exists(dense_log_path(path)));
    auto back = load_dense_backend(path);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)->len(), at + 1000);
  }
  ASSERT_TRUE(folded);

  // An old log put back beside the newer file is not applied.
  const std::string stale_file = file_text(path);
  ASSERT_TRUE(backend->add(ids_from(20000, 3), rows_of(set, 11000, 3)));
  ASSERT_TRUE(backend->save_changes(path));
  const std::string stale_log = file_text(dense_log_path(path));
  ASSERT_TRUE(backend->remove(20001));
  ASSERT_TRUE(backend->save(path));
  {
    std::ofstream(dense_log_path(path), std::ios::binary) << stale_log;
  }
  auto back = load_dense_backend(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_FALSE((*back)->contains(20001));
  EXPECT_TRUE((*back)->contains(20002));
  EXPECT_NE(file_text(path), stale_file);
}

// A file of the third format reads as the fourth of generation 0 and
// answers alike; its first save writes the whole file.
TEST(DenseChangeLog, AFileOfTheThirdFormatLoadsAndIsWrittenWholeFirst) {
  TempDir dir;
  const auto set = testing::clustered_vectors(300, 4, kEmbeddingDim, 5, 7);
  auto backend = new_dense_backend();
  ASSERT_TRUE(backend->add(ids_from(0, 300), rows_of(set, 0, 300)));
  const auto path = dir / "v.tvim";
  ASSERT_TRUE(backend->save(path));
  std::string third = file_text(path);
  const std::uint32_t three = 3;
  std::memcpy(third.data() + 4, &three, 4);
  third.erase(48, 8);  // the generation
  { std::ofstream(path, std::ios::binary) << third; }
  auto back = load_dense_backend(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ((*back)->quantiser().format_version, 4u);
  EXPECT_EQ(answers(**back, set), answers(*backend, set));
  ASSERT_TRUE((*back)->remove(5));
  ASSERT_TRUE((*back)->save_changes(path));
  EXPECT_FALSE(std::filesystem::exists(dense_log_path(path)));
  EXPECT_EQ(file_text(path).size(), third.size() + 8 - (8 + 16 + kEmbeddingDim / 2));
}

// Every write call of a save may be the last: the process is killed after
// the first `budget` bytes reach the log (or the file, for a whole save).
int write_budget = 0;
ssize_t write_until_killed(int fd, const void* buf, size_t n) {
  if (write_budget <= 0) testing::die_now();
  const size_t part = std::min(n, static_cast<size_t>(write_budget));
  write_budget -= static_cast<int>(part);
  const ssize_t done = ::write(fd, buf, part);
  if (write_budget <= 0) testing::die_now();
  return done;
}
int fsync_killed(int) { testing::die_now(); }

// A save killed at any byte of its frame, or just before its sync, leaves a
// file and log that read back as before the save or after it; the next
// writer's frame follows what was whole, and reads back too.
TEST(DenseChangeLog, KilledAtAnyPointOfAnAppendedSaveLeavesTheOldOrTheNewIndex) {
  const auto set = testing::clustered_vectors(1400, 6, kEmbeddingDim, 20, 8);
  TempDir fixture;
  const auto path = fixture / "v.tvim";
  {
    auto backend = saved_backend(path, set, 400);
    change(*backend, set, 0);
    ASSERT_TRUE(backend->save_changes(path));  // a log of one frame
  }
  auto old_state = load_dense_backend(path);
  ASSERT_TRUE(old_state);
  const std::string before = answers(**old_state, set);
  change(**old_state, set, 1);
  const std::string after = answers(**old_state, set);
  const auto log_before = std::filesystem::file_size(dense_log_path(path));
  (*old_state).reset();

  // The frame's size, from a save that finishes.
  std::size_t frame = 0;
  {
    TempDir dir;
    std::filesystem::copy(fixture.path(), dir.path(), std::filesystem::copy_options::recursive);
    auto backend = load_dense_backend(dir / "v.tvim");
    ASSERT_TRUE(backend);
    change(**backend, set, 1);
    ASSERT_TRUE((*backend)->save_changes(dir / "v.tvim"));
    frame = std::filesystem::file_size(dense_log_path(dir / "v.tvim")) - log_before;
  }
  ASSERT_GT(frame, tvim::kLogFrameBytes);
  struct Cut {
    std::size_t budget;  // bytes written before the kill; frame: killed at the sync
    bool new_state;
  };
  const std::vector<Cut> cuts = {{0, false},         {3, false},         {8, false},
                                 {frame / 2, false}, {frame - 8, false}, {frame - 1, false},
                                 {frame, true}};
  for (const Cut& cut : cuts) {
    TempDir dir;
    std::filesystem::copy(fixture.path(), dir.path(), std::filesystem::copy_options::recursive);
    const auto target = dir / "v.tvim";
    const auto outcome = testing::run_in_child([&] {
      auto backend = load_dense_backend(target);
      if (!backend) return backend.error().display();
      change(**backend, set, 1);
      write_budget = static_cast<int>(cut.budget);
      fs::fault::writer_calls().write = &write_until_killed;
      fs::fault::writer_calls().fsync = &fsync_killed;
      (void)(*backend)->save_changes(target);
      return std::string("survived");
    });
    ASSERT_TRUE(outcome.killed) << cut.budget << ": " << outcome.output;
    auto back = load_dense_backend(target);
    ASSERT_TRUE(back) << cut.budget << ": " << back.error().display();
    // Killed before its sync, the frame may still have reached the file
    // whole: then the new index is read.
    const std::string got = answers(**back, set);
    EXPECT_EQ(got, cut.new_state ? after : before) << "killed after " << cut.budget << " bytes";

    // The next save appends after what was whole.
    change(**back, set, 2);
    ASSERT_TRUE((*back)->save_changes(target));
    auto next = load_dense_backend(target);
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_EQ(answers(**next, set), answers(**back, set)) << "killed after " << cut.budget << " bytes";
  }
}

// Centroid fits run on a thread of the backend's own: fed vectors in ones
// and in batches, with searches between, it answers exactly as an index
// that fits inside its adds, and a removal while a fit runs is kept.
TEST(DenseBackendFits, ABackendAnswersAsAnIndexThatFitsInsideItsAdds) {
  const auto set = testing::clustered_vectors(2600, 6, kEmbeddingDim, 20, 3);
  auto backend = new_dense_backend();
  tvim::QuantIndex inline_fits(kEmbeddingDim);
  std::size_t next = 0;
  while (next < set.size()) {
    const std::size_t count = next % 7 == 3 ? std::min<std::size_t>(90, set.size() - next) : 1;
    std::vector<std::uint64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = next + i;
    const std::span<const float> rows(set.vectors.data() + next * kEmbeddingDim, count * kEmbeddingDim);
    ASSERT_TRUE(backend->add(ids, rows));
    ASSERT_TRUE(inline_fits.add(ids, rows));
    if (next % 13 == 5) {
      ASSERT_TRUE(backend->remove(next / 2));
      ASSERT_TRUE(inline_fits.remove(next / 2));
    }
    next += count;
    if (next % 400 < count || next == set.size()) {
      for (std::size_t q = 0; q < set.query_count(); ++q) {
        const std::span<const float> query(set.queries.data() + q * kEmbeddingDim, kEmbeddingDim);
        auto got = backend->search(query, 10);
        auto want = inline_fits.search(query, 10);
        ASSERT_TRUE(got && want);
        EXPECT_EQ(got->ids, want->ids) << next << " vectors";
        EXPECT_EQ(got->scores, want->scores) << next << " vectors";
      }
    }
  }
  EXPECT_EQ(backend->quantiser().centroids, inline_fits.centroids());
  EXPECT_EQ(backend->quantiser().fitted_on, inline_fits.fitted_on());
  EXPECT_GE(inline_fits.centroids(), 20u);
}

// A log whose frame checks but does not fit its file is refused with the
// reason, not read as a shorter index.
TEST(DenseChangeLog, AFrameThatChecksButDoesNotApplyFailsTheLoad) {
  tvim::QuantIndex index(8);
  ASSERT_TRUE(index.add(std::vector<std::uint64_t>{1, 2}, std::vector<float>(16, 0.5f)));
  index.set_generation(77);
  index.forget_changes();
  const std::string file = index.serialize();
  std::string payload(16, '\0');
  const std::uint32_t before = 3;  // the file has no centroid
  std::memcpy(payload.data(), &before, 4);
  std::memcpy(payload.data() + 4, &before, 4);
  auto parsed = tvim::QuantIndex::parse(file);
  ASSERT_TRUE(parsed);
  auto read = tvim::apply_log(*parsed, tvim::log_header(8, 77) + tvim::log_frame(77, 0, payload));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "frame 0: tvim log: change extends an index of 3 centroids, this one has 0");
  auto other = tvim::apply_log(*parsed, tvim::log_header(8, 78) + tvim::log_frame(78, 0, payload));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->applies);
  EXPECT_EQ(parsed->size(), 2u);
}

}  // namespace
}  // namespace tamrow::retrieval
