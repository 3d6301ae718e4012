#pragma once
// A code store of generated nodes for the Rust indexer's benchmarks: a
// temporary directory holding `store.sqlite`, written through the indexer's
// own package writer. Each benchmark says what node i is.

#include "base/ids.hpp"
#include "hypergraph-core/schema_kind.hpp"
#include "rust-indexer/kinds.hpp"
#include "rust-indexer/store.hpp"
#include "rust-indexer/walk.hpp"
#include "rust-indexer/writer.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tamrow::bench {

struct SyntheticStore {
  testing::TempDir dir;
  std::filesystem::path store_path = dir.path() / "store.sqlite";
  rust_indexer::CodeStore store;

  // `node(i)` gives node i's kind and attributes, for i in [0, count).
  template <class Node>
  SyntheticStore(int count, Node node) {
    using namespace rust_indexer;
    auto graph = create_or_open_graph(store_path);
    if (!graph) std::abort();
    store.graph = std::move(*graph);
    store.workspace_id = ids::Ulid::generate();
    store.file = store_path;
    WalkOutput walk;
    const ids::Ulid creator = ids::Ulid::generate();
    for (int i = 0; i < count; ++i) {
      auto [kind, attrs] = node(i);
      const auto id = code_node_id(std::to_string(i), attrs);
      walk.nodes.push_back(hypergraph::NodeDraft{id, store.workspace_id, static_kind(kind), kCodeSchemaVersion,
                                                 std::move(attrs), {}, creator, std::nullopt});
    }
    auto writer = PackageWriter::open(store_path);
    if (!writer || !writer->write(walk, [](std::string_view) {})) std::abort();
  }
};

}  // namespace tamrow::bench
