/*
 * Turns texts into embeddings by asking a Python child process. The options become a command line,
 * from which the constructor builds the client that carries each request. An embed call packs its
 * texts into one request and decodes the reply through the field record below; a failed exchange
 * and a failed decode both come back as error results.
 */
#include "ml/ml_worker.hpp"

#include "base/json_value.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <cstdlib>

namespace tamrow::ml {

const json::Record<EmbedResponse>& json_record(json::Tag<EmbedResponse>) {
  // Built on the first call and kept for the process, so the returned reference stays valid.
  static const auto r = json::Record<EmbedResponse>("EmbedResponse")
                            .field("embeddings", &EmbedResponse::embeddings)
                            .field("model", &EmbedResponse::model)
                            .field("dim", &EmbedResponse::dim);
  return r;
}

std::vector<std::string> ml_worker_argv(const MlWorkerOptions& options) {
  // Each argument is its own element, so a project path with spaces needs no quoting.
  return {options.uv, "run", "--frozen", "--directory", options.project_dir.native(), "python", "-m",
          "tamrow_ml_worker"};
}

namespace {

WorkerCommand command_of(const MlWorkerOptions& options) {
  return WorkerCommand{ml_worker_argv(options), options.project_dir, "ml", options.memory_limit};
}

}  // namespace

MlWorker::MlWorker(MlWorkerOptions options) : client_(command_of(options), options.settings) {}

MlResult<json::ordered_json> MlWorker::request(std::string_view method, const json::json& params,
                                               std::chrono::milliseconds limit) const {
  return client_.request(method, params, limit);
}

MlResult<std::vector<Vector>> MlWorker::embed(std::span<const std::string> texts) const {
  return embed_with_ml_worker(*this, texts);
}

MlResult<std::vector<Vector>> embed_with_ml_worker(const MlWorker& worker, std::span<const std::string> texts) {
  json::json params = json::json::object();
  // Set before the loop so that an empty input still sends "texts": [].
  params["texts"] = json::json::array();
  for (const auto& t : texts) params["texts"].push_back(t);
  auto result = worker.request("embed_text", params, kEmbedTextLimit);
  if (!result) return tl::unexpected(result.error());
  auto decoded = json::from_value<EmbedResponse>(*result);
  if (!decoded) return tl::unexpected(WorkerError::protocol(fmt::format("decode EmbedResponse: {}", decoded.error().message())));
  return std::move(decoded->embeddings);
}

MlWorkerOptions ml_worker_options_from_env(std::string uv) {
  MlWorkerOptions o;
  o.uv = std::move(uv);
  // Without the variable, a program at /opt/bin/tamrow gives /opt/bin/tamrow-ml-worker.
  if (const char* crate = std::getenv("TAMROW_ML_WORKER_CRATE"); crate != nullptr)
    o.project_dir = crate;
  else if (auto exe = paths::current_exe(); exe && exe->has_parent_path())
    o.project_dir = exe->parent_path() / "tamrow-ml-worker";
  else
    o.project_dir = "tamrow-ml-worker";
  return o;
}

}  // namespace tamrow::ml
