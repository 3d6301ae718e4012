// The corpus sync engine over a real store directory and a word-bag
// embedder: what is embedded, kept, removed and refused, project scoping of
// the filesystem corpus, and the maintenance steps (prune, doctor, wipe).

#include "fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/lexical.hpp"
#include "rag/sync.hpp"
#include "base/files.hpp"
#include "base/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <limits>

namespace tamrow::rag {
namespace {

using testing::BagEmbedder;
using testing::TempDir;
namespace sfs = std::filesystem;

// The text plays no part in a unit's identity: two drafts with the same kind, key and ordinal get
// the same id whatever they say. Several tests rely on this to change a text in place or to
// describe one unit twice.
UnitDraft lib_unit(const std::string& key, const std::string& text, std::string kind = "entry", std::uint32_t ord = 0) {
  return build_unit(Corpus::Library, std::nullopt, std::move(kind), key, ord, text);
}

// Keys run from k0 to k(n-1) and the text depends only on the index and the tag. Calling it twice
// gives equal units, a smaller n gives a prefix of a larger set, and another tag keeps the ids
// while changing every digest.
std::vector<UnitDraft> lib_units(std::size_t n, const std::string& tag = "") {
  std::vector<UnitDraft> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(lib_unit(fmt::format("k{}", i), fmt::format("passage {} {}", i, tag)));
  return out;
}

// Fills the filter by position, so a test can select by native id or by kind alone and pass
// nullopt for the rest.
UnitFilter filter(std::optional<Corpus> corpus, std::optional<std::string> project,
                  std::optional<std::string> kind = std::nullopt,
                  std::optional<std::vector<std::string>> native_ids = std::nullopt) {
  UnitFilter f;
  f.corpus = corpus;
  f.project = std::move(project);
  f.kind = std::move(kind);
  f.native_ids = std::move(native_ids);
  return f;
}

// A fresh index in its own temporary directory. The directory is declared before the index because
// members are destroyed in reverse order: the index has to close its files before the directory
// object goes.
struct Store {
  TempDir dir;
  std::unique_ptr<UnifiedIndex> index;
  Store() {
    auto opened = open_unified_index(dir / "rag");
    // GoogleTest's fatal assertions return from the enclosing function and cannot be used in a
    // constructor, hence the non-fatal form here.
    EXPECT_TRUE(opened) << opened.error().message();
    index = std::move(*opened);
  }
  // Counts registry rows, not vectors, so tests that care about both also check the length of the
  // dense index. A failed count marks the test as failed and reads as 0.
  std::uint64_t count(Corpus c) {
    auto n = count_corpus_units(*index->registry, c);
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }
  // Looks the row up by id with a dummy score. A result of nullopt means that the row exists but
  // holds no rerank text, since a missing row already fails the size check.
  std::optional<std::string> rerank_text(std::uint64_t id) {
    auto hits = fetch_scored_units(*index->registry, {id}, {0.0f});
    EXPECT_TRUE(hits && hits->size() == 1);
    return hits->at(0).rerank_text;
  }
};

// One store goes through five syncs in a row, and each expectation builds on the state the sync
// before it left behind, so the steps cannot be reordered.
TEST(SyncCorpus, EmbedsOnlyWhatIsNewChangedOfAnotherModelOrMissingItsVector) {
  Store s;
  BagEmbedder emb;
  auto r = sync_corpus(*s.index, lib_units(5), Corpus::Library, emb);
  ASSERT_TRUE(r) << r.error().message();
  // The tuples compared in these tests are in the order added, removed, unchanged.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{5u, 0u, 0u}));
  EXPECT_EQ(s.index->dense->len(), 5u);

  // Clears the embedder's counters so that the next check sees only the texts of the sync that
  // follows.
  emb.reset_counts();
  r = sync_corpus(*s.index, lib_units(5), Corpus::Library, emb);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{0u, 0u, 5u}));
  EXPECT_EQ(emb.texts_embedded(), 0u) << "an unchanged unit is never embedded";

  // One character changed: same id, new digest.
  auto units = lib_units(5);
  units[2] = lib_unit("k2", "passage 2 !");
  r = sync_corpus(*s.index, units, Corpus::Library, emb);
  ASSERT_TRUE(r);
  // A rewritten unit counts as added, and its former version does not count as removed: one
  // changed text among five gives 1, 0, 4.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 0u, 4u}));

  // A row whose vector went missing is embedded again.
  {
    // The test changes the dense index behind the sync's back, so it takes the backend lock
    // exclusively. The enclosing scope releases it before sync_corpus is called.
    std::unique_lock lock(s.index->backend_lock);
    // Only the vector goes. The registry row keeps its matching digest, so comparing digests alone
    // would miss that there is work to do.
    ASSERT_TRUE(s.index->dense->remove(unit_id_of(units[0])));
  }
  emb.reset_counts();
  r = sync_corpus(*s.index, units, Corpus::Library, emb);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 0u, 4u}));
  EXPECT_EQ(emb.texts_embedded(), 1u);

  // Another model: everything again, and the stored model follows.
  emb.set_model_name("bag-model-2");
  // Texts and ids are the same as in the last sync. The model name alone makes every stored vector
  // out of date.
  r = sync_corpus(*s.index, units, Corpus::Library, emb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->added, 5u);
  EXPECT_EQ(r->unchanged, 0u);
  EXPECT_TRUE(check_embedding_model(*s.index->registry, "bag-model-2", std::nullopt));
}

// A corpus found unchanged is answered from its rows alone; whatever one
// disturbance leaves to do is still found and done. The start-up's own
// comparison, from the units' digests alone, finds the same: unchanged
// exactly when the sync writes nothing.
TEST(SyncCorpus, AnUnchangedCorpusIsToldApartFromEveryKindOfLeftoverWork) {
  // One disturbance and what must follow from it. The disturbance may change the store, the
  // embedder or the desired units; the report and the embedding count describe the sync run right
  // after it.
  struct Case {
    const char* name;
    bool second_corpus;
    std::function<void(Store&, BagEmbedder&, std::vector<UnitDraft>&)> disturb;
    SyncReport expected;
    std::uint64_t embedded;
    // What unchanged_corpus must answer before that sync: the number of distinct units when
    // nothing is left to do, or nullopt when the sync would have something to write.
    std::optional<std::uint64_t> found_unchanged;
  };
  // Adds a vector under id 42, which has no registry row. Both cases using it expect exactly one
  // removal, so the vector of the other corpus must not be mistaken for an orphan.
  auto orphan = [](Store& s, BagEmbedder& emb, std::vector<UnitDraft>&) {
    std::unique_lock lock(s.index->backend_lock);
    ASSERT_TRUE(s.index->dense->add(std::vector<std::uint64_t>{42}, emb.vector_of("orphan")));
  };
  // Each report reads added, removed, unchanged, followed by the texts embedded and the early
  // answer. The doubled unit makes six drafts but five ids, so it still counts as 5 unchanged. The
  // lost rerank text is the odd one: its report shows no change, yet the early answer must be
  // nullopt because a row has to be written.
  const std::vector<Case> cases = {
      {"nothing", false, [](Store&, BagEmbedder&, std::vector<UnitDraft>&) {}, {0, 0, 5}, 0, 5},
      {"nothing, beside another corpus", true, [](Store&, BagEmbedder&, std::vector<UnitDraft>&) {}, {0, 0, 5}, 0, 5},
      {"a vector without a row", false, orphan, {0, 1, 5}, 0, std::nullopt},
      {"a vector without a row, beside another corpus", true, orphan, {0, 1, 5}, 0, std::nullopt},
      {"a row without its vector", false,
       [](Store& s, BagEmbedder&, std::vector<UnitDraft>& units) {
         std::unique_lock lock(s.index->backend_lock);
         ASSERT_TRUE(s.index->dense->remove(unit_id_of(units[3])));
       },
       {1, 0, 4}, 1, std::nullopt},
      {"a unit no longer described", true,
       [](Store&, BagEmbedder&, std::vector<UnitDraft>& units) { units.pop_back(); }, {0, 1, 4}, 0, std::nullopt},
      {"a text changed", false,
       [](Store&, BagEmbedder&, std::vector<UnitDraft>& units) { units[1] = lib_unit("k1", "passage 1 changed"); },
       {1, 0, 4}, 1, std::nullopt},
      {"a unit twice", false,
       [](Store&, BagEmbedder&, std::vector<UnitDraft>& units) { units.push_back(units[0]); }, {0, 0, 5}, 0, 5},
      {"another model", false,
       [](Store&, BagEmbedder& emb, std::vector<UnitDraft>&) { emb.set_model_name("bag-model-2"); }, {5, 0, 0}, 5,
       std::nullopt},
      // The long passage's rerank text is written again, with no embedding.
      {"a rerank text lost", false,
       [](Store& s, BagEmbedder&, std::vector<UnitDraft>&) {
         std::lock_guard lock(s.index->registry->mutex);
         ASSERT_TRUE(s.index->registry->db.exec("UPDATE units SET rerank_text = NULL"));
       },
       {0, 0, 5}, 0, std::nullopt},
  };
  // Every case starts from a new store and embedder, so no disturbance carries over into the next.
  for (const Case& c : cases) {
    Store s;
    BagEmbedder emb;
    auto units = lib_units(5);
    // At 333 characters this is the one unit long enough to have a rerank text stored. Without it,
    // clearing that column would take nothing away and the last case would find no work.
    units[4] = lib_unit("k4", "a passage longer than an excerpt " + std::string(300, 'x'));
    ASSERT_TRUE(sync_corpus(*s.index, units, Corpus::Library, emb));
    if (c.second_corpus) {
      // The second corpus is synced under its own project, which puts a row and a vector in the
      // store that the library sync must leave alone.
      SyncOptions fs_options;
      fs_options.project = "/tree";
      ASSERT_TRUE(sync_corpus(*s.index, {build_unit(Corpus::Filesystem, "/tree", "file", "a.txt", 0, "text of a")},
                              Corpus::Filesystem, emb, fs_options));
    }
    c.disturb(s, emb, units);
    emb.reset_counts();
    // Built after the disturbance because some cases edit the units. A duplicated draft therefore
    // appears twice in the digests as well.
    std::vector<UnitDigest> digests;
    for (const auto& u : units)
      digests.push_back(unit_digest(u.corpus, u.project.value_or(""), u.kind, u.native_id, u.ord, u.text));
    // Has to be asked before the sync, which repairs the very thing this call is meant to notice.
    auto found = unchanged_corpus(*s.index, digests, Corpus::Library, std::nullopt, emb);
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    EXPECT_EQ(*found, c.found_unchanged) << c.name;
    auto r = sync_corpus(*s.index, units, Corpus::Library, emb);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}),
              (std::tuple{c.expected.added, c.expected.removed, c.expected.unchanged}))
        << c.name;
    EXPECT_EQ(emb.texts_embedded(), c.embedded) << c.name;
    // Whatever was disturbed, rows and vectors must agree again after one sync.
    auto doctor = doctor_index(*s.index);
    ASSERT_TRUE(doctor);
    EXPECT_TRUE(doctor->clean()) << c.name;
    if (c.found_unchanged) continue;
    // Where work was found, the same digests are compared once more: after the sync they must give
    // a count, otherwise each later start would find the same work again.
    auto settled = unchanged_corpus(*s.index, digests, Corpus::Library, std::nullopt, emb);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->has_value()) << c.name << ": the sync left nothing to do";
  }
}

TEST(SyncCorpus, DuplicatesBoilerplateAndRerankTexts) {
  Store s;
  BagEmbedder emb;
  // The order matters, since the checks below pick the three long texts by position: 9 has 280
  // characters, 10 has 281 and 11 has 5000.
  std::vector<UnitDraft> units = {
      lib_unit("a", "first"), lib_unit("a", "second, same key: ignored"),
      // Three sources sharing a passage keep it; four make it boilerplate.
      lib_unit("t1", "three"), lib_unit("t2", "three"), lib_unit("t3", "three"),
      lib_unit("f1", "four"), lib_unit("f2", "four"), lib_unit("f3", "four"), lib_unit("f4", "four"),
      lib_unit("r280", std::string(280, 'x')), lib_unit("r281", std::string(281, 'y')),
      lib_unit("r5000", std::string(4999, 'z') + "\u00e9"),
  };
  // Of the twelve drafts, one repeats a key and four share a passage found in too many sources,
  // which leaves 12 - 1 - 4 = 7.
  auto r = sync_corpus(*s.index, units, Corpus::Library, emb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->added, 7u);  // a, t1..t3, three rerank cases
  EXPECT_EQ(s.count(Corpus::Library), 7u);
  // Asks for one unit that was stored and one that was dropped as boilerplate. A single id coming
  // back shows that f1 has no row.
  auto ids = select_unit_ids(*s.index->registry, filter(std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"f1", "a"}));
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(s.rerank_text(ids->at(0)), std::nullopt);
  // 280 characters is the last length that gets no rerank text; at 281 the whole text is stored.
  EXPECT_EQ(s.rerank_text(unit_id_of(units[9])), std::nullopt);
  EXPECT_EQ(s.rerank_text(unit_id_of(units[10])), std::string(281, 'y'));
  // The 5000-character text is cut to its first 4000. The accented letter comes after 4999 plain
  // ones, so it falls past the cut.
  EXPECT_EQ(s.rerank_text(unit_id_of(units[11])), std::string(4000, 'z'));

  // The stored passage of a boilerplate digest is removed once it recurs.
  std::vector<UnitDraft> later = {lib_unit("a", "first"), lib_unit("t1", "three"), lib_unit("t2", "three"),
                                  lib_unit("t3", "three"), lib_unit("t4", "three")};
  // Keeps the three long units in the desired set, so the removals counted below can come only
  // from the shared passage.
  for (std::size_t i = 9; i < units.size(); ++i) later.push_back(units[i]);
  r = sync_corpus(*s.index, later, Corpus::Library, emb);
  ASSERT_TRUE(r);
  // With t4 the passage has a fourth source. The three stored rows are removed and t4 is not
  // added, while "a" and the three long units stay: 0, 3, 4.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{0u, 3u, 4u}));
}

// Writing a rerank text back does not count as a change: the unit is still reported as unchanged,
// and the embedder is not called.
TEST(SyncCorpus, RerankTextIsBackfilledWithoutEmbedding) {
  Store s;
  BagEmbedder emb;
  const UnitDraft long_unit = lib_unit("long", std::string(300, 'w'));
  ASSERT_TRUE(sync_corpus(*s.index, {long_unit}, Corpus::Library, emb));
  const auto id = unit_id_of(long_unit);
  // An empty set of updates is accepted as a success.
  ASSERT_TRUE(update_rerank_texts(*s.index->registry, {}));
  {
    std::lock_guard lock(s.index->registry->mutex);
    ASSERT_TRUE(s.index->registry->db.exec("UPDATE units SET rerank_text = NULL"));
  }
  emb.reset_counts();
  auto r = sync_corpus(*s.index, {long_unit}, Corpus::Library, emb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unchanged, 1u);
  EXPECT_EQ(emb.texts_embedded(), 0u);
  // 300 characters lies between the 280 that need no rerank text and the 4000 at which it is cut,
  // so the text comes back whole.
  EXPECT_EQ(s.rerank_text(id), std::string(300, 'w'));
}

// The guard trips only when both limits are passed: more than 1000 removals, and more than half of
// the stored units.
TEST(SyncCorpus, RemovalGuard) {
  struct Case {
    std::size_t stored, kept;
    bool force;
    bool refused;
  };
  // Dropping 1001 of 2001 is over half, as twice 1001 is 2002. With 2002 stored it is exactly half
  // and passes. The third case empties the corpus, yet stays at the limit of 1000.
  const Case cases[] = {
      {2001, 1000, false, true},   // 1001 of 2001: more than half
      {2002, 1001, false, false},  // 1001 of 2002: not more than half
      {1000, 0, false, false},     // 1000 removals never trip it
      {2001, 1000, true, false},   // force accepts the plan
  };
  for (const auto& c : cases) {
    Store s;
    // Vectors of eight dimensions are enough for thousands of units here, because only counts are
    // checked.
    BagEmbedder emb("bag-model", 8);
    ASSERT_TRUE(sync_corpus(*s.index, lib_units(c.stored), Corpus::Library, emb));
    SyncOptions options;
    options.force = c.force;
    // The smaller set is a prefix of the stored one with the same texts, so the plan consists
    // purely of stored minus kept removals.
    auto r = sync_corpus(*s.index, lib_units(c.kept), Corpus::Library, emb, options);
    const std::string label = fmt::format("{} -> {}", c.stored, c.kept);
    if (c.refused) {
      ASSERT_FALSE(r) << label;
      // The full message is compared, so a change of wording has to be made here too. The first
      // case reads "drops 1001 of 2001 units, leaving 1000".
      EXPECT_EQ(r.error().message(),
                fmt::format("refusing to reconcile Library: the plan drops {} of {} units, leaving {}. This usually "
                            "means the desired set was built from a source that describes only part of the corpus. "
                            "Re-run with the full source, or pass force to accept the deletion.",
                            c.stored - c.kept, c.stored, c.kept));
      EXPECT_EQ(s.count(Corpus::Library), c.stored) << "nothing written";
    } else {
      ASSERT_TRUE(r) << label << ": " << r.error().message();
      EXPECT_EQ(r->removed, c.stored - c.kept) << label;
      EXPECT_EQ(s.count(Corpus::Library), c.kept) << label;
      // Rows and vectors must shrink together; a count that differs here would mean vectors left
      // without rows.
      EXPECT_EQ(s.index->dense->len(), c.kept) << label;
    }
  }
}

// A sync limited to certain kinds may remove only rows of those kinds, but the sweep of vectors
// without rows still runs alongside it.
TEST(SyncCorpus, KindsScopeKeepsOtherKindsAndOrphanVectorsAreSwept) {
  Store s;
  BagEmbedder emb;
  // The ordinal keeps the two chunks of "a" apart, and the kind keeps both apart from the entry
  // "a" that is added later under the same key.
  std::vector<UnitDraft> deep = {lib_unit("a", "chunk zero", "pdf_chunk", 0), lib_unit("a", "chunk one", "pdf_chunk", 1),
                                 lib_unit("b", "entry b"), lib_unit("c", "entry c")};
  ASSERT_TRUE(sync_corpus(*s.index, deep, Corpus::Library, emb));
  // A vector no row describes, whatever its corpus.
  {
    std::unique_lock lock(s.index->backend_lock);
    const std::vector<std::uint64_t> ids = {42};
    ASSERT_TRUE(s.index->dense->add(ids, emb.vector_of("orphan")));
  }
  // The desired set below describes entries only. Without this scope the two chunks would look
  // like units that are no longer described.
  SyncOptions shallow;
  shallow.kinds = std::vector<std::string>{"entry"};
  auto r = sync_corpus(*s.index, {lib_unit("a", "entry a"), lib_unit("b", "entry b")}, Corpus::Library, emb, shallow);
  ASSERT_TRUE(r) << r.error().message();
  // Added a's entry; removed c's entry and the orphan; the chunks stay.
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 2u, 1u}));
  EXPECT_FALSE(s.index->dense->contains(42));
  auto chunks = select_unit_ids(*s.index->registry, filter(std::nullopt, std::nullopt, "pdf_chunk"));
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->size(), 2u);
  auto doctor = doctor_index(*s.index);
  ASSERT_TRUE(doctor);
  EXPECT_TRUE(doctor->clean());
  // Two chunks plus the entries a and b.
  EXPECT_EQ(doctor->registry_rows, 4u);
}

// A store whose dense file was written in the first format (before the
// centroids): it opens with every vector, syncs without re-embedding, stays
// in that format when saved, and the doctor says a rebuild would improve it.
TEST(Doctor, AStoreOfTheFirstDenseFormatKeepsItsVectorsAndIsToldToRebuild) {
  TempDir dir;
  BagEmbedder emb;
  const auto units = lib_units(3);
  {
    // The block closes the index before its dense file is replaced below. It also leaves a
    // registry on disk whose rows match the units.
    auto opened = open_unified_index(dir / "rag");
    ASSERT_TRUE(opened);
    ASSERT_TRUE(sync_corpus(**opened, units, Corpus::Library, emb));
    ASSERT_TRUE(persist_unified_index(**opened));
    auto doctor = doctor_index(**opened);
    ASSERT_TRUE(doctor);
    EXPECT_FALSE(doctor->legacy_codes);
    // Pins the format a new store is saved in, so that the value 1 further down is known to come
    // from the replaced file.
    EXPECT_EQ(doctor->dense_format, 4u);
  }
  // The same ids in a file of the first format.
  std::string old = "TVIM";
  // Appends the raw bytes of the value, so the type of each argument decides the width of its
  // field. That is why the calls spell out their integer types.
  auto put = [&](const auto& v) { old.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{1});
  put(static_cast<std::uint32_t>(emb.dim()));
  put(std::uint32_t{4});
  put(std::uint64_t{units.size()});
  // These have to be the ids of the rows already in the registry; otherwise the doctor would
  // report a mismatch and the sync would embed the units again.
  for (const auto& u : units) put(unit_id_of(u));
  // Two floats for each vector, written as pairs.
  for (std::size_t i = 0; i < units.size(); ++i) {
    put(0.01f);
    put(-0.05f);
  }
  // Half a byte for each dimension of each vector.
  old.append(units.size() * emb.dim() / 2, '\x37');
  // Replaces only the dense file; the registry and the full-text index remain as they were saved
  // above.
  dir.write("rag/unified.tvim", old);

  auto opened = open_unified_index(dir / "rag");
  ASSERT_TRUE(opened) << opened.error().message();
  auto doctor = doctor_index(**opened);
  ASSERT_TRUE(doctor);
  // An old format is reported in its own field and does not make the store unclean.
  EXPECT_TRUE(doctor->clean());
  EXPECT_EQ(doctor->backend_vectors, 3u);
  EXPECT_TRUE(doctor->legacy_codes);
  EXPECT_EQ(doctor->dense_format, 1u);
  emb.reset_counts();
  auto r = sync_corpus(**opened, units, Corpus::Library, emb);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unchanged, 3u);
  EXPECT_EQ(emb.texts_embedded(), 0u);
  ASSERT_TRUE(persist_unified_index(**opened));
  EXPECT_EQ(dir.read("rag/unified.tvim"), old) << "saved unchanged, in the format it was read in";
}

// Three embedders fail in different ways against the same store, and what the first good sync
// wrote must survive all of them.
TEST(SyncCorpus, EmbedderFailuresWriteNothing) {
  Store s;
  BagEmbedder good;
  ASSERT_TRUE(sync_corpus(*s.index, lib_units(3), Corpus::Library, good));
  BagEmbedder failing;
  failing.fail_with(ml::WorkerError::protocol("model exploded"));
  // The tag changes the digests of k0 to k2, and k3 is new, so all four texts have to go to the
  // embedder and its failure cannot be passed by.
  auto r = sync_corpus(*s.index, lib_units(4, "changed"), Corpus::Library, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol violation: model exploded");
  BagEmbedder short_answer;
  short_answer.answer_short();
  // The number of vectors is checked against the number of texts before anything is stored, as a
  // short answer could pair texts with the wrong vectors.
  r = sync_corpus(*s.index, lib_units(4, "changed"), Corpus::Library, short_answer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the embedder returned 3 vectors for 4 texts");
  // The stored vectors already fix the dimension of the index, so vectors of 32 dimensions are
  // refused.
  BagEmbedder wrong_dim("bag-model", 32);
  r = sync_corpus(*s.index, lib_units(4, "changed"), Corpus::Library, wrong_dim);
  ASSERT_FALSE(r);
  for (const auto& u : lib_units(3)) {
    EXPECT_TRUE(s.index->dense->contains(unit_id_of(u)));
  }
  EXPECT_EQ(s.count(Corpus::Library), 3u);
  // Finding all three unchanged shows that their digests are still the old ones. Ids and counts
  // alone would not reveal a row overwritten with a changed text, since its id stays the same.
  r = sync_corpus(*s.index, lib_units(3), Corpus::Library, good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unchanged, 3u);
}

TEST(SyncCorpus, EmbedsInBatchesWithProgress) {
  Store s;
  BagEmbedder emb("bag-model", 8);
  std::vector<EmbedProgress> seen;
  SyncOptions options;
  // A fatal assertion inside this callback leaves only the callback, so the sync itself carries on
  // and the checks after it still run.
  options.progress = [&](const SyncProgress& p) {
    ASSERT_TRUE(std::holds_alternative<EmbedProgress>(p));
    seen.push_back(std::get<EmbedProgress>(p));
  };
  auto r = sync_corpus(*s.index, lib_units(1100), Corpus::Library, emb, options);
  ASSERT_TRUE(r);
  // Batches hold at most 512 texts: 512 + 512 + 76 = 1100.
  EXPECT_EQ(emb.batches(), (std::vector<std::size_t>{512, 512, 76}));
  // One record with nothing done yet, then one after each of the three batches.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front().done, 0u);
  EXPECT_EQ(seen.back().done, 1100u);
  for (const auto& p : seen) EXPECT_EQ(p.total, 1100u);
  seen.clear();
  ASSERT_TRUE(sync_corpus(*s.index, lib_units(1100), Corpus::Library, emb, options));
  EXPECT_TRUE(seen.empty()) << "nothing to embed, no records";
}

TEST(SyncUnitsBatch, WritesWithoutReconcileFirstOfEachIdWins) {
  TempDir dir;
  BagEmbedder emb;
  auto index = open_unified_index(dir / "rag");
  ASSERT_TRUE(index);
  // The last argument puts off saving to disk. It is false here, so the missing file below is due
  // to the empty batch and not to a deferral.
  auto n = sync_units_batch(**index, {}, emb, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(sfs::exists(dir / "rag" / kDenseFile)) << "an empty batch saves nothing";
  EXPECT_EQ(emb.texts_embedded(), 0u);

  // This sync changes the index in memory but does not write the dense file, which is why the file
  // is still absent after the deferred batch below.
  ASSERT_TRUE(sync_corpus(**index, lib_units(3), Corpus::Library, emb));
  // Another corpus's batch, with a duplicate id: nothing of the library goes.
  std::vector<UnitDraft> batch = {build_unit(Corpus::Workspace, "ws", "claim", "c1", 0, "first claim"),
                                  build_unit(Corpus::Workspace, "ws", "claim", "c1", 0, "duplicate, dropped"),
                                  build_unit(Corpus::Workspace, "ws", "claim", "c2", 0, "second claim")};
  n = sync_units_batch(**index, batch, emb, true);
  ASSERT_TRUE(n) << n.error().message();
  // Counts the units written, not the texts given: three drafts with two distinct ids.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(emb.batches().back(), 3u) << "every text is embedded, duplicates included";
  EXPECT_FALSE(sfs::exists(dir / "rag" / kDenseFile)) << "deferred";
  auto rows = fetch_scored_units(*(*index)->registry, {unit_id_of(batch[0])}, {0.0f});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).excerpt, "first claim");
  // Three library units and two workspace units.
  EXPECT_EQ((*index)->dense->len(), 5u);
  // Writes c2 again, this time without deferring, so the dense file appears while the number of
  // vectors stays at five.
  n = sync_units_batch(**index, {batch[2]}, emb, false);
  ASSERT_TRUE(n);
  EXPECT_TRUE(sfs::exists(dir / "rag" / kDenseFile));
  EXPECT_EQ((*index)->dense->len(), 5u) << "a rewritten unit replaces its vector";
}

// The page count of the database behind `db`, for a size limit just above it.
std::int64_t page_count(sqlite::Db& db) {
  // The function returns a value, so fatal assertions are not possible here: a failed prepare is
  // recorded and reads as 0 pages.
  auto st = db.prepare("PRAGMA page_count");
  EXPECT_TRUE(st);
  if (!st) return 0;
  auto row = st->step();
  EXPECT_TRUE(row && *row == sqlite::StepResult::Row);
  return st->column_int64(0);
}

// The two library units a write-back test's write is set beside.
void write_units_before(Store& s, const BagEmbedder& emb) {
  // Embedding and writing are separate steps, and the batch is moved into the write. A fatal
  // assertion here ends only this helper, not the test that called it.
  auto first = embed_units_batch(lib_units(2, "before"), emb);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_embedded_units(*s.index, std::move(*first), true));
}

// A store that runs out of room in the middle of a write (a size limit on
// one of its databases stands in for the disk): the write fails as a full
// disk, leaves none of its units in any of the three stores, and the next
// write works once the room is back, without reopening anything.
TEST(WriteEmbeddedUnits, AFullDiskTakesTheWriteBackAndTheNextWriteWorksOnceSpaceIsBack) {
  struct Case {
    const char* store;
    std::function<sqlite::Db&(UnifiedIndex&)> db;
  };
  // The lambdas spell out a reference as their return type, because the limit must be set on the
  // store's own connection and not on a copy.
  const std::vector<Case> cases = {
      {"full-text index", [](UnifiedIndex& i) -> sqlite::Db& { return i.lexical->writer->db; }},
      {"unit registry", [](UnifiedIndex& i) -> sqlite::Db& { return i.registry->db; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    Store s;
    BagEmbedder emb;
    write_units_before(s, emb);

    sqlite::Db& db = c.db(*s.index);
    // The limit equals the present size, so the database cannot grow by a single page. SQLite
    // keeps this limit per connection, hence the use of the one the store writes through.
    ASSERT_TRUE(db.exec(fmt::format("PRAGMA max_page_count = {}", page_count(db))));
    // Forty texts of about 4000 characters each, some 160 KB, are far more than the existing pages
    // can take in. They are also long enough to have rerank texts, so the registry must grow as
    // well.
    std::vector<UnitDraft> big;
    for (int i = 0; i < 40; ++i)
      big.push_back(lib_unit(fmt::format("big{}", i), fmt::format("{} {}", i, std::string(4000, 'x'))));
    std::vector<std::uint64_t> big_ids;
    for (const auto& u : big) big_ids.push_back(unit_id_of(u));
    auto batch = embed_units_batch(big, emb);
    ASSERT_TRUE(batch);
    auto failed = write_embedded_units(*s.index, std::move(*batch), true);
    ASSERT_FALSE(failed);
    // The cause has to survive as a recognisable disk-full error, not just as some failure.
    EXPECT_TRUE(fs::is_disk_full(failed.error())) << failed.error().message();
    EXPECT_FALSE(db.in_transaction()) << "nothing is left open for the next write to run inside";

    // Lifts the limit on the same connection, without reopening the store.
    ASSERT_TRUE(db.exec("PRAGMA max_page_count = 1073741823"));
    auto next = embed_units_batch({lib_unit("after", "written once space is back")}, emb);
    ASSERT_TRUE(next);
    auto written = write_embedded_units(*s.index, std::move(*next), true);
    ASSERT_TRUE(written) << written.error().message();

    // The stores are examined after the next write has committed, so anything left pending by the
    // failed one would have been committed with it and would show here.
    auto stored = stored_unit_ids(*s.index->registry, big_ids);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty()) << "no row of the failed write";
    auto documents = lexical_unit_ids(*s.index->lexical);
    ASSERT_TRUE(documents);
    for (std::uint64_t id : big_ids) {
      EXPECT_EQ(std::count(documents->begin(), documents->end(), id), 0) << "no document of the failed write";
      EXPECT_FALSE(s.index->dense->contains(id)) << "no vector of the failed write";
    }
    EXPECT_EQ(documents->size(), 3u) << "the units before and after";
    EXPECT_EQ(s.count(Corpus::Library), 3u);
    // Only the unit written afterwards contains this word, so the search also shows that the
    // full-text index still answers properly.
    auto found = search_lexical(*s.index->lexical, "space", 10);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, unit_id_of(lib_unit("after", "written once space is back")));
  }
}

// The vectors go into the dense index and the rows into the registry while
// the full-text rows are written: a vector the index refuses fails the
// write with the index's words, and the full-text and registry rows already
// written for it go with it, so no store keeps anything of the write and
// the next write works.
TEST(WriteEmbeddedUnits, AVectorTheDenseIndexRefusesLeavesNoRowOfTheWriteInAnyStore) {
  Store s;
  BagEmbedder emb;
  write_units_before(s, emb);

  // The first unit is acceptable on its own. It has to vanish too, since a write is kept or taken
  // back as a whole.
  const std::vector<UnitDraft> refused = {lib_unit("fine", "a vector the index takes"),
                                          lib_unit("nan", "a vector the index refuses")};
  auto batch = embed_units_batch(refused, emb);
  ASSERT_TRUE(batch);
  // The bad value is planted after embedding and in the second vector, so it can be noticed only
  // when the vectors are added to the dense index.
  batch->vectors[1][3] = std::numeric_limits<float>::quiet_NaN();
  auto failed = write_embedded_units(*s.index, std::move(*batch), true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("invalid input value"), std::string::npos) << failed.error().message();
  EXPECT_FALSE(s.index->lexical->writer->db.in_transaction()) << "nothing is left open for the next write";
  EXPECT_FALSE(s.index->registry->db.in_transaction()) << "nothing is left open for the next write";

  auto next = embed_units_batch({lib_unit("after", "written after the refusal")}, emb);
  ASSERT_TRUE(next);
  auto written = write_embedded_units(*s.index, std::move(*next), true);
  ASSERT_TRUE(written) << written.error().message();

  auto documents = lexical_unit_ids(*s.index->lexical);
  ASSERT_TRUE(documents);
  std::vector<std::uint64_t> refused_ids;
  for (const auto& u : refused) {
    const std::uint64_t id = unit_id_of(u);
    refused_ids.push_back(id);
    EXPECT_EQ(std::count(documents->begin(), documents->end(), id), 0) << u.native_id;
    EXPECT_FALSE(s.index->dense->contains(id)) << u.native_id;
  }
  auto rows = stored_unit_ids(*s.index->registry, refused_ids);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "no registry row of the refused write";
  EXPECT_EQ(documents->size(), 3u) << "the units before and after";
  EXPECT_EQ(s.count(Corpus::Library), 3u);
  // The word occurs only in the refused text; the later unit says "refusal", which must not match.
  auto found = search_lexical(*s.index->lexical, "refuses", 10);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// The registry's rows as another connection of the file sees them.
std::int64_t units_seen_elsewhere(const fs::Path& file) {
  // A separate read-only connection sees only what has been committed, which is what makes the
  // count meaningful in the middle of a write.
  auto db = sqlite::Db::open(file, sqlite::OpenMode::ReadOnly);
  EXPECT_TRUE(db);
  // -1 cannot be confused with a real count, so a failed open does not pass for an empty table.
  if (!db) return -1;
  auto st = db->prepare("SELECT COUNT(*) FROM units");
  EXPECT_TRUE(st && st->step());
  return st ? st->column_int64(0) : -1;
}

// The caller's own part of a write runs once every store's rows are
// written and before any is committed: no other connection sees a unit of
// the write then. A part that fails takes the whole write back, so no
// store keeps anything of it, and the next write works.
TEST(WriteEmbeddedUnits, TheCallersPartRunsBeforeAnyCommitAndItsFailureTakesTheWriteBack) {
  for (const bool part_fails : {false, true}) {
    SCOPED_TRACE(part_fails ? "the part fails" : "the part succeeds");
    Store s;
    BagEmbedder emb;
    write_units_before(s, emb);

    const std::vector<UnitDraft> units = {lib_unit("one", "the first of the write"),
                                          lib_unit("two", "the second of the write")};
    std::vector<std::uint64_t> ids;
    for (const auto& u : units) ids.push_back(unit_id_of(u));
    auto batch = embed_units_batch(units, emb);
    ASSERT_TRUE(batch);
    // Starts at a value no count can have, so the check below also fails if the part is never run.
    std::int64_t rows_seen_by_part = -1;
    // The part reports success as a bool, and false makes the write fail. It looks at the registry
    // file while the write's own transactions are still open.
    auto written = write_embedded_units(*s.index, std::move(*batch), true, [&] {
      rows_seen_by_part = units_seen_elsewhere(s.index->registry->file);
      return !part_fails;
    });
    EXPECT_EQ(rows_seen_by_part, 2) << "only the units written before";
    EXPECT_EQ(static_cast<bool>(written), !part_fails);
    EXPECT_FALSE(s.index->lexical->writer->db.in_transaction()) << "nothing is left open for the next write";
    EXPECT_FALSE(s.index->registry->db.in_transaction()) << "nothing is left open for the next write";

    auto rows = stored_unit_ids(*s.index->registry, ids);
    ASSERT_TRUE(rows);
    auto documents = lexical_unit_ids(*s.index->lexical);
    ASSERT_TRUE(documents);
    for (std::uint64_t id : ids) {
      EXPECT_EQ(rows->contains(id), !part_fails);
      // Compares the exact number, so a unit indexed twice would fail as well as one that is
      // missing.
      EXPECT_EQ(std::count(documents->begin(), documents->end(), id), part_fails ? 0 : 1);
      EXPECT_EQ(s.index->dense->contains(id), !part_fails);
    }
    if (written) EXPECT_EQ(written->size(), 2u) << "both units were new";

    auto next = embed_units_batch({lib_unit("after", "written after the part")}, emb);
    ASSERT_TRUE(next);
    auto after = write_embedded_units(*s.index, std::move(*next), true);
    ASSERT_TRUE(after) << after.error().message();
    // Two units from before and one from after make 3; the two of the write make 5 when its part
    // succeeds.
    EXPECT_EQ(s.count(Corpus::Library), part_fails ? 3u : 5u);
  }
}

// A filesystem unit whose native id is the relative path. The project is part of the identity, so
// equal paths in two projects give different ids.
UnitDraft note(const std::string& project, const std::string& path, const std::string& text, std::uint32_t ord = 0) {
  return build_unit(Corpus::Filesystem, project, "md_chunk", path, ord, text);
}

// Two projects with a file at the same relative path: each keeps its own
// unit, and a sync or prune of one never touches the other.
TEST(SyncCorpus, FilesystemProjectsStayApart) {
  Store s;
  BagEmbedder emb;
  SyncOptions a_opts;
  a_opts.project = "A";
  SyncOptions b_opts;
  b_opts.project = "B";
  ASSERT_TRUE(sync_corpus(*s.index, {note("A", "notes/a.md", "alpha text"), note("A", "b.md", "beta")},
                          Corpus::Filesystem, emb, a_opts));
  EXPECT_NE(unit_id_of(note("A", "notes/a.md", "x")), unit_id_of(note("B", "notes/a.md", "x")));
  // A's two units are absent from this desired set, yet nothing is removed, because the options
  // limit the sync to project B.
  auto r = sync_corpus(*s.index, {note("B", "notes/a.md", "other text")}, Corpus::Filesystem, emb, b_opts);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->added, r->removed, r->unchanged}), (std::tuple{1u, 0u, 0u}));
  EXPECT_EQ(s.count(Corpus::Filesystem), 3u);
  // B's tree emptied: only B's unit goes.
  r = sync_corpus(*s.index, {}, Corpus::Filesystem, emb, b_opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->removed, 1u);
  auto a_ids = select_unit_ids(*s.index->registry, filter(Corpus::Filesystem, "A"));
  ASSERT_TRUE(a_ids);
  EXPECT_EQ(a_ids->size(), 2u);
  // A unchanged by all of it.
  r = sync_corpus(*s.index, {note("A", "notes/a.md", "alpha text"), note("A", "b.md", "beta")}, Corpus::Filesystem,
                  emb, a_opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unchanged, 2u);

  // Puts B's unit back so that the prune has something to remove.
  ASSERT_TRUE(sync_corpus(*s.index, {note("B", "notes/a.md", "other text")}, Corpus::Filesystem, emb, b_opts));
  auto pruned = prune_corpus_units(*s.index, Corpus::Filesystem, std::string("B"));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(s.count(Corpus::Filesystem), 2u);
  // Pruning a corpus that holds nothing succeeds and reports 0.
  pruned = prune_corpus_units(*s.index, Corpus::Lean, std::nullopt);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 0u);
  // Without a project the prune covers the whole corpus, here the two units of A.
  pruned = prune_corpus_units(*s.index, Corpus::Filesystem, std::nullopt);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2u);
  // Pruning must take the vectors along with the rows.
  EXPECT_EQ(s.index->dense->len(), 0u);
}

TEST(SyncCorpus, PersistedStoreReopensWithTheEmbeddersDimension) {
  TempDir dir;
  BagEmbedder emb("bag-model", 16);
  {
    // The index has to be closed by the end of this block so that the second open reads from disk.
    auto index = open_unified_index(dir / "rag");
    ASSERT_TRUE(index);
    ASSERT_TRUE(sync_corpus(**index, lib_units(3), Corpus::Library, emb));
    ASSERT_TRUE(persist_unified_index(**index));
  }
  auto index = open_unified_index(dir / "rag");
  ASSERT_TRUE(index);
  // Checked before any embedder is involved, so the dimension can only have come from the saved
  // file.
  EXPECT_EQ((*index)->dense->dim(), 16u);
  emb.reset_counts();
  auto r = sync_corpus(**index, lib_units(3), Corpus::Library, emb);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->unchanged, 3u);
  EXPECT_EQ(emb.texts_embedded(), 0u);
}

// Rebuilding removes the store's own files and nothing else: a store kept
// inside a directory that holds the user's files leaves those files and
// the directory.
TEST(WipeIndexFiles, RemovesOnlyTheStoresOwnFiles) {
  TempDir home;
  BagEmbedder emb;
  {
    // The store is opened directly in the outer directory, so its files will lie beside the ones
    // written below.
    auto index = open_unified_index(home.path());
    ASSERT_TRUE(index);
    ASSERT_TRUE(sync_corpus(**index, lib_units(2), Corpus::Library, emb));
    ASSERT_TRUE(persist_unified_index(**index));
  }
  home.write("thesis/chapter1.tex", "keep me");
  // The name begins like one of the store's own files, so a wipe that matched by prefix would
  // delete it.
  home.write("registry.sqlite.notes", "also mine");
  ASSERT_TRUE(wipe_index_files(home.path()));
  EXPECT_EQ(home.read("thesis/chapter1.tex"), "keep me");
  EXPECT_EQ(home.read("registry.sqlite.notes"), "also mine");
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(home.path())) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"registry.sqlite.notes", "thesis"}));

  // The opposite case: the directory holds nothing but the store.
  TempDir only;
  {
    auto index = open_unified_index(only / "rag");
    ASSERT_TRUE(index);
    ASSERT_TRUE(persist_unified_index(**index));
  }
  ASSERT_TRUE(wipe_index_files(only / "rag"));
  EXPECT_FALSE(sfs::exists(only / "rag")) << "a directory of store files alone goes with them";
  // Wiping a directory that does not exist counts as a success.
  EXPECT_TRUE(wipe_index_files(only / "missing"));
}

}  // namespace
}  // namespace tamrow::rag
