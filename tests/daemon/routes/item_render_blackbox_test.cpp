// The item image through the built tamrow-daemon: a workspace file on the
// data root holds a crate and its items, curl asks for their images, and
// Pillow decodes what comes back; items whose span leads out of the
// crate's workspace (the daemon's own token among them) are refused.

#include "code-render/pillow.hpp"
#include "code-render/render.hpp"
#include "daemon/daemon_child.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"

#include <fmt/core.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;
using hypergraph::Ulid;

// Builds a workspace database by hand, starts the daemon on it, and compares the image served for
// one function with the same lines rendered in this process. make_node and owns turn drafts into
// finished records, whose ids link the edges and fill the request paths. The database must be
// complete before the daemon starts, while the token file is needed only once requests are made.
// The refusals are then checked from a table of paths, statuses and error texts.
hypergraph::Node make_node(const Ulid& ws, const char* kind, nlohmann::json attrs) {
  hypergraph::SchemaRegistry open_world(true);
  return *hypergraph::hash_node_content(
      hypergraph::NodeDraft{std::nullopt, ws, *hypergraph::SchemaKind::make(kind), {0, 1}, std::move(attrs), {}, ws,
                            std::nullopt},
      open_world);
}

// Both nodes must already have come from make_node, because the edge stores their ids: the crate's
// as its source, the item's as the one element of its target list.
hypergraph::Edge owns(const Ulid& ws, const hypergraph::Node& crate, const hypergraph::Node& item) {
  hypergraph::SchemaRegistry open_world(true);
  return *hypergraph::hash_edge_content(
      hypergraph::EdgeDraft{std::nullopt, ws, *hypergraph::SchemaKind::make("tamrow.code.owns"), {0, 1}, crate.id,
                            {item.id}, nlohmann::json::object(), ws, std::nullopt},
      open_world);
}

// Lines count from 1 and the end column is exclusive: 3 to 5 in the lib.rs written below runs from
// the start of the add function to just past its closing brace, which is the excerpt expected
// later.
nlohmann::json span(const std::string& file, int begin, int end) {
  return {{"span", {{"file", file}, {"begin", {begin, 0}}, {"end", {end, 1}}}}};
}

TEST(DaemonItemRender, ItemsComeBackAsPngsAndSpansLeavingTheWorkspaceAreRefused) {
  Harness h;
  TempDir t;
  t.write("proj/src/lib.rs", "//! A crate\n\npub fn add(a: u32, b: u32) -> u32 {\n    a + b\n}\n");
  const Ulid ws = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T8");
  const auto crate = make_node(ws, "tamrow.code.crate", {{"name", "demo"}, {"workspace_root", (t.path() / "proj").string()}});
  const auto add = make_node(ws, "tamrow.code.fn", span("src/lib.rs", 3, 5));
  const auto token = make_node(ws, "tamrow.code.fn", span((h.root() / "daemon.token").string(), 1, 1));
  // Two steps up from proj lead to the parent of the temporary directory, so this relative path
  // reaches the token when the harness root lies beside it. The node above names the same file by
  // absolute path.
  const auto escape = make_node(ws, "tamrow.code.fn", span("../../" + h.root().filename().string() + "/daemon.token", 1, 1));
  const auto no_span = make_node(ws, "tamrow.code.fn", {{"name", "x"}});
  {
    sfs::create_directories(h.root() / "workspaces");
    auto store = paths::open_workspace_db(h.root() / "workspaces" / (ws.to_string() + ".sqlite"));
    ASSERT_TRUE(store) << store.error().text();
    for (const auto* n : {&crate, &add, &token, &escape, &no_span}) ASSERT_TRUE((*store)->insert_node(*n));
    // no_span gets no owning edge; its request is expected to fail on the missing span attr.
    for (const auto* n : {&add, &token, &escape}) ASSERT_TRUE((*store)->insert_edge(owns(ws, crate, *n)));
  }
  DaemonChild d(h, {}, healthy_env(t));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  // A socket-only daemon writes no token: a stand-in, with a line of Rust
  // in it, so that only the confinement can refuse it.
  if (!sfs::exists(h.root() / "daemon.token")) {
    std::ofstream(h.root() / "daemon.token") << "fn secret() {}\n";
  }
  auto render_path = [&](const std::string& w, const std::string& item) {
    return fmt::format("/workspaces/{}/items/{}/render", w, item);
  };
  const std::string W = ws.to_string();

  // curl -o, as a user would.
  auto saved = proc::run(proc::RunOptions{
      .argv = {"curl", "-s", "-S", "--max-time", "30", "-o", (t.path() / "item.png").string(), "-w",
               "%{http_code} %{content_type}", "--unix-socket", socket.string(),
               "http://daemon" + render_path(W, add.id.to_string())},
      .timeout = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(saved);
  // The body goes to the file, so standard output holds just what -w prints.
  EXPECT_EQ(saved->out, "200 image/png") << d.log();
  const std::string png = t.read("item.png");
  const std::string excerpt = "pub fn add(a: u32, b: u32) -> u32 {\n    a + b\n}";
  auto expected = code_render::render_source_image(excerpt);
  ASSERT_TRUE(expected);
  const Decoded decoded = pillow_decode(png);
  EXPECT_EQ(decoded.header, fmt::format("{} {} RGBA", expected->width, expected->height));
  // The fixed size catches a renderer change that would move both sides of the line above
  // together.
  EXPECT_EQ(decoded.header, "392 80 RGBA");
  EXPECT_TRUE(decoded.pixels == expected->rgba) << "the daemon's image differs from the renderer's";
  // Again: from the cache, the same bytes.
  auto again = unix_get(socket, render_path(W, add.id.to_string()));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, png);

  const Ulid other = *Ulid::parse("01HZY0A7K6C9W2N3P4Q5R6S7T9");
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // The abc path has two bad ids, and the workspace's is the one reported. The id starting 0I has
  // the full 26 characters, so it passes the length check and fails on the letter I, which the
  // ULID alphabet leaves out.
  const std::vector<Case> failures = {
      {render_path(W, token.id.to_string()), 400,
       fmt::format("bad request: item {} source path outside the indexed workspace", token.id.to_string())},
      {render_path(W, escape.id.to_string()), 400,
       fmt::format("bad request: item {} source path outside the indexed workspace", escape.id.to_string())},
      {render_path(W, no_span.id.to_string()), 400,
       fmt::format("bad request: item {} has no span attr", no_span.id.to_string())},
      {render_path("abc", "also-bad"), 400, "bad request: workspace id: invalid ULID: invalid length"},
      {render_path(W, "0IHZY0A7K6C9W2N3P4Q5R6S7T8"), 400, "bad request: item id: invalid ULID: invalid character"},
      {render_path(other.to_string(), add.id.to_string()), 404, "workspace not found: " + other.to_string()},
      {render_path(W, other.to_string()), 404, "document not found: " + other.to_string()},
  };
  for (const auto& c : failures) {
    auto r = unix_get(socket, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which fails
    // the comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false), (nlohmann::json{{"error", c.error}})) << r.body;
  }

  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

}  // namespace
}  // namespace tamrow::testing
