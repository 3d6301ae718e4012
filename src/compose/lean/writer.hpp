#pragma once
// The fixture writer: builds a new Lean declaration store from triples, in
// the layout the reader expects (docs/lean-store.md). Ingesting real Lean
// projects happens outside this system; tests and benchmarks use this to
// make stores. The triples go into the store's one (default) graph; a
// repeated triple is stored once.

#include "base/result.hpp"
#include "compose/lean/terms.hpp"

#include <filesystem>
#include <vector>

namespace tamrow::compose::lean {

// Creates the store directory `store_dir` (its parent must exist), writes
// the triples and the format marker, flushes them to table files and closes
// the store. An existing `store_dir` is refused, never overwritten.
Status write_lean_store(const std::filesystem::path& store_dir, const std::vector<Triple>& triples);

}  // namespace tamrow::compose::lean
