/*
 * Sets up the three layers for one project and runs a query through the composer. The semantic
 * source is chosen and the code and Lean layers are prepared first; a problem found there is kept
 * as a reason and returned by the layer it concerns, so the others can still answer. The layer
 * callbacks capture these locals by reference, so they must not be called after compose_workspace
 * returns.
 */
#include "compose/run/workspace_compose.hpp"

#include "compose/code/code_layer.hpp"
#include "compose/lean/layer.hpp"
#include "compose/semantic/semantic_layer.hpp"
#include "rag/index.hpp"

#include <fmt/format.h>

#include <variant>

namespace tamrow::compose {

namespace {

using SemanticSource = std::variant<FixedSemanticSource, UnifiedSemanticSource, WorkspaceSemanticSource>;

// A source with a failure and no hits; query_fixed_source returns the failure before it looks at
// the hits.
FixedSemanticSource unavailable_source(std::string reason) {
  return FixedSemanticSource{LayerError::unavailable(std::move(reason)), {}};
}

// The unified index when it is wanted and `<data root>/rag` exists (the
// workspace index is then never looked at), else the project's own
// workspace index; an index that does not open leaves the layer
// unavailable with the reason.
SemanticSource choose_semantic_source(const WorkspaceCompose& setup) {
  // An unusable project is reported ahead of an unresolved data root. Both checks come before any
  // path is built, and data_root may be dereferenced only after the second.
  if (setup.workspace_unusable) return unavailable_source(*setup.workspace_unusable);
  if (!setup.data_root) return unavailable_source(setup.data_root.error());
  const fs::Path& data_root = *setup.data_root;
  const fs::Path rag_dir = data_root / "rag";
  if (setup.unified_index_first && (fs::link_exists(rag_dir) || fs::path_exists(rag_dir))) {
    auto index = rag::open_unified_index(rag_dir, rag::StoreAccess::ReadOnly);
    if (!index) return unavailable_source(index.error().message());
    // Hybrid search is on and no corpus is named, so the query is not narrowed to one corpus.
    return UnifiedSemanticSource{std::shared_ptr<rag::UnifiedIndex>(std::move(*index)), setup.embedder, true,
                                 std::nullopt};
  }
  auto opened = open_workspace_retrieval(setup.workspace, setup.embedder, [&]() -> Res<fs::Path> { return data_root; });
  if (!opened) {
    // The project's own index is what was missing, but the index a user
    // has is the one the daemon keeps: say where it was looked for too,
    // and what makes it.
    std::string reason = opened.error().message();
    // With unified_index_first set, this point is reached only when rag_dir was not found above,
    // so the added text holds. Other kinds of error keep their own message.
    if (setup.unified_index_first && opened.error().kind() == LayerError::Kind::Unavailable)
      reason += fmt::format("; nor is there a retrieval index at {}, which the daemon keeps: the daemon has not run "
                            "on this data root (start it with `tamrow daemon start`)",
                            fs::display(rag_dir));
    return unavailable_source(std::move(reason));
  }
  return WorkspaceSemanticSource{std::move(*opened)};
}

// Carries the reason over unchanged. Other, and any kind the switch does not name, ends up as
// LayerError::other.
LayerError from_lean(const lean::LeanLayerError& e) {
  using K = lean::LeanLayerError::Kind;
  switch (e.kind) {
    case K::Unavailable: return LayerError::unavailable(e.reason);
    case K::QueryFailed: return LayerError::query_failed(e.reason);
    case K::Other: break;
  }
  return LayerError::other(Error(e.reason));
}

}  // namespace

EvidencePack compose_workspace(const WorkspaceCompose& setup, std::string_view query,
                               std::optional<std::uint64_t> top_k) {
  const SemanticSource semantic = choose_semantic_source(setup);
  std::optional<CodeLayer> code;
  // The code layer needs both a usable project and a data root. The Lean layer needs only the data
  // root, so it can still answer when the project is unusable.
  if (!setup.workspace_unusable && setup.data_root) code = CodeLayer{setup.workspace, *setup.data_root};
  std::optional<lean::LeanLayer> lean_layer;
  if (setup.data_root) lean_layer = lean::LeanLayer{*setup.data_root / "lean", lean::TessaranTransport::InProcess, {}};

  // Locals are destroyed in reverse order: the composer with its executor goes first, then the
  // threads, then the layers the callbacks refer to. Keep the declarations in this order.
  LayerThreads threads;
  Composer composer;
  composer.semantic = [&](std::string_view q, std::uint64_t k) {
    return std::visit(
        [&](const auto& s) -> Result<std::vector<SemanticLayerHit>, LayerError> {
          using S = std::decay_t<decltype(s)>;
          // The choice is made at compile time for each type in the variant. The last branch takes
          // whatever is left, so a new kind of source needs a branch of its own.
          if constexpr (std::is_same_v<S, FixedSemanticSource>) {
            return query_fixed_source(s, k);
          } else if constexpr (std::is_same_v<S, UnifiedSemanticSource>) {
            return query_unified_source(s, q, k);
          } else {
            return query_workspace_source(s, q, k);
          }
        },
        semantic);
  };
  composer.code = [&](std::string_view q, std::uint64_t k) -> Result<std::vector<CodeHit>, LayerError> {
    if (!code) {
      // Mirrors the condition under which the layer was set up: with no unusable reason, an empty
      // code layer means data_root holds an error, so reading it is valid.
      return tl::unexpected(
          LayerError::unavailable(setup.workspace_unusable ? *setup.workspace_unusable : setup.data_root.error()));
    }
    return query_code_layer(*code, q, k);
  };
  composer.lean = [&](std::string_view q, std::uint64_t k) -> Result<std::vector<LeanHit>, LayerError> {
    if (!lean_layer) return tl::unexpected(LayerError::unavailable(setup.data_root.error()));
    auto r = lean::query_lean_layer(*lean_layer, q, k).get();
    if (!r) return tl::unexpected(from_lean(r.error()));
    return std::move(*r);
  };
  composer.default_top_k = 5;
  composer.executor = threads.executor();
  composer.deterministic = setup.deterministic;
  return compose(composer, query, top_k);
}

}  // namespace tamrow::compose
