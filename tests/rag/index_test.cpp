// The store directory: opening, persisting with the manifest, orphans, the
// writer lock, crash safety of a persist, and a filtered hybrid top-k that
// fuses the dense and the full-text rankings.

#include "base/files.hpp"
#include "base/files_fault.hpp"
#include "rag/child.hpp"
#include "rag/fuse.hpp"
#include "rag/index.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tamrow::rag {
namespace {

using testing::TempDir;
namespace sfs = std::filesystem;

// Drives real store directories through opening, filling, persisting and reopening, each inside a
// temporary directory. Small builders make the data: a time, a vector that depends only on its
// seed, and a registry row. The tests fill the dense index, the full-text index and the registry
// separately, and full-text changes need their own commit. A persist then writes the dense file
// and the manifest, and a second open shows what reached the disk. Writers that must die or
// compete for a lock run in child processes, so that their locks and memory are separate from the
// parent's.
time::UtcTime at(std::int64_t secs, std::uint32_t nanos = 0) { return time::UtcTime{secs, nanos}; }

// 2025-05-02T09:30:00Z
constexpr std::int64_t kMay2 = 1746178200;

// The seed sets both the phase and the step of a sine, so near seeds give nearly parallel vectors
// and distant seeds unrelated ones. Seeds 1.0 and 1.05 have steps 0.113 and 0.11365 and are only
// about 0.27 radians apart at the 384th number. Seed 5.0 has step 0.165 and runs through several
// full turns against seed 1.0. The hybrid test relies on this order of distances.
std::vector<float> vec(float seed) {
  std::vector<float> v(retrieval::kEmbeddingDim);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(seed * 0.37f + static_cast<float>(i) * (0.1f + seed * 0.013f));
  return v;
}

TEST(StoreOpen, CreatesRegistryAndFullTextDirectoryButNoDenseFileOrManifest) {
  TempDir dir;
  // None of these nested directories exists yet, so the open has to create the parents as well.
  const auto root = dir / "a/b/rag";
  auto store = open_unified_index(root);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(sfs::exists(root / kRegistryFile));
  EXPECT_TRUE(sfs::is_directory(root / kLexicalDirName));
  EXPECT_FALSE(sfs::exists(root / kDenseFile));
  EXPECT_FALSE(sfs::exists(root / kManifestFile));
  // The dimension and bit width are already set although no dense file has been read.
  EXPECT_EQ((*store)->dim, 384u);
  EXPECT_EQ((*store)->bit_width, 4u);

  // A fixed clock makes built_at predictable, which lets the manifest be compared as a whole, byte
  // for byte.
  time::ManualClock clock(at(kMay2));
  ASSERT_TRUE(persist_unified_index(**store, clock));
  // A persist writes the dense file even when no vector was ever added.
  EXPECT_TRUE(sfs::exists(root / kDenseFile));
  // Every corpus is listed with its count, zero included, so a reader of the manifest need not
  // treat a missing key as zero.
  EXPECT_EQ(dir.read("a/b/rag/manifest.toml"),
            "model = \"\"\n"
            "dim = 384\n"
            "bit_width = 4\n"
            "built_at = \"2025-05-02T09:30:00+00:00\"\n"
            "\n"
            "[corpora]\n"
            "code = 0\n"
            "filesystem = 0\n"
            "lean = 0\n"
            "library = 0\n"
            "workspace = 0\n");
}

// The fraction grows in groups of three digits until it is exact. 1500000 ns needs six digits,
// .001500, because three would give .001 and lose 500 microseconds; a single nanosecond needs all
// nine; a whole second has no fraction at all.
TEST(StoreManifest, BuiltAtShowsTheFewestExactFractionDigits) {
  IndexManifest m;
  m.model = "bge";
  m.corpora = {{Corpus::Library, 12}};
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "2025-05-02T09:30:00+00:00"},
      {500000000, "2025-05-02T09:30:00.500+00:00"},
      {1500000, "2025-05-02T09:30:00.001500+00:00"},
      {1, "2025-05-02T09:30:00.000000001+00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    m.built_at = at(kMay2, nanos);
    // Only single lines are searched for here, since the whole layout is compared in the StoreOpen
    // test.
    const std::string toml = manifest_toml(m);
    EXPECT_NE(toml.find("built_at = \"" + text + "\"\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("library = 12\n"), std::string::npos);
    EXPECT_NE(toml.find("model = \"bge\"\n"), std::string::npos);
  }
}

TEST(StoreOpen, ARefusedDenseFileFailsTheOpenBeforeTheFullTextIndexIsMade) {
  TempDir dir;
  // The text is longer than a header, so the open gets as far as comparing the magic number and
  // does not stop at a file that is too short.
  dir.write("rag/unified.tvim", "garbage, but longer than a header");
  auto store = open_unified_index(dir / "rag");
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("load dense index"), std::string::npos) << store.error().message();
  EXPECT_NE(store.error().message().find("wrong magic number"), std::string::npos);
  // The dense file is loaded before the full-text directory is made, so a refused open leaves no
  // half-made store beside the bad file.
  EXPECT_FALSE(sfs::exists(dir / "rag" / kLexicalDirName));
}

// Builds a complete registry row in which only the id, corpus, native id and project vary. The 384
// in the model fields agrees with the dimension a new store reports.
Unit row(std::uint64_t id, Corpus corpus, std::string native, std::optional<std::string> project = std::nullopt) {
  Unit u;
  u.id = id;
  u.corpus = corpus;
  u.project = std::move(project);
  u.kind = "entry";
  u.native_id = std::move(native);
  u.content_sha = std::string(64, '0');
  u.model = "bge-small";
  u.model_dim = 384;
  u.model_ver = 1;
  u.excerpt = "excerpt";
  return u;
}

TEST(StoreOrphans, AreDenseIdsWithoutRegistryRows) {
  TempDir dir;
  auto store = open_unified_index(dir / "rag");
  ASSERT_TRUE(store);
  UnifiedIndex& s = **store;
  // The vectors lie end to end in one array: the first 384 numbers belong to id 10, the next 384
  // to id 20, and so on. Ids and vectors must therefore be appended in the same order.
  std::vector<float> flat;
  for (float seed : {1.0f, 2.0f, 3.0f}) {
    const auto v = vec(seed);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  // The vectors go in without registry rows, which is what makes all three ids orphans at first.
  ASSERT_TRUE(s.dense->add(std::vector<std::uint64_t>{10, 20, 30}, flat));
  auto all = dense_orphan_ids(s);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::uint64_t>{10, 20, 30})) << "empty registry: every dense id";
  // All three rows share the native id "k" and still stay separate, because a row is found by its
  // unit id.
  for (std::uint64_t id : {10u, 20u, 30u}) ASSERT_TRUE(upsert_unit_row(*s.registry, row(id, Corpus::Library, "k")));
  EXPECT_TRUE(dense_orphan_ids(s)->empty());
  // Deleting a row does not touch the dense index, so vector 20 stays behind and is reported as an
  // orphan again.
  ASSERT_TRUE(delete_unit_rows(*s.registry, {20}));
  EXPECT_EQ(*dense_orphan_ids(s), (std::vector<std::uint64_t>{20}));
}

// A writer that died between its full-text commit and its registry commit
// left documents no row owns: the next writer's open removes them and keeps
// the owned ones; a reader's open changes nothing.
TEST(StoreOrphans, FullTextDocumentsWithoutARowGoWhenAWriterOpens) {
  TempDir dir;
  const auto root = dir / "rag";
  // Both texts contain "heat", so one query finds either document, and the ids come from the
  // drafts themselves.
  const UnitDraft owned = build_unit(Corpus::Library, std::nullopt, "entry", "kept", 0, "heat flows downhill");
  const UnitDraft lost = build_unit(Corpus::Library, std::nullopt, "entry", "lost", 0, "heat flows uphill");
  {
    // The block closes the first writer before the store is opened again, so the later opens work
    // from what is on disk.
    auto store = open_unified_index(root);
    ASSERT_TRUE(store);
    UnifiedIndex& s = **store;
    // Both documents are indexed and committed but only one gets a row below, which is the state a
    // writer leaves when it dies between the two commits.
    for (const UnitDraft* u : {&owned, &lost}) ASSERT_TRUE(index_lexical_unit(*s.lexical, unit_id_of(*u), *u));
    ASSERT_TRUE(commit_lexical(*s.lexical));
    ASSERT_TRUE(upsert_unit_row(*s.registry, row(unit_id_of(owned), Corpus::Library, "kept")));
  }
  // Sorting takes the ranking out of the comparison, since the test is about which documents
  // remain. The value_or keeps a failed search from being dereferenced after EXPECT_TRUE has
  // recorded it.
  auto hits = [](UnifiedIndex& s) {
    std::vector<std::uint64_t> ids;
    auto found = search_lexical(*s.lexical, "heat", 10);
    EXPECT_TRUE(found);
    for (const auto& h : found.value_or(std::vector<LexicalHit>{})) ids.push_back(h.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // Which of the two computed ids is smaller is not known here, so the expected list is sorted
  // just like the hits.
  std::vector<std::uint64_t> both = {unit_id_of(owned), unit_id_of(lost)};
  std::sort(both.begin(), both.end());
  {
    // The reader can name the orphan but leaves it in place. Its block ends before the writer
    // opens, so the cleaning seen afterwards is the writer's alone.
    auto reader = open_unified_index(root, StoreAccess::ReadOnly);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(*lexical_orphan_ids(**reader), std::vector<std::uint64_t>{unit_id_of(lost)});
    EXPECT_EQ(hits(**reader), both) << "a reader removes nothing";
  }
  auto writer = open_unified_index(root);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_TRUE(lexical_orphan_ids(**writer)->empty());
  EXPECT_EQ(hits(**writer), std::vector<std::uint64_t>{unit_id_of(owned)});
}

TEST(StoreLock, ASecondWriterProcessFailsAndReadersStillOpen) {
  TempDir dir;
  const auto root = dir / "rag";
  // This store stays open to the end of the test, so its lock is held while both children run.
  auto first = open_unified_index(root);
  ASSERT_TRUE(first);
  // The child returns the error text as its output, which brings the refusal from the other
  // process back to the parent for comparison.
  const auto writer = testing::run_in_child([&] {
    auto second = open_unified_index(root);
    return second ? std::string("opened") : second.error().message();
  });
  EXPECT_EQ(writer.exit_code, 0);
  EXPECT_EQ(writer.output, "retrieval store " + root.string() + " is open for writing in another process (lock " +
                               (root / kStoreLockFile).string() + " is held)");
  // The read-only open succeeds beside the live writer, but each of the three ways to write is
  // refused with a message of its own. Joining them with line breaks lets one comparison check all
  // three.
  const auto reader = testing::run_in_child([&] {
    auto r = open_unified_index(root, StoreAccess::ReadOnly);
    if (!r) return r.error().message();
    auto persisted = persist_unified_index(**r);
    auto row_written = upsert_unit_row(*(*r)->registry, row(1, Corpus::Library, "k"));
    auto indexed = index_lexical_unit(*(*r)->lexical, 1, build_unit(Corpus::Library, std::nullopt, "entry", "k", 0, "x"));
    return (persisted ? std::string("persisted") : persisted.error().message()) + "\n" +
           (row_written ? std::string("row written") : row_written.error().message()) + "\n" +
           (indexed ? std::string("indexed") : indexed.error().message());
  });
  EXPECT_EQ(reader.output, "retrieval store " + root.string() + " was opened read-only\n" +
                               "the unit registry was opened read-only\n" + "full-text index " +
                               (root / kLexicalDirName).string() + " was opened read-only");
}

// A writer killed anywhere in a persist leaves a store that opens, with the
// old or the new dense index.
TEST(StorePersist, KilledMidPersistLeavesAStoreThatOpens) {
  // Each round starts from a fresh store and kills the writer at one step: before anything is
  // written, after the dense file, or after the manifest.
  for (PersistStep stop : {PersistStep::Begin, PersistStep::DenseWritten, PersistStep::ManifestWritten}) {
    TempDir dir;
    const auto root = dir / "rag";
    {
      auto store = open_unified_index(root);
      ASSERT_TRUE(store);
      // Id 1 marks the old state and ids 2 and 3 the new one, so the ids found later tell which
      // dense file survived.
      ASSERT_TRUE((*store)->dense->add(std::vector<std::uint64_t>{1}, vec(1)));
      ASSERT_TRUE(persist_unified_index(**store));
    }
    const std::string old_manifest = dir.read("rag/manifest.toml");
    const auto outcome = testing::run_in_child([&] {
      auto store = open_unified_index(root);
      if (!store) return store.error().message();
      (void)(*store)->dense->remove(1);
      // The inline lambda joins the two vectors in the order of the ids, because add takes one
      // flat array.
      if (!(*store)->dense->add(std::vector<std::uint64_t>{2, 3}, [] {
            auto a = vec(2), b = vec(3);
            a.insert(a.end(), b.begin(), b.end());
            return a;
          }())) {
        return std::string("add failed");
      }
      (void)persist_unified_index(**store, time::system_clock(), [&](PersistStep step) {  // dies inside
        // The callback runs inside the persist, so the process dies with later steps undone.
        // "survived" can only be returned if the chosen step was never reported.
        if (step == stop) testing::die_now();
      });
      return std::string("survived");
    });
    ASSERT_TRUE(outcome.killed) << outcome.output;
    // Opened read-only because a writer's open clears away leftovers; this way the search for .tmp
    // names below sees the directory as the killed process left it.
    auto store = open_unified_index(root, StoreAccess::ReadOnly);
    ASSERT_TRUE(store) << store.error().message();
    auto ids = (*store)->dense->all_ids();
    std::sort(ids.begin(), ids.end());
    // At Begin the dense file is still the old one. From DenseWritten on it has been replaced,
    // even if the manifest has not.
    if (stop == PersistStep::Begin) {
      EXPECT_EQ(ids, (std::vector<std::uint64_t>{1}));
    } else {
      EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 3}));
    }
    // For the first two steps the manifest must still hold its old bytes. After DenseWritten this
    // means a new dense file beside an old manifest, and the store has to open in that state too.
    EXPECT_TRUE(stop == PersistStep::ManifestWritten || dir.read("rag/manifest.toml") == old_manifest);
    for (const auto& e : sfs::directory_iterator(root)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "only a leftover temporary: "
                                                                               << e.path();
    }
  }
}

// A writer killed inside an index save leaves a partial copy beside the
// index; the next writer to open the store removes it, a reader does not.
TEST(StorePersist, TheNextWriterRemovesTheTemporaryOfAKilledSave) {
  TempDir dir;
  const auto root = dir / "rag";
  { ASSERT_TRUE(open_unified_index(root)); }
  // The name comes from the function that names temporaries for atomic writes, so the planted file
  // looks like one a real save would leave.
  const auto left = fs::atomic_tmp_path(root / kDenseFile);
  dir.write(sfs::relative(left, dir.path()).string(), "a partial copy of the index");
  sfs::last_write_time(left, sfs::last_write_time(left) - std::chrono::hours(1));
  {
    // The reader opens and closes first; had the writer come first, there would be nothing left
    // for the reader to spare.
    auto reader = open_unified_index(root, StoreAccess::ReadOnly);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_TRUE(sfs::exists(left)) << "a reader holds no lock: the save may be live";
  }
  auto writer = open_unified_index(root);
  ASSERT_TRUE(writer) << writer.error().message();
  EXPECT_FALSE(sfs::exists(left));
  EXPECT_TRUE(sfs::exists(root / kRegistryFile));
}

// Every lock a write takes, tried from another thread whenever a save
// flushes a file to disk: a save may hold them only while it copies what
// changed, never while it waits for the disk.
UnifiedIndex* saving_store = nullptr;
// Counts flushes, so that a save which never reached the hook cannot pass for one that held no
// locks.
int save_syncs = 0;
// Collects the names of locks found taken, over both saves of the test.
std::vector<std::string> held_during_sync;
// The hook is a plain function pointer and cannot capture anything, which is why the store and the
// results live in globals.
int fsync_trying_locks(int fd) {
  ++save_syncs;
  // A separate thread is needed because a thread must not call try_lock on a standard mutex it
  // already owns. The join ends the attempt before the flush goes on, so the locks are tried while
  // the save is still waiting.
  std::thread([] {
    UnifiedIndex& s = *saving_store;
    // Records the name only when the lock could not be taken, and hands the result back so that
    // the caller unlocks just what it got.
    auto note = [](bool taken, const char* name) {
      if (!taken) held_during_sync.emplace_back(name);
      return taken;
    };
    if (note(s.sync_lock.try_lock(), "sync_lock")) s.sync_lock.unlock();
    if (note(s.backend_lock.try_lock(), "backend_lock")) s.backend_lock.unlock();
    if (note(s.registry->mutex.try_lock(), "registry")) s.registry->mutex.unlock();
    if (note(s.lexical->writer_mutex.try_lock(), "full-text writer")) s.lexical->writer_mutex.unlock();
  }).join();
  // The real call still runs, so the saved files are flushed as usual.
  return fs::fault::real_writer_calls().fsync(fd);
}

TEST(StorePersist, WritesAreNotHeldWhileASaveWaitsForTheDisk) {
  TempDir dir;
  auto opened = open_unified_index(dir / "rag");
  ASSERT_TRUE(opened);
  UnifiedIndex& s = **opened;
  // Set before the hook is installed, since the hook dereferences this pointer on each flush.
  saving_store = &s;
  held_during_sync.clear();
  // The table of calls is shared by the whole process, so the old entries are kept and put back
  // after the saves.
  const auto saved_calls = fs::fault::writer_calls();
  fs::fault::writer_calls().fsync = &fsync_trying_locks;
  // The first save writes the dense file whole, the second appends to its
  // log; both write the manifest.
  for (std::uint64_t id : {1, 2}) {
    ASSERT_TRUE(s.dense->add(std::vector<std::uint64_t>{id}, vec(static_cast<float>(id))));
    ASSERT_TRUE(index_lexical_unit(*s.lexical, id, build_unit(Corpus::Library, std::nullopt, "entry",
                                                               fmt::format("k{}", id), 0, "quartz")));
    ASSERT_TRUE(commit_lexical(*s.lexical));
    ASSERT_TRUE(upsert_unit_row(*s.registry, row(id, Corpus::Library, fmt::format("k{}", id))));
    // Reset after the commits, so only flushes made during the persist are counted.
    save_syncs = 0;
    ASSERT_TRUE(persist_unified_index(s));
    EXPECT_GE(save_syncs, 2) << "the dense file and the manifest are flushed";
  }
  fs::fault::writer_calls() = saved_calls;
  // The log file exists only if the second save appended to it, which shows that both ways of
  // saving ran under the hook.
  EXPECT_TRUE(sfs::exists(dir / "rag" / (std::string(kDenseFile) + ".log")));
  // Comparing with an empty list, not just testing for emptiness, prints the names of the held
  // locks when this fails.
  EXPECT_EQ(held_during_sync, std::vector<std::string>{});
  auto back = open_unified_index(dir / "rag", StoreAccess::ReadOnly);
  ASSERT_TRUE(back) << back.error().message();
  // One vector comes from the whole file and one from the log, so a length of 2 needs both to be
  // read.
  EXPECT_EQ((*back)->dense->len(), 2u);
}

// Commits go to write-ahead logs that only checkpoints flush; a save
// checkpoints them, so the database files alone (as a power cut may leave
// them, without their logs) hold every row and text behind saved vectors.
TEST(StorePersist, ASaveLeavesRowsAndTextsInTheFilesWithoutTheirLogs) {
  TempDir dir;
  const auto root = dir / "rag";
  auto opened = open_unified_index(root);
  ASSERT_TRUE(opened);
  UnifiedIndex& s = **opened;
  // The same id 7 goes into all three parts, so each copied file can be checked for it by itself.
  ASSERT_TRUE(s.dense->add(std::vector<std::uint64_t>{7}, vec(1)));
  ASSERT_TRUE(index_lexical_unit(*s.lexical, 7, build_unit(Corpus::Library, std::nullopt, "entry", "k", 0, "quartz")));
  ASSERT_TRUE(commit_lexical(*s.lexical));
  ASSERT_TRUE(upsert_unit_row(*s.registry, row(7, Corpus::Library, "k")));
  ASSERT_TRUE(persist_unified_index(s));

  const auto copy = dir / "copy";
  sfs::create_directories(copy / kLexicalDirName);
  // Only the main database files are copied, without the logs beside them. The store is still open
  // at this point, because SQLite checkpoints when the last connection closes, and that could hide
  // a save that did not.
  sfs::copy_file(root / kRegistryFile, copy / kRegistryFile);
  sfs::copy_file(root / kLexicalDirName / kLexicalDbFile, copy / kLexicalDirName / kLexicalDbFile);
  // The copy has no dense file, so the registry and the full-text index are opened one by one and
  // not as a store.
  auto registry = open_registry(copy);
  ASSERT_TRUE(registry) << registry.error().message();
  EXPECT_EQ(*select_unit_ids(**registry, {}), (std::vector<std::uint64_t>{7}));
  auto lexical = open_lexical_index(copy / kLexicalDirName);
  ASSERT_TRUE(lexical) << lexical.error().message();
  auto hits = search_lexical(**lexical, "quartz", 5);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().id, 7u);
}

// The hybrid query's use of the store: registry filter, allow-listed dense
// search, filtered full-text search, fusion, then the filter again, k, and
// the rows read back.
TEST(StoreHybrid, FilteredTopKFusesDenseAndFullTextRankings) {
  TempDir dir;
  auto opened = open_unified_index(dir / "rag");
  ASSERT_TRUE(opened);
  UnifiedIndex& s = **opened;

  struct Doc {
    Corpus corpus;
    std::string native;
    std::string text;
    float seed;
  };
  // The seeds set the distance from the query, which uses 1.0. The filesystem note at 1.02 is
  // nearer than jones2019 at 1.05, so it would take second place if the corpus filter failed.
  const std::vector<Doc> docs = {
      {Corpus::Library, "smith2020", "spectral graph theory and expanders", 1.0f},
      {Corpus::Library, "jones2019", "expander graphs in coding theory", 1.05f},
      {Corpus::Library, "lee2021", "protein folding with deep networks", 5.0f},
      {Corpus::Filesystem, "notes.md", "expander graphs notes on spectral gaps", 1.02f},
      {Corpus::Library, "kim2018", "spectral methods for graphs", 9.0f},
  };
  // Both lists follow the order of docs, so ids[0] is smith2020 and ids[4] is kim2018 in the
  // checks below.
  std::vector<std::uint64_t> ids;
  std::vector<float> flat;
  for (const Doc& d : docs) {
    const UnitDraft draft = build_unit(d.corpus, std::nullopt, "entry", d.native, 0, d.text);
    // The id is computed from corpus, kind, native id and position, not from the text.
    const std::uint64_t id = compute_unit_id({d.corpus, draft.kind, draft.native_id, draft.ord});
    ids.push_back(id);
    const auto v = vec(d.seed);
    flat.insert(flat.end(), v.begin(), v.end());
    ASSERT_TRUE(index_lexical_unit(*s.lexical, id, draft));
    Unit u = row(id, d.corpus, d.native);
    u.excerpt = truncate_chars(d.text, kExcerptChars);
    ASSERT_TRUE(upsert_unit_row(*s.registry, u));
  }
  ASSERT_TRUE(commit_lexical(*s.lexical));
  {
    // Adding vectors takes the lock exclusively, while the search below shares it with other
    // readers.
    std::unique_lock lock(s.backend_lock);
    ASSERT_TRUE(s.dense->add(ids, flat));
  }
  ASSERT_TRUE(check_embedding_model(*s.registry, "bge-small", Corpus::Library));

  const auto query_vec = vec(1.0f);
  const std::string query_text = "spectral graphs";
  const std::size_t k = 3;
  UnitFilter filter;
  filter.corpus = Corpus::Library;

  std::vector<std::uint64_t> dense_ids;
  std::vector<std::uint64_t> allowed;
  {
    std::shared_lock lock(s.backend_lock);
    auto selected = select_unit_ids(*s.registry, filter);
    ASSERT_TRUE(selected);
    // A row may exist without a vector, so the allow-list keeps only ids that the dense index
    // really holds.
    for (std::uint64_t id : *selected) {
      if (s.dense->contains(id)) allowed.push_back(id);
    }
    ASSERT_EQ(allowed.size(), 4u);
    // Asking for two leaves kim2018 out of the dense ranking, so it can reach the result only
    // through the full text.
    auto hits = s.dense->search_within(query_vec, 2, allowed);  // the two nearest
    ASSERT_TRUE(hits);
    dense_ids = hits->ids;
  }
  // The filesystem note contains both "spectral" and "graphs", so without this filter it would be
  // a full-text hit as well.
  LexicalFilter lexical_filter;
  lexical_filter.corpus = Corpus::Library;
  auto lexical = search_lexical(*s.lexical, query_text, 2 * k, lexical_filter);
  ASSERT_TRUE(lexical);
  std::vector<std::uint64_t> lexical_ids;
  for (const LexicalHit& h : *lexical) lexical_ids.push_back(h.id);

  // Dense: smith (its own vector), then jones (closest seed); full text:
  // the library documents with "spectral" and "graphs" (jones has "graphs"
  // but not "spectral", smith has "graph" but not "graphs").
  ASSERT_EQ(dense_ids.size(), 2u);
  EXPECT_EQ(dense_ids[0], ids[0]);
  EXPECT_EQ(dense_ids[1], ids[1]);
  EXPECT_EQ(lexical_ids, (std::vector<std::uint64_t>{ids[4]}));

  std::vector<std::uint64_t> fused;
  // smith2020 and kim2018 each head one list and score 1/61, and jones2019, second in the dense
  // list, scores 1/62. The two leaders are therefore ordered by id.
  for (std::uint64_t id : rrf_fuse(dense_ids, lexical_ids)) {
    if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) fused.push_back(id);
  }
  if (fused.size() > k) fused.resize(k);
  // kim2018 is first in the full text and far down the dense list: it ties
  // with smith2020 (1/61 each) or trails it; either way the filesystem note,
  // close in both, never appears.
  std::vector<float> scores;
  // The scores are made from the final positions, 1, 1/2 and 1/3, so each result can be matched to
  // its place in the fused list.
  for (std::size_t i = 0; i < fused.size(); ++i) scores.push_back(1.0f / static_cast<float>(i + 1));
  auto results = fetch_scored_units(*s.registry, fused, scores);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), k);
  std::vector<std::string> natives;
  for (const ScoredUnit& u : *results) {
    EXPECT_EQ(u.corpus, Corpus::Library);
    natives.push_back(u.native_id);
  }
  const std::uint64_t smith = ids[0], kim = ids[4];
  // The ids are computed, so the test works out which of the tied pair is smaller and does not
  // assume it.
  const std::string first_expected = smith < kim ? "smith2020" : "kim2018";
  const std::string second_expected = smith < kim ? "kim2018" : "smith2020";
  EXPECT_EQ(natives, (std::vector<std::string>{first_expected, second_expected, "jones2019"}));
  // Exact comparison of floats is fine here because the stored score came from the same division.
  EXPECT_EQ((*results)[0].score, 1.0f);
  EXPECT_EQ((*results)[2].score, 1.0f / 3.0f);
}

}  // namespace
}  // namespace tamrow::rag
