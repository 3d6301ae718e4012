// The writer role of one store directory passing between two open stores,
// as it does between a daemon and an MCP session on one data root: the one
// that reads takes it only once the writer lets go, then sees what the
// writer saved and writes itself; the one that let go writes nothing more.

#include "rag/index.hpp"
#include "rag/writer.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tamrow::rag {
namespace {

using testing::TempDir;

std::vector<float> role_vector(float seed) {
  std::vector<float> v(retrieval::kEmbeddingDim);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(seed + static_cast<float>(i) * 0.1f);
  return v;
}

Unit role_row(const UnitDraft& draft) {
  Unit u;
  u.id = unit_id_of(draft);
  u.corpus = draft.corpus;
  u.kind = draft.kind;
  u.native_id = draft.native_id;
  u.content_sha = std::string(64, '0');
  u.model = "bge-small";
  u.model_dim = retrieval::kEmbeddingDim;
  u.model_ver = 1;
  u.excerpt = draft.text;
  return u;
}

// One unit written the whole way: vector, row, full-text document.
Status role_write(UnifiedIndex& s, const UnitDraft& draft, float seed) {
  const std::uint64_t id = unit_id_of(draft);
  if (auto st = index_lexical_unit(*s.lexical, id, draft); !st) return st;
  if (auto st = commit_lexical(*s.lexical); !st) return st;
  if (auto st = upsert_unit_row(*s.registry, role_row(draft)); !st) return st;
  const auto v = role_vector(seed);
  if (auto added = s.dense->add(std::span(&id, 1), v); !added) return fail(added.error().display());
  return {};
}

std::size_t role_hits(UnifiedIndex& s, std::string_view words) { return search_lexical(*s.lexical, words, 10)->size(); }

TEST(StoreWriterRole, PassesFromTheWriterToAReaderOnlyWhenTheWriterLetsGo) {
  TempDir dir;
  const auto root = dir / "rag";
  auto a = open_unified_index(root);
  ASSERT_TRUE(a) << a.error().message();
  auto b = open_unified_index(root, StoreAccess::ReadOnly);
  ASSERT_TRUE(b) << b.error().message();
  UnifiedIndex& first = **a;
  UnifiedIndex& second = **b;

  const UnitDraft heat = build_unit(Corpus::Library, std::nullopt, "entry", "heat", 0, "heat flows downhill");
  ASSERT_TRUE(role_write(first, heat, 1.0f));
  auto held = take_store_writer(second);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(*held) << "the writer still holds the lock";
  EXPECT_EQ(second.access, StoreAccess::ReadOnly);
  EXPECT_EQ(second.dense->len(), 0u);

  ASSERT_TRUE(release_store_writer(first));
  EXPECT_EQ(first.access, StoreAccess::ReadOnly);
  auto taken = take_store_writer(second);
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(*taken);
  EXPECT_EQ(second.access, StoreAccess::ReadWrite);
  // What the writer had saved is there, the vector included.
  EXPECT_TRUE(second.dense->contains(unit_id_of(heat)));
  EXPECT_EQ(role_hits(second, "heat"), 1u);

  const UnitDraft cold = build_unit(Corpus::Library, std::nullopt, "entry", "cold", 0, "cold flows uphill");
  ASSERT_TRUE(role_write(second, cold, 2.0f));
  ASSERT_TRUE(persist_unified_index(second));
  // The first store reads on and sees the new writer's commits, but writes
  // nothing more and cannot take the role back while it is held.
  EXPECT_EQ(role_hits(first, "flows"), 2u);
  EXPECT_FALSE(index_lexical_unit(*first.lexical, unit_id_of(cold), cold));
  EXPECT_FALSE(upsert_unit_row(*first.registry, role_row(cold)));
  EXPECT_FALSE(persist_unified_index(first));
  auto back = take_store_writer(first);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

// Letting go commits what the full-text writer holds open and saves the
// vectors, so the next writer loses nothing of it.
TEST(StoreWriterRole, LettingGoSavesWhatWasWritten) {
  TempDir dir;
  const auto root = dir / "rag";
  const UnitDraft heat = build_unit(Corpus::Library, std::nullopt, "entry", "heat", 0, "heat flows downhill");
  auto a = open_unified_index(root);
  ASSERT_TRUE(a);
  ASSERT_TRUE(index_lexical_unit(*(*a)->lexical, unit_id_of(heat), heat));  // not committed
  ASSERT_TRUE(upsert_unit_row(*(*a)->registry, role_row(heat)));
  const auto v = role_vector(1.0f);
  const std::uint64_t id = unit_id_of(heat);
  ASSERT_TRUE((*a)->dense->add(std::span(&id, 1), v));
  auto released = release_store_writer(**a);
  ASSERT_TRUE(released) << released.error().message();

  auto next = open_unified_index(root);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE((*next)->dense->contains(id));
  EXPECT_EQ(role_hits(**next, "heat"), 1u);
}

// A writer killed between its full-text commit and its registry commit
// leaves a document that no row owns: the next holder of the role removes it.
TEST(StoreWriterRole, TakingTheRoleRemovesFullTextDocumentsWithoutARow) {
  TempDir dir;
  const auto root = dir / "rag";
  const UnitDraft lost = build_unit(Corpus::Library, std::nullopt, "entry", "lost", 0, "heat flows uphill");
  auto first = open_unified_index(root);
  ASSERT_TRUE(first);
  auto second = open_unified_index(root, StoreAccess::ReadOnly);
  ASSERT_TRUE(second);
  ASSERT_TRUE(index_lexical_unit(*(*first)->lexical, unit_id_of(lost), lost));
  ASSERT_TRUE(commit_lexical(*(*first)->lexical));
  EXPECT_EQ(role_hits(**second, "heat"), 1u);
  first->reset();  // gone before its row was written, its locks with it
  auto taken = take_store_writer(**second);
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(role_hits(**second, "heat"), 0u);
}

}  // namespace
}  // namespace tamrow::rag
