#pragma once
// One resolver from an embedder name to an Embedder, so every command that
// stores or compares vectors gets the same model for the same name. Names
// compare byte for byte; every call loads afresh.

#include "ml/bge_embedder.hpp"
#include "ml/model.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace tamrow::ml {

// The name of an optional second embedder that this build does not contain.
inline constexpr std::string_view kReservedEmbedder = "onnx-minilm";

// Whether `name` selects an embedder of this build: no name, "" and "bge"
// do; the reserved name and any other name are refused with the text
// resolve_embedder fails with.
MlResult<void> check_embedder_name(std::optional<std::string_view> name);

// No name or "": "bge". "bge": load_bge_embedder(). The reserved name and any
// other name fail before anything is fetched.
MlResult<std::shared_ptr<Embedder>> resolve_embedder(std::optional<std::string_view> name,
                                                     const ModelOptions& options = {});

// TAMROW_EMBEDDER (legacy VORLANE_EMBEDDER), then resolve_embedder().
MlResult<std::shared_ptr<Embedder>> embedder_from_env(const ModelOptions& options = {});

}  // namespace tamrow::ml
