#pragma once
// The client of the OCR worker, a Python program (module tamrow_ocr_worker,
// run through `uv run --frozen --directory <project>`) that transcribes a
// PDF into an OcrDocument. It speaks the JSON-lines protocol of the Python
// workers (ml/worker_protocol.hpp) with two requests: "warm" and
// "transcribe_pdf". One handle lives for one command: the worker starts on
// the first request, serves the later ones, is replaced after a failed
// exchange and is killed with the handle.

#include "base/json.hpp"
#include "ml/worker_error.hpp"
#include "ml/worker_protocol.hpp"
#include "ocr/document.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::ocr {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kTranscribeLimit = 7200s;
inline constexpr std::chrono::milliseconds kLocalAddWarmLimit = 300s;
inline constexpr std::chrono::milliseconds kSetupWarmLimit = 1800s;

struct OcrWorkerOptions {
  std::filesystem::path project_dir;
  std::string uv = "uv";  // a path, or a bare name looked up on PATH
  // When set, the worker finds its model weights here (TAMROW_MODEL_CACHE
  // and HF_HOME); otherwise it inherits our environment unchanged.
  std::optional<std::filesystem::path> model_cache;
  std::optional<std::uint64_t> memory_limit;
  ml::WorkerSettings settings;
  std::chrono::milliseconds transcribe_limit = kTranscribeLimit;
};

// "warm"'s reply: the worker's own account of its warm-up, not interpreted.
struct WarmResponse {
  std::string warmed_ms;  // the value as compact JSON text
};

// The argv and environment that start the OCR worker.
std::vector<std::string> ocr_worker_argv(const OcrWorkerOptions& options);
ml::WorkerCommand ocr_worker_command(const OcrWorkerOptions& options);

class OcrWorker {
 public:
  explicit OcrWorker(OcrWorkerOptions options);

  // One exchange, starting the worker when none runs.
  ml::MlResult<json::ordered_json> request(std::string_view method, const json::json& params,
                                           std::chrono::milliseconds limit);
  std::optional<pid_t> worker_pid() const { return client_.worker_pid(); }
  const OcrWorkerOptions& options() const { return options_; }

 private:
  OcrWorkerOptions options_;
  ml::JsonLinesWorker client_;
};

// Decoders of the two results: an object (unknown members skipped, a
// repeated one refused) or an array holding exactly the one value.
json::JResult<WarmResponse> decode_warm_response(const json::ordered_json& value);
json::JResult<OcrDocument> decode_transcribe_response(const json::ordered_json& value);

// "warm" with {"backend": ...} or {}; Protocol "decode WarmResponse: {}"
// when the reply does not decode (the worker keeps running).
ml::MlResult<WarmResponse> warm_ocr_worker(OcrWorker& worker, const std::optional<std::string>& backend,
                                           std::chrono::milliseconds limit);

// "transcribe_pdf" with the backend (when given) and the PDF's absolute
// path: the worker runs in its project directory, so a relative path would
// name another file there. A path that is not UTF-8 is refused before any id
// is taken or worker started (Protocol "non-UTF-8 path: {}").
ml::MlResult<OcrDocument> ocr_transcribe_pdf(OcrWorker& worker, const std::filesystem::path& pdf,
                                            const std::optional<std::string>& backend);

// What the entry transcription calls to turn a PDF into a document.
class PdfTranscriber {
 public:
  virtual ~PdfTranscriber() = default;
  virtual ml::MlResult<OcrDocument> transcribe(const std::filesystem::path& pdf) = 0;
  virtual std::string_view backend() const = 0;
};

// The worker-backed transcriber of `cite ocr`: one worker, one backend.
class WorkerTranscriber final : public PdfTranscriber {
 public:
  WorkerTranscriber(OcrWorker& worker, std::string backend) : worker_(worker), backend_(std::move(backend)) {}
  ml::MlResult<OcrDocument> transcribe(const std::filesystem::path& pdf) override {
    return ocr_transcribe_pdf(worker_, pdf, backend_);
  }
  std::string_view backend() const override { return backend_; }

 private:
  OcrWorker& worker_;
  std::string backend_;
};

// The local-add flow: warm under 300 s (the start raises it to the start
// minimum), then transcribe with the same backend. A failed warm is the
// flow's error and nothing is transcribed.
ml::MlResult<OcrDocument> warm_and_transcribe(OcrWorker& worker, const std::filesystem::path& pdf,
                                              const std::string& backend);

// The OCR backend: "nougat" when TAMROW_OCR_BACKEND (legacy
// VORLANE_OCR_BACKEND) says so, else "mineru".
std::string ocr_backend_from_env();

}  // namespace tamrow::ocr
