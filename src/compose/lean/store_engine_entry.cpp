// The entry point of the engine library (see store_engine.hpp).
#include "compose/lean/store_engine.hpp"

namespace tamrow::compose::lean::engine {
namespace {

void close_store(LeanStore::Impl* impl) { LeanStore::ImplDelete{}(impl); }

const Api kApi{kVersion,          &open_lean_store,       &close_store,      &search_declarations,
               &declaration_exists, &declaration_has_sorry, &read_all_triples, &write_lean_store};

}  // namespace
}  // namespace tamrow::compose::lean::engine

extern "C" __attribute__((visibility("default"))) const tamrow::compose::lean::engine::Api* tamrow_lean_store_engine() {
  return &tamrow::compose::lean::engine::kApi;
}
