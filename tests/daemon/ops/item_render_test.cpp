// The item image through the engine: the cache keyed by the excerpt (a hit
// renders nothing, identical excerpts share an entry, the least recently
// used entry goes first, a byte bound), the renderer's failures as engine
// errors, and the weight-bounded LRU map itself. A counting renderer wraps
// or stands in for the real one.

#include "code-render/png.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/item_render.hpp"
#include "daemon/ops/lru.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using hypergraph::NodeId;
using hypergraph::Ulid;
using nlohmann::json;

class ItemRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    auto ws = create_workspace(*engine_);
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
    sfs::create_directories(root_.path() / "ws");
    options_.dependency_roots = {};
  }

  // An item (with its crate) whose excerpt is the whole of `text`.
  NodeId item_with(const std::string& text) {
    const std::string file = fmt::format("src/f{}.rs", files_++);
    root_.write("ws/" + file, text);
    const NodeId crate = add_node("tamrow.code.crate", json{{"workspace_root", (root_.path() / "ws").string()}});
    const NodeId item =
        add_node("tamrow.code.fn", json{{"span", {{"file", file}, {"begin", {1}}, {"end", {1'000'000}}}}});
    hypergraph::SchemaRegistry open_world(true);
    auto edge = hypergraph::hash_edge_content(
        hypergraph::EdgeDraft{std::nullopt, ws_, *hypergraph::SchemaKind::make("tamrow.code.owns"), {0, 1}, crate,
                              {item}, json::object(), ws_, std::nullopt},
        open_world);
    EXPECT_TRUE(edge && engine_->workspace_stores.at(ws_)->insert_edge(*edge));
    return item;
  }

  NodeId add_node(const char* kind, json attrs) {
    hypergraph::SchemaRegistry open_world(true);
    auto node = hypergraph::hash_node_content(
        hypergraph::NodeDraft{std::nullopt, ws_, *hypergraph::SchemaKind::make(kind), {0, 1}, std::move(attrs), {}, ws_,
                              std::nullopt},
        open_world);
    EXPECT_TRUE(node && engine_->workspace_stores.at(ws_)->insert_node(*node));
    return node->id;
  }

  EngineResult<std::string> render(const NodeId& item, const SourceRenderer& renderer) {
    return render_item_png(*engine_, ws_, item, options_, renderer);
  }

  tamrow::testing::TempDir root_;
  std::shared_ptr<Engine> engine_;
  Ulid ws_;
  ItemSourceOptions options_;
  int files_ = 0;
  int renders_ = 0;
  // Counts, then renders for real.
  SourceRenderer counting_ = [this](std::string_view excerpt) {
    ++renders_;
    return code_render::render_source_png(excerpt);
  };
  // Counts, and stands in with the excerpt as the image.
  SourceRenderer standing_in_ = [this](std::string_view excerpt) -> Result<std::string, code_render::RenderError> {
    ++renders_;
    return "png:" + std::string(excerpt);
  };
};

TEST_F(ItemRenderTest, AHitRendersNothingAndIdenticalExcerptsShareOneImage) {
  const NodeId a = item_with("fn main() {}\n");
  const NodeId twin = item_with("fn main() {}");  // the same excerpt: no trailing empty line
  auto first = render(a, counting_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(code_render::looks_like_png(*first));
  auto again = render(a, counting_);
  auto shared = render(twin, counting_);
  ASSERT_TRUE(again && shared);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*shared, *first);
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(engine_->item_render_cache.size(), 1u);
  EXPECT_EQ(engine_->item_render_cache.get(item_render_key("fn main() {}")), *first);
  EXPECT_EQ(item_render_key(""), "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(ItemRenderTest, TheLeastRecentlyUsedImageGoesFirst) {
  std::vector<NodeId> items;
  for (std::size_t i = 0; i <= kRenderCacheEntries; ++i) items.push_back(item_with(fmt::format("const N{}: u8 = 0;", i)));
  for (std::size_t i = 0; i < kRenderCacheEntries; ++i) ASSERT_TRUE(render(items[i], standing_in_));
  ASSERT_TRUE(render(items[0], standing_in_));  // 0 is now the most recent; 1 the least
  ASSERT_EQ(renders_, 256);
  ASSERT_TRUE(render(items[kRenderCacheEntries], standing_in_));  // the 257th evicts 1
  EXPECT_EQ(renders_, 257);
  ASSERT_TRUE(render(items[0], standing_in_));
  EXPECT_EQ(renders_, 257);
  ASSERT_TRUE(render(items[1], standing_in_));
  EXPECT_EQ(renders_, 258);
  EXPECT_EQ(engine_->item_render_cache.size(), kRenderCacheEntries);
}

TEST_F(ItemRenderTest, TheByteBoundEvictsBeforeTheEntryBound) {
  engine_->item_render_cache.set_max_weight(20);  // "png:" + 8 bytes = 12: one image fits, two do not
  const NodeId a = item_with("aaaaaaaa"), b = item_with("bbbbbbbb");
  ASSERT_TRUE(render(a, standing_in_));
  ASSERT_TRUE(render(b, standing_in_));
  ASSERT_TRUE(render(b, standing_in_));
  EXPECT_EQ(renders_, 2);
  ASSERT_TRUE(render(a, standing_in_));
  EXPECT_EQ(renders_, 3);
  EXPECT_LE(engine_->item_render_cache.weight(), 20u);
}

TEST_F(ItemRenderTest, RendererFailuresBecomeEngineErrorsAndCacheNothing) {
  using code_render::RenderError;
  using code_render::RenderErrorKind;
  const NodeId item = item_with("fn f() {}");
  struct Case {
    const char* name;
    SourceRenderer renderer;
    unsigned status;
    std::string text;
  };
  auto failing = [](RenderErrorKind kind) {
    return [kind](std::string_view) -> Result<std::string, RenderError> {
      return tl::unexpected(RenderError{kind, "what went wrong"});
    };
  };
  const Case cases[] = {
      {"too large", failing(RenderErrorKind::TooLarge), 400, "bad request: excerpt too large to render: what went wrong"},
      {"highlight", failing(RenderErrorKind::Highlight), 400, "bad request: highlight: what went wrong"},
      {"encode", failing(RenderErrorKind::Encode), 400, "bad request: png encode: what went wrong"},
      {"internal", failing(RenderErrorKind::Internal), 500, "render failed: what went wrong"},
      {"thrown", [](std::string_view) -> Result<std::string, RenderError> { throw std::runtime_error("boom"); }, 500,
       "render failed: boom"},
  };
  for (const auto& c : cases) {
    auto r = render(item, c.renderer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().http_status(), c.status) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  EXPECT_EQ(engine_->item_render_cache.size(), 0u);

  // The real renderer's cap, through the engine.
  std::string long_text;
  for (int i = 0; i < 2001; ++i) long_text += "x\n";
  auto refused = render(item_with(long_text), counting_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("bad request: excerpt too large to render: ")) << refused.error().message();
  // An excerpt error stops before any render.
  auto gone = render(NodeId::generate(), counting_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), EngineErrorKind::UnknownDocument);
  EXPECT_EQ(renders_, 1);
}

TEST(LruCacheWeightTest, EntriesAndWeightBothBoundTheMap) {
  auto weigh = [](const std::string& v) { return v.size(); };
  LruCache<int, std::string> cache(3, 10, weigh);
  cache.put(1, "aaaa");
  cache.put(2, "bbbb");
  cache.put(3, "cc");  // 10 bytes, 3 entries: all kept
  EXPECT_EQ(cache.weight(), 10u);
  ASSERT_TRUE(cache.get(1));
  cache.put(4, "d");  // four entries: the least recent (2) goes, and then 7 bytes fit
  EXPECT_FALSE(cache.get(2));
  EXPECT_EQ(cache.weight(), 7u);
  cache.put(1, "aaaaaaaa");  // a heavier value for a present key: 3, now the least recent, makes room
  EXPECT_FALSE(cache.get(3));
  EXPECT_EQ(cache.get(4), "d");
  EXPECT_EQ(cache.weight(), 9u);
  cache.put(5, "eeeeeeeeeee");  // heavier than the whole bound: not kept, nothing dropped for it
  EXPECT_FALSE(cache.get(5));
  EXPECT_EQ(cache.get(1), "aaaaaaaa");
  cache.put(1, "zzzzzzzzzzzz");  // a present key whose new value cannot fit is dropped
  EXPECT_FALSE(cache.get(1));
  EXPECT_EQ(cache.weight(), 1u);
  cache.put(6, "ffff");
  cache.put(7, "gggg");
  cache.set_max_weight(5);  // 4 and 6 go, least recent first
  EXPECT_FALSE(cache.get(4));
  EXPECT_FALSE(cache.get(6));
  EXPECT_EQ(cache.get(7), "gggg");
}

}  // namespace
}  // namespace tamrow::daemon
