/*
 * Builds the command that starts the Python worker and turns its two requests into typed results.
 * Each call puts its parameters in a JSON object, sends it through OcrWorker::request to the
 * JSON-lines client and decodes the reply. An error of the exchange is passed up as it came, while
 * a reply of the wrong shape becomes a protocol error that names the type being decoded.
 */
#include "ocr/ocr_worker.hpp"

#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

namespace tamrow::ocr {

namespace {

struct TranscribeResponse {
  OcrDocument document;
};

// Holds the member as raw JSON, so the reader does not tie the worker to one form of timing: a
// number and an object are taken alike.
struct WarmWire {
  json::ordered_json warmed_ms;
};

}  // namespace

// Defined with the document model.
const json::Record<OcrDocument>& json_record(json::Tag<OcrDocument>);

namespace {

const json::Record<WarmWire>& json_record(json::Tag<WarmWire>) {
  static const auto r = json::Record<WarmWire>("WarmResponse").field("warmed_ms", &WarmWire::warmed_ms);
  return r;
}

const json::Record<TranscribeResponse>& json_record(json::Tag<TranscribeResponse>) {
  static const auto r =
      json::Record<TranscribeResponse>("TranscribeResponse").field("document", &TranscribeResponse::document);
  return r;
}

}  // namespace

// With --frozen uv uses the lock file as it stands and does not update it when a worker starts.
std::vector<std::string> ocr_worker_argv(const OcrWorkerOptions& options) {
  return {options.uv, "run", "--frozen", "--directory", options.project_dir.native(), "python", "-m",
          "tamrow_ocr_worker"};
}

ml::WorkerCommand ocr_worker_command(const OcrWorkerOptions& options) {
  ml::WorkerCommand cmd{ocr_worker_argv(options), options.project_dir, "ocr", options.memory_limit, {}};
  // Both variables name the same directory; HF_HOME is the one the Hugging Face libraries read.
  if (options.model_cache) {
    cmd.env_set.emplace_back("TAMROW_MODEL_CACHE", options.model_cache->native());
    cmd.env_set.emplace_back("HF_HOME", options.model_cache->native());
  }
  return cmd;
}

// The command is built from options_, not from the parameter, which has been moved from by then.
// This relies on options_ being declared before client_ in the class.
OcrWorker::OcrWorker(OcrWorkerOptions options)
    : options_(std::move(options)), client_(ocr_worker_command(options_), options_.settings) {}

ml::MlResult<json::ordered_json> OcrWorker::request(std::string_view method, const json::json& params,
                                                    std::chrono::milliseconds limit) {
  return client_.request(method, params, limit);
}

json::JResult<WarmResponse> decode_warm_response(const json::ordered_json& value) {
  auto r = json::from_value<WarmWire>(value);
  if (!r) return json::jfail(std::move(r.error()));
  // Written back as text: a reply of {"warmed_ms": 1250} gives "1250".
  return WarmResponse{json::write(r->warmed_ms)};
}

json::JResult<OcrDocument> decode_transcribe_response(const json::ordered_json& value) {
  auto r = json::from_value<TranscribeResponse>(value);
  if (!r) return json::jfail(std::move(r.error()));
  return std::move(r->document);
}

ml::MlResult<WarmResponse> warm_ocr_worker(OcrWorker& worker, const std::optional<std::string>& backend,
                                           std::chrono::milliseconds limit) {
  json::json params = json::json::object();
  if (backend) params["backend"] = *backend;
  auto result = worker.request("warm", params, limit);
  if (!result) return tl::unexpected(result.error());
  auto decoded = decode_warm_response(*result);
  if (!decoded)
    return tl::unexpected(ml::WorkerError::protocol(fmt::format("decode WarmResponse: {}", decoded.error().message())));
  return std::move(*decoded);
}

ml::MlResult<OcrDocument> ocr_transcribe_pdf(OcrWorker& worker, const std::filesystem::path& pdf,
                                            const std::optional<std::string>& backend) {
  // JSON strings are UTF-8, so a path in other bytes could not reach the worker unchanged.
  if (!text::is_valid_utf8(pdf.native()))
    return tl::unexpected(ml::WorkerError::protocol(fmt::format("non-UTF-8 path: {}", fs::display(pdf))));
  // The worker runs in its project directory: a relative path would name
  // another file there, or none.
  std::error_code ec;
  // For an absolute path ec stays clear, so the test below fires only when the current directory
  // cannot be had.
  const std::filesystem::path absolute = pdf.is_absolute() ? pdf : std::filesystem::absolute(pdf, ec);
  if (ec) return tl::unexpected(ml::WorkerError{ml::worker_error::Io{ml::OsError::from_errno(ec.value())}});
  json::json params = json::json::object();
  if (backend) params["backend"] = *backend;
  params["path"] = absolute.lexically_normal().native();
  auto result = worker.request("transcribe_pdf", params, worker.options().transcribe_limit);
  if (!result) return tl::unexpected(result.error());
  auto decoded = decode_transcribe_response(*result);
  if (!decoded)
    return tl::unexpected(
        ml::WorkerError::protocol(fmt::format("decode TranscribeResponse: {}", decoded.error().message())));
  return std::move(*decoded);
}

// Warming first gives model loading a limit of its own, so that it does not use up the time
// allowed for the transcription.
ml::MlResult<OcrDocument> warm_and_transcribe(OcrWorker& worker, const std::filesystem::path& pdf,
                                              const std::string& backend) {
  auto warmed = warm_ocr_worker(worker, backend, kLocalAddWarmLimit);
  if (!warmed) return tl::unexpected(warmed.error());
  return ocr_transcribe_pdf(worker, pdf, backend);
}

// The comparison is exact: "Nougat", an empty value or an unknown name all give "mineru".
std::string ocr_backend_from_env() {
  auto v = paths::env_var_with_legacy("TAMROW_OCR_BACKEND", "VORLANE_OCR_BACKEND");
  return v && *v == "nougat" ? "nougat" : "mineru";
}

}  // namespace tamrow::ocr
