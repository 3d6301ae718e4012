/*
 * Builds the inputs the layer tests search: fixed embeddings, a code store and a workspace index.
 * make_code_store() writes one node per symbol and then a sidecar with the workspace id those
 * nodes carry. make_workspace() writes the metadata file first, then the text index and the dense
 * store, both named by the id in that file. Both functions check their steps with ASSERT, which on
 * failure leaves only the helper, so the calling test runs on.
 */
#include "fixtures.hpp"

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/sqlite.hpp"
#include "compose/semantic/workspace_retrieval.hpp"
#include "hypergraph-core/registry.hpp"
#include "retrieval/dense.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tamrow::compose::fixture {

ml::MlResult<std::vector<ml::Vector>> FixedEmbedder::embed(std::span<const std::string> texts) const {
  // A set failure wins over the empty answer, which in turn wins over the table.
  if (failure) return tl::unexpected(ml::WorkerError::remote(*failure));
  std::vector<ml::Vector> out;
  if (answer_nothing) return out;
  for (const auto& t : texts) {
    auto it = vectors.find(t);
    out.push_back(it != vectors.end() ? it->second : vec({1.0f}));
  }
  return out;
}

std::vector<float> vec(std::vector<float> head) {
  // Pads with zeros to 384, the length dim() reports; a longer head would be cut.
  head.resize(384, 0.0f);
  return head;
}

void make_code_store(const std::filesystem::path& data_root, const std::filesystem::path& workspace,
                     const std::vector<Symbol>& symbols) {
  using namespace rust_indexer;
  const CodeStorePaths p = code_store_paths(data_root, workspace);
  ASSERT_TRUE(fs::create_dirs(p.dir));
  auto graph = create_or_open_graph(p.store);
  ASSERT_TRUE(graph.has_value());
  const auto ws_id = ids::Ulid::generate();
  const auto creator = ids::Ulid::generate();
  int counter = 0;
  for (const auto& s : symbols) {
    nlohmann::json attrs{{"name", s.name}};
    // Without a file the line is not stored either, so such a symbol has no place at all.
    if (!s.file.empty()) attrs["span"] = {{"file", s.file}, {"begin", {s.line, 0}}, {"end", {s.line, 1}}};
    const auto id = code_node_id(std::to_string(counter++), attrs);
    hypergraph::NodeDraft d{id, ws_id, static_kind(s.kind), kCodeSchemaVersion, std::move(attrs), {}, creator,
                            std::nullopt};
    auto node = hypergraph::hash_node_content(std::move(d), hypergraph::SchemaRegistry(true));
    ASSERT_TRUE(node.has_value());
    ASSERT_TRUE((*graph)->insert_node(*node));
  }
  ASSERT_TRUE(write_workspace_id_sidecar(p.sidecar, ws_id));
}

void make_workspace(const std::filesystem::path& project, const std::filesystem::path& data_root,
                    const std::string& id, const std::vector<WorkspaceDoc>& docs) {
  std::filesystem::create_directories(project / ".tamrow");
  std::ofstream(project / ".tamrow" / "workspace.json") << nlohmann::json{{"id", id}}.dump();
  const auto dir = data_root / "workspaces";
  std::filesystem::create_directories(dir);
  std::vector<WorkspaceDocument> text_docs;
  for (const auto& d : docs) {
    // A document without text can only reach the dense store, so the text index knows no kind for
    // it.
    if (!d.text.empty()) text_docs.push_back({d.node_id, d.kind, d.text});
  }
  ASSERT_TRUE(write_workspace_fulltext(dir / (id + ".fts5"), text_docs));
  // SQLite takes an empty file as an empty database.
  std::ofstream(dir / (id + ".sqlite")) << "";
  auto dense = retrieval::open_dense_store(dir / (id + ".sqlite"));
  ASSERT_TRUE(dense.has_value());
  for (const auto& d : docs) {
    if (d.vector) {
      ASSERT_TRUE(retrieval::upsert_dense_vector(**dense, d.node_id, *d.vector));
    }
  }
  ASSERT_TRUE(retrieval::flush_dense_store(**dense));
}

}  // namespace tamrow::compose::fixture
