#pragma once
// Writes one package's nodes and edges into the code store in a single
// transaction, each element under its own savepoint. A package is therefore
// in the store whole or not at all: a run stopped part way leaves no crate
// node of a half-written package, so resuming tries that package again.
//
// Rows go in in the graph store's table layout; records are built by the
// graph store's own builders. The graph store offers no way to batch its
// inserts in one transaction, so this writer keeps its own connection.

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "rust-indexer/walk.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::rust_indexer {

struct PackageWriteCounts {
  std::uint64_t nodes = 0;  // rows new to the store
  std::uint64_t edges = 0;
};

class PackageWriter {
 public:
  // Opens its own connection to an existing store (pragmas as every opener).
  static Res<PackageWriter> open(const std::filesystem::path& store);

  // Writes the package's nodes, then its edges, in the walker's order. An
  // element already stored is skipped silently; one that cannot be built or
  // inserted is reported through `warn` ("build node: ...", "put_node: ...")
  // and left out. Fails, with nothing of the package kept, when the
  // transaction itself cannot begin, continue or commit.
  Res<PackageWriteCounts> write(const WalkOutput& walk, const std::function<void(std::string_view)>& warn);

 private:
  explicit PackageWriter(sqlite::Db db) : db_(std::move(db)) {}
  sqlite::Db db_;
};

}  // namespace tamrow::rust_indexer
