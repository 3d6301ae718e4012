// The lean store's functions in the programs: each one opens the engine
// library on first use (see store_engine.hpp) and calls through to it.
#include "compose/lean/store_engine.hpp"

#include <dlfcn.h>

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::compose::lean {
namespace {

// Where the engine library may lie: beside the program, in the lib/tamrow
// folder of an installation, and where this build put it (tests and runs
// from the build tree). Never a bare name: the loader's search path is not
// ours to trust.
std::vector<std::filesystem::path> engine_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    out.push_back(exe.parent_path() / engine::kLibraryName);
    out.push_back(exe.parent_path().parent_path() / "lib" / "tamrow" / engine::kLibraryName);
  }
#ifdef TAMROW_LEAN_STORE_BUILD_LIBRARY
  out.emplace_back(TAMROW_LEAN_STORE_BUILD_LIBRARY);
#endif
  return out;
}

struct Engine {
  const engine::Api* api = nullptr;
  std::string problem;  // why it could not be loaded
};

const Engine& loaded_engine() {
  static const Engine loaded = [] {
    Engine e;
    std::string tried;
    for (const auto& path : engine_candidates()) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) {
        tried += tried.empty() ? path.string() : ", " + path.string();
        continue;
      }
      // Kept loaded for the life of the process.
      void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!lib) {
        const char* why = ::dlerror();
        e.problem = fmt::format("cannot load {}: {}", path.string(), why ? why : "unknown error");
        return e;
      }
      auto* entry = reinterpret_cast<const engine::Api* (*)()>(::dlsym(lib, engine::kEntryPoint));
      const engine::Api* api = entry ? entry() : nullptr;
      if (!api || api->version != engine::kVersion) {
        e.problem = fmt::format("{} is not this program's lean store library", path.string());
        return e;
      }
      e.api = api;
      return e;
    }
    e.problem = fmt::format("the lean store library {} was not found (looked at {})", engine::kLibraryName, tried);
    return e;
  }();
  return loaded;
}

// An unusable engine is a store that cannot be opened.
tl::unexpected<StoreError> no_engine() { return tl::unexpected(StoreError{StoreErrorKind::Open, loaded_engine().problem}); }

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
