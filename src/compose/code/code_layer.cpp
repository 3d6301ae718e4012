/*
 * Answers a text query with symbols from a workspace's stored index. The query entry point checks
 * for a Cargo.toml, opens and searches the store, then turns at most k rows into hits, keeping the
 * order in which the search returned them. Failures come back as layer errors that keep an absent
 * index apart from a failed search.
 */
#include "compose/code/code_layer.hpp"

#include "base/files.hpp"
#include "rust-indexer/error.hpp"
#include "rust-indexer/query.hpp"
#include "rust-indexer/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>

namespace tamrow::compose {

namespace {
constexpr std::string_view kCodePrefix = "tamrow.code.";
}

std::string code_signature(std::string_view kind, std::string_view name) {
  std::string_view shortk = kind;
  if (kind.substr(0, kCodePrefix.size()) == kCodePrefix) shortk.remove_prefix(kCodePrefix.size());
  return fmt::format("{} {}", shortk, name);
}

Result<std::vector<rust_indexer::SymbolRow>, LayerError> search_code_store(const std::filesystem::path& data_root,
                                                                           const std::filesystem::path& workspace,
                                                                           const std::string& query) {
  using Kind = rust_indexer::IndexerError::Kind;
  auto to_layer = [](const rust_indexer::IndexerError& e) {
    // These three mean that no usable index was found for the workspace, so the layer is reported
    // unavailable; other kinds count as a failed query.
    if (e.kind == Kind::NoIndex || e.kind == Kind::MissingWorkspaceIdSidecar || e.kind == Kind::InvalidWorkspaceId) {
      return LayerError::unavailable(e.text());
    }
    return LayerError::query_failed(fmt::format("rust-indexer: {}", e.text()));
  };
  auto store = rust_indexer::open_code_store(data_root, workspace);
  if (!store) return tl::unexpected(to_layer(store.error()));
  auto rows = rust_indexer::find_symbols(*store, query, std::nullopt);
  if (!rows) return tl::unexpected(to_layer(rows.error()));
  return std::move(*rows);
}

Result<std::vector<CodeHit>, LayerError> query_code_layer(const CodeLayer& layer, std::string_view query,
                                                          std::uint64_t k) {
  if (!fs::path_exists(layer.workspace / "Cargo.toml")) {
    return tl::unexpected(LayerError::unavailable(fmt::format(
        "no Cargo.toml at {}, so the code layer has no workspace to resolve; pass --workspace <PATH> naming a Cargo "
        "workspace",
        fs::display(layer.workspace))));
  }
  // Holds a placeholder error until the search assigns it, as the result has to outlive the try
  // block.
  Result<std::vector<rust_indexer::SymbolRow>, LayerError> rows = tl::unexpected(LayerError::no_workspace());
  try {
    rows = search_code_store(layer.data_root, layer.workspace, std::string(query));
  } catch (const std::exception& e) {
    return tl::unexpected(LayerError::query_failed(fmt::format("code store search failed: {}", e.what())));
  }
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<CodeHit> hits;
  // Checked after the search, so a missing or broken store is still reported when k is 0.
  if (k == 0) return hits;
  const auto n = std::min<std::uint64_t>(k, rows->size());
  hits.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto& r = (*rows)[i];
    CodeHit h;
    h.canonical_path = r.name;
    h.kind = r.kind;
    h.file = r.file;
    // Clamps instead of wrapping: a stored line of 4294967296 becomes 4294967295, where a bare
    // cast would give 0.
    h.line = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.line, std::numeric_limits<std::uint32_t>::max()));
    h.signature = code_signature(r.kind, r.name);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace tamrow::compose
