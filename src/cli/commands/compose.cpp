#include "cli/commands/compose.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/io/context.hpp"
#include "cli/io/envelope.hpp"
#include "compose/code/code_layer.hpp"
#include "compose/lean/layer.hpp"
#include "compose/pack/pack.hpp"
#include "compose/semantic/semantic_layer.hpp"
#include "ml/embedder_select.hpp"
#include "paths/paths.hpp"
#include "rag/index.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <variant>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;

CmdStatus fail(const Error& e) { return tl::unexpected(CommandError(e)); }

using SemanticSource = std::variant<compose::FixedSemanticSource, compose::UnifiedSemanticSource,
                                    compose::WorkspaceSemanticSource>;

// The unified index when `<data root>/rag` exists (its workspace index is
// then never looked at), else the project's own workspace index; an index
// that does not open leaves the layer unavailable with the reason.
SemanticSource choose_semantic_source(const fs::Path& data_root, const fs::Path& workspace,
                                      const std::shared_ptr<const ml::Embedder>& embedder) {
  const fs::Path rag_dir = data_root / "rag";
  if (fs::link_exists(rag_dir) || fs::path_exists(rag_dir)) {
    auto index = rag::open_unified_index(rag_dir, rag::StoreAccess::ReadOnly);
    if (!index) return compose::FixedSemanticSource{compose::LayerError::unavailable(index.error().message()), {}};
    return compose::UnifiedSemanticSource{std::shared_ptr<rag::UnifiedIndex>(std::move(*index)), embedder, true,
                                          std::nullopt};
  }
  auto opened = compose::open_workspace_retrieval(workspace, embedder, [&]() -> Res<fs::Path> { return data_root; });
  if (!opened) return compose::FixedSemanticSource{compose::LayerError::unavailable(opened.error().message()), {}};
  return compose::WorkspaceSemanticSource{std::move(*opened)};
}

compose::LayerError from_lean(const compose::lean::LeanLayerError& e) {
  using K = compose::lean::LeanLayerError::Kind;
  switch (e.kind) {
    case K::Unavailable: return compose::LayerError::unavailable(e.reason);
    case K::QueryFailed: return compose::LayerError::query_failed(e.reason);
    case K::Other: break;
  }
  return compose::LayerError::other(Error(e.reason));
}

}  // namespace

CmdStatus run_compose_command(const ComposeArgs& args) {
  fs::Path workspace;
  if (args.workspace) {
    workspace = *args.workspace;
  } else {
    std::error_code ec;
    workspace = std::filesystem::current_path(ec);
    if (ec) return fail(Error(fmt::format("read the current directory: {}", ec.message())));
  }
  auto data_root = paths::resolve_data_root();
  if (!data_root) return fail(data_root.error());

  auto embedder = ml::resolve_embedder(args.embedder);
  if (!embedder) return fail(Error(embedder.error().message()));
  std::shared_ptr<const ml::Embedder> shared_embedder = std::move(*embedder);

  const SemanticSource semantic = choose_semantic_source(*data_root, workspace, shared_embedder);
  const compose::CodeLayer code{workspace, *data_root};
  const compose::lean::LeanLayer lean{*data_root / "lean", compose::lean::TessaranTransport::InProcess, {}};

  compose::EvidencePack pack;
  {
    compose::LayerThreads threads;
    compose::Composer composer;
    composer.semantic = [&](std::string_view q, std::uint64_t k) {
      return std::visit(
          [&](const auto& s) -> Result<std::vector<compose::SemanticLayerHit>, compose::LayerError> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, compose::FixedSemanticSource>) {
              return compose::query_fixed_source(s, k);
            } else if constexpr (std::is_same_v<S, compose::UnifiedSemanticSource>) {
              return compose::query_unified_source(s, q, k);
            } else {
              return compose::query_workspace_source(s, q, k);
            }
          },
          semantic);
    };
    composer.code = [&](std::string_view q, std::uint64_t k) { return compose::query_code_layer(code, q, k); };
    composer.lean = [&](std::string_view q,
                        std::uint64_t k) -> Result<std::vector<compose::LeanHit>, compose::LayerError> {
      auto r = compose::lean::query_lean_layer(lean, q, k).get();
      if (!r) return tl::unexpected(from_lean(r.error()));
      return std::move(*r);
    };
    composer.default_top_k = 5;
    composer.executor = threads.executor();
    composer.deterministic = compose::deterministic_value(std::getenv("TAMROW_DETERMINISTIC"));
    pack = compose::compose(composer, args.query, args.top_k);
  }

  if (io::ctx().machine()) {
    // The whole line is built before any of it is written.
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    w.key("data");
    if (auto st = compose::write_pack(w, pack); !st) return fail(st.error());
    io::write_meta_field(w, io::new_envelope_meta("compose"));
    w.end_object();
    line += '\n';
    if (auto st = io::write_stdout_line(line); !st) return fail(st.error());
    return {};
  }
  std::string text = fmt::format("query: {}\n", pack.query);
  text += compose::layer_status_line("semantic", pack.semantic.status, pack.semantic.hits.size()) + "\n";
  text += compose::layer_status_line("code", pack.code.status, pack.code.hits.size()) + "\n";
  text += compose::layer_status_line("lean", pack.lean.status, pack.lean.hits.size()) + "\n";
  if (auto st = io::write_stdout_line(text); !st) return fail(st.error());
  return {};
}

}  // namespace tamrow::cli::commands
