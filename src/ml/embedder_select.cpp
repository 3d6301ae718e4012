/*
 * Maps an embedder name, given directly or read from the environment, to a loaded embedder.
 * Resolving goes through check_embedder_name first, so a refused name costs no download or model
 * load. The accepted names all lead to the BGE loader.
 */
#include "ml/embedder_select.hpp"

#include "paths/paths.hpp"

namespace tamrow::ml {

MlResult<void> check_embedder_name(std::optional<std::string_view> name) {
  const std::string_view n = name.value_or("");
  if (n.empty() || n == "bge") return {};
  if (n == kReservedEmbedder)
    return tl::unexpected(WorkerError::protocol(
        fmt::format("embedder `{}` is not part of this build; the program must be built with it", n)));
  return tl::unexpected(WorkerError::protocol(fmt::format("unknown embedder `{}`; expected bge|{}", n, kReservedEmbedder)));
}

MlResult<std::shared_ptr<Embedder>> resolve_embedder(std::optional<std::string_view> name,
                                                     const ModelOptions& options) {
  if (auto ok = check_embedder_name(name); !ok) return tl::unexpected(ok.error());
  auto e = load_bge_embedder(options);
  if (!e) return tl::unexpected(e.error());
  return std::shared_ptr<Embedder>(std::move(*e));
}

MlResult<std::shared_ptr<Embedder>> embedder_from_env(const ModelOptions& options) {
  const auto name = paths::env_var_with_legacy("TAMROW_EMBEDDER", "VORLANE_EMBEDDER");
  // An unset variable is passed on as no name, which selects the default just as an empty one
  // does.
  if (!name) return resolve_embedder(std::nullopt, options);
  return resolve_embedder(std::string_view(*name), options);
}

}  // namespace tamrow::ml
