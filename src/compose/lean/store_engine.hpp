// The lean store's engine (RocksDB) as a library of its own that the
// programs open on first use: the engine's start-up work (loading, and its
// many static initialisers) would otherwise be paid by every run of
// `tamrow`, though only the Lean commands read a store.
//
// The library and the program are built together from this tree, so the
// table passes C++ types; the version guards against a stale library.
#pragma once

#include "compose/lean/store.hpp"
#include "compose/lean/writer.hpp"

#include <string_view>

namespace tamrow::compose::lean::engine {

inline constexpr int kVersion = 1;
inline constexpr std::string_view kLibraryName = "libtamrow_lean_store.so";
// Its entry point: `const Api* tamrow_lean_store_engine()`, with C linkage.
inline constexpr const char* kEntryPoint = "tamrow_lean_store_engine";

struct Api {
  int version = kVersion;
  Result<LeanStore, StoreError> (*open)(const std::filesystem::path& store_dir);
  void (*close)(LeanStore::Impl* impl);
  Result<std::vector<DeclSolution>, StoreError> (*search_declarations)(const LeanStore& store,
                                                                      const LeanStoreSettings& settings,
                                                                      std::string_view text, std::uint64_t limit);
  Result<bool, StoreError> (*declaration_exists)(const LeanStore& store, const LeanStoreSettings& settings,
                                                 std::string_view name);
  Result<bool, StoreError> (*declaration_has_sorry)(const LeanStore& store, const LeanStoreSettings& settings,
                                                    std::string_view name);
  Result<std::vector<Triple>, StoreError> (*read_all_triples)(const LeanStore& store);
  Status (*write)(const std::filesystem::path& store_dir, const std::vector<Triple>& triples);
};

}  // namespace tamrow::compose::lean::engine
