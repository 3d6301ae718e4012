#pragma once
// The code layer: symbols of a Cargo workspace whose names contain the query
// text, read from the code store that `rust index` wrote. Nothing is
// indexed here; a workspace that is not a Cargo workspace, or was never
// indexed, leaves the layer unavailable.

#include "base/result.hpp"
#include "compose/layers/hits.hpp"
#include "compose/layers/timed_layer.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::rust_indexer {
struct SymbolRow;
}

namespace tamrow::compose {

struct CodeLayer {
  // Used as given: not made absolute, no parent searched.
  std::filesystem::path workspace;
  // Where the code stores live (`<data root>`), resolved by the caller.
  std::filesystem::path data_root;
};

// Runs on the calling thread, which the composer gives to this layer alone.
Result<std::vector<CodeHit>, LayerError> query_code_layer(const CodeLayer& layer, std::string_view query,
                                                          std::uint64_t k);

// The store's symbols whose names contain the query (case-sensitive), by
// name then kind; indexer failures as layer errors.
Result<std::vector<rust_indexer::SymbolRow>, LayerError> search_code_store(const std::filesystem::path& data_root,
                                                                           const std::filesystem::path& workspace,
                                                                           const std::string& query);

// "fn N" for tamrow.code.fn named N; a kind without the prefix is used whole.
std::string code_signature(std::string_view kind, std::string_view name);

}  // namespace tamrow::compose
