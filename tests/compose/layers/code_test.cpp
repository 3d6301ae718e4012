/*
 * Checks how a search over indexed Rust symbols picks its hits and reports a missing workspace.
 * The search tests set up two temporary directories, one for the workspace and one for the data
 * root, and the state on disk decides the outcome: without Cargo.toml, or without a store, the
 * layer is unavailable. With both, the hits are compared for order, limit and letter case.
 * Signature building is checked on its own.
 */
#include "compose/code/code_layer.hpp"

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace tamrow::compose {
namespace {

using testing::TempDir;

struct CodeFixture {
  TempDir data, ws;
  CodeLayer layer() const { return {ws.path(), data.path()}; }
};

TEST(CodeLayerTest, WithoutCargoTomlTheLayerIsUnavailableEvenWithAStore) {
  CodeFixture f;
  // The store exists here, so the missing Cargo.toml alone must cause the failure.
  fixture::make_code_store(f.data.path(), f.ws.path(), {{"tamrow.code.fn", "banach", "src/lib.rs", 3}});
  auto r = query_code_layer(f.layer(), "banach", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LayerError::Kind::Unavailable);
  EXPECT_EQ(r.error().reason(), "no Cargo.toml at " + f.ws.path().string() +
                                    ", so the code layer has no workspace to resolve; pass --workspace <PATH> naming a "
                                    "Cargo workspace");
}

TEST(CodeLayerTest, AWorkspaceNeverIndexedIsUnavailableWithTheIndexersText) {
  CodeFixture f;
  f.ws.write("Cargo.toml", "[workspace]\n");
  auto r = query_code_layer(f.layer(), "banach", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), LayerError::Kind::Unavailable);
  const auto p = f.ws.path().string();
  EXPECT_EQ(r.error().reason(), "no index found for workspace at " + p + "; run `tamrow rust index " + p + "` first");
}

TEST(CodeLayerTest, HitsInNameThenKindOrderCaseSensitiveUpToK) {
  CodeFixture f;
  f.ws.write("Cargo.toml", "[workspace]\n");
  fixture::make_code_store(f.data.path(), f.ws.path(),
                           {{"tamrow.code.struct", "banach", "", 0},
                            {"tamrow.code.fn", "banach_space", "src/space.rs", 40},
                            {"tamrow.code.fn", "banach", "src/lib.rs", 3},
                            {"tamrow.code.fn", "Banach", "src/up.rs", 1},
                            {"tamrow.code.fn", "hilbert", "src/h.rs", 1}});
  auto r = query_code_layer(f.layer(), "banach", 10);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<CodeHit> want = {
      {"", "banach", "tamrow.code.fn", "src/lib.rs", 3, "fn banach", std::nullopt},
      {"", "banach", "tamrow.code.struct", "", 0, "struct banach", std::nullopt},
      {"", "banach_space", "tamrow.code.fn", "src/space.rs", 40, "fn banach_space", std::nullopt},
  };
  EXPECT_EQ(*r, want);
  auto two = query_code_layer(f.layer(), "banach", 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  auto none = query_code_layer(f.layer(), "banach", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto upper = query_code_layer(f.layer(), "Banach", 10);
  ASSERT_TRUE(upper.has_value());
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ((*upper)[0].file, "src/up.rs");
}

TEST(CodeLayerTest, SignatureDropsOnlyTheExactKindPrefix) {
  // The prefix counts only with its closing dot, so codex stays whole, as does a kind without the
  // prefix.
  EXPECT_EQ(code_signature("tamrow.code.fn", "N"), "fn N");
  EXPECT_EQ(code_signature("tamrow.code.type_alias", "T"), "type_alias T");
  EXPECT_EQ(code_signature("tamrow.codex.fn", "N"), "tamrow.codex.fn N");
  EXPECT_EQ(code_signature("fn", "N"), "fn N");
}

}  // namespace
}  // namespace tamrow::compose
