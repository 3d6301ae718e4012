#pragma once
// MlWorker: the client of the ML worker, a Python program that computes
// sentence embeddings (all-MiniLM-L6-v2, 384 dimensions), started through
// `uv run --frozen --directory <project> python -m tamrow_ml_worker` and
// spoken to with the protocol of ml/worker_protocol.hpp. It is an Embedder:
// embed, embed_documents and embed_queries all send "embed_text".

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "ml/model.hpp"
#include "ml/worker_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ml {

inline constexpr std::string_view kMlWorkerModel = "all-MiniLM-L6-v2";
inline constexpr std::size_t kMlWorkerDim = 384;
inline constexpr std::chrono::milliseconds kEmbedTextLimit = 60s;

// The result of "embed_text"; only `embeddings` is used.
struct EmbedResponse {
  std::vector<std::vector<float>> embeddings;
  std::string model;
  std::uint32_t dim = 0;
};
const json::Record<EmbedResponse>& json_record(json::Tag<EmbedResponse>);

struct MlWorkerOptions {
  std::filesystem::path project_dir;
  std::string uv = "uv";  // a path, or a bare name looked up on PATH
  std::optional<std::uint64_t> memory_limit;
  WorkerSettings settings;
};

// The argv that starts the ML worker.
std::vector<std::string> ml_worker_argv(const MlWorkerOptions& options);

class MlWorker final : public Embedder {
 public:
  explicit MlWorker(MlWorkerOptions options);

  MlResult<std::vector<Vector>> embed(std::span<const std::string> texts) const override;
  std::size_t dim() const override { return kMlWorkerDim; }
  std::string_view model_name() const override { return kMlWorkerModel; }

  // One exchange with the worker, starting it when none runs.
  MlResult<json::ordered_json> request(std::string_view method, const json::json& params,
                                       std::chrono::milliseconds limit) const;
  std::optional<pid_t> worker_pid() const { return client_.worker_pid(); }

 private:
  mutable JsonLinesWorker client_;
};

// "embed_text" with {"texts": [...]} under a 60 s limit; the embeddings of
// the decoded EmbedResponse, unchanged. A result that does not decode is
// Protocol "decode EmbedResponse: {}" and leaves the worker running.
MlResult<std::vector<Vector>> embed_with_ml_worker(const MlWorker& worker, std::span<const std::string> texts);

// The worker as the semantic code search creates it: the project from
// TAMROW_ML_WORKER_CRATE (even when empty), else tamrow-ml-worker beside the
// running program (else that relative name); the given uv (the caller finds
// it the way the OCR worker's provisioning does); no memory limit.
MlWorkerOptions ml_worker_options_from_env(std::string uv);

}  // namespace tamrow::ml
