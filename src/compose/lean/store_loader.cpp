// The lean store's functions in the programs: each one opens the engine
// library on first use (see store_engine.hpp) and calls through to it.
#include "base/program_library.hpp"
#include "compose/lean/store_engine.hpp"


#include <string>

namespace tamrow::compose::lean {
namespace {

const ProgramApi<engine::Api>& loaded_engine() {
  static const auto loaded = [] {
#ifdef TAMROW_LEAN_STORE_BUILD_LIBRARY
    const char* build_path = TAMROW_LEAN_STORE_BUILD_LIBRARY;
#else
    const char* build_path = nullptr;
#endif
    return load_program_api<engine::Api>(engine::kLibraryName, engine::kEntryPoint, build_path,
                                         "the lean store library", engine::kVersion);
  }();
  return loaded;
}

// An unusable engine is a store that cannot be opened.
tl::unexpected<StoreError> no_engine() { return tl::unexpected(StoreError{StoreErrorKind::Engine, loaded_engine().problem}); }

}  // namespace

LeanStore::LeanStore(Impl* impl) : impl_(impl) {}
LeanStore::~LeanStore() = default;
LeanStore::LeanStore(LeanStore&&) noexcept = default;
LeanStore& LeanStore::operator=(LeanStore&&) noexcept = default;
// Only the engine made an Impl, so it is loaded here.
void LeanStore::ImplDelete::operator()(Impl* impl) const { loaded_engine().api->close(impl); }

Result<LeanStore, StoreError> open_lean_store(const std::filesystem::path& store_dir) {
  const auto* api = loaded_engine().api;
  if (!api) return no_engine();
  return api->open(store_dir);
}

// The functions below take an open store, so the engine is loaded.
Result<std::vector<DeclSolution>, StoreError> search_declarations(const LeanStore& store,
                                                                 const LeanStoreSettings& settings,
                                                                 std::string_view text, std::uint64_t limit) {
  return loaded_engine().api->search_declarations(store, settings, text, limit);
}

Result<bool, StoreError> declaration_exists(const LeanStore& store, const LeanStoreSettings& settings,
                                            std::string_view name) {
  return loaded_engine().api->declaration_exists(store, settings, name);
}

Result<bool, StoreError> declaration_has_sorry(const LeanStore& store, const LeanStoreSettings& settings,
                                               std::string_view name) {
  return loaded_engine().api->declaration_has_sorry(store, settings, name);
}

Result<std::vector<Triple>, StoreError> read_all_triples(const LeanStore& store) {
  return loaded_engine().api->read_all_triples(store);
}

Status write_lean_store(const std::filesystem::path& store_dir, const std::vector<Triple>& triples) {
  const auto* api = loaded_engine().api;
  if (!api) return tl::unexpected(Error(loaded_engine().problem));
  return api->write(store_dir, triples);
}

}  // namespace tamrow::compose::lean
