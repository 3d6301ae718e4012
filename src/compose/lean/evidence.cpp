/*
 * Answers whether a project's store holds a named declaration and whether that declaration still
 * uses sorry. The check locates the store, opens it, tests for the declaration and then for sorry,
 * and the first failure ends it.
 */
#include "compose/lean/evidence.hpp"

#include "compose/lean/layer.hpp"

#include <fmt/core.h>

namespace tamrow::compose::lean {

std::string LeanCheckError::message() const {
  if (kind == Kind::NotIngested) return fmt::format("lean project `{}` not ingested", detail);
  return detail;
}

Result<LeanDeclarationCheck, LeanCheckError> check_lean_declaration(const std::filesystem::path& lean_root,
                                                                    std::string_view project_key,
                                                                    std::string_view decl_name,
                                                                    const LeanStoreSettings& settings) {
  using Kind = LeanCheckError::Kind;
  auto located = locate_lean_store(lean_root, project_key);
  if (!located) return tl::unexpected(LeanCheckError{Kind::Store, located.error().message()});
  // An empty optional inside a successful result means absence rather than failure, so it gets its
  // own error kind.
  if (!*located) return tl::unexpected(LeanCheckError{Kind::NotIngested, std::string(project_key)});

  LeanDeclarationCheck out;
  out.store_path = **located;
  auto store = open_lean_store(out.store_path);
  if (!store) return tl::unexpected(LeanCheckError{Kind::Store, store.error().message()});
  auto exists = declaration_exists(*store, settings, decl_name);
  if (!exists) return tl::unexpected(LeanCheckError{Kind::Store, exists.error().message()});
  out.exists = *exists;
  // A missing declaration is a successful answer; has_sorry keeps its default of false and the
  // second query is skipped.
  if (!out.exists) return out;
  auto sorry = declaration_has_sorry(*store, settings, decl_name);
  if (!sorry) return tl::unexpected(LeanCheckError{Kind::Store, sorry.error().message()});
  out.has_sorry = *sorry;
  return out;
}

}  // namespace tamrow::compose::lean
