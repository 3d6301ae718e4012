#pragma once
// The Lean side of claim evidence: does project P hold a declaration named
// N, and does its proof still use sorry? The project is found among the
// Lean root's entries (a key is never joined onto a path), its store is
// opened read-only for this one question and closed on return.

#include "base/result.hpp"
#include "compose/lean/store.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tamrow::compose::lean {

struct LeanDeclarationCheck {
  std::filesystem::path store_path;  // the store that answered
  bool exists = false;
  bool has_sorry = false;  // only ever true when `exists`
};

struct LeanCheckError {
  enum class Kind {
    NotIngested,  // no project directory of that name, or it has no store
    Store,        // the Lean root could not be listed, or the store opened or read
  };
  Kind kind = Kind::Store;
  std::string detail;
  // "lean project `{}` not ingested" or the detail itself.
  std::string message() const;
};

Result<LeanDeclarationCheck, LeanCheckError> check_lean_declaration(const std::filesystem::path& lean_root,
                                                                    std::string_view project_key,
                                                                    std::string_view decl_name,
                                                                    const LeanStoreSettings& settings = {});

}  // namespace tamrow::compose::lean
