#pragma once
// The client of the PDF worker, `tamrow-pdf-worker`: a program started with
// no arguments on the first request and kept for the next ones, spoken to
// one request at a time in JSON lines over its standard input and output
// (its standard error is ours). Every request line is
// {"id":N,"method":"...","params":{...}}; the worker answers each with one
// line {"id":N,"result":...} or {"id":N,"error":{"code":..,"message":..}}.
//
// The worker runs under an address-space limit (1 GiB for the daemon's
// client) and is killed after any exchange that did not end with a reply to
// that very request: a failure, a time-out, or a caller that gave up on its
// request. So a reply is only ever read by the request it answers, and the
// next request starts a fresh worker instead of reading a stale reply.

#include "base/json.hpp"
#include "base/result.hpp"
#include "ml/worker_error.hpp"
#include "ml/worker_protocol.hpp"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamrow::pdf {

using namespace std::chrono_literals;

inline constexpr std::uint64_t kPdfWorkerMemoryLimit = 1024ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRenderPageTimeout = 10s;
inline constexpr std::chrono::milliseconds kExtractLinesTimeout = 5s;

namespace pdf_error {
struct Spawn {
  std::filesystem::path path;
  ml::OsError source;
};
struct Io {
  ml::OsError source;
};
struct Timeout {
  std::chrono::milliseconds limit{0};
};
// A worker that had served earlier requests broke down during this one.
struct Restarted {};
struct Remote {
  std::int32_t code = 0;
  std::string message;
};
struct Protocol {
  std::string message;
};
struct Base64 {
  std::string message;
};
// The caller gave up on the request before its reply arrived.
struct Abandoned {};
}  // namespace pdf_error

enum class PdfWorkerErrorKind { Spawn, Io, Timeout, Restarted, Remote, Protocol, Base64, Abandoned };

struct PdfWorkerError {
  using Value = std::variant<pdf_error::Spawn, pdf_error::Io, pdf_error::Timeout, pdf_error::Restarted,
                             pdf_error::Remote, pdf_error::Protocol, pdf_error::Base64, pdf_error::Abandoned>;
  Value value;

  PdfWorkerErrorKind kind() const { return static_cast<PdfWorkerErrorKind>(value.index()); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  // "failed to spawn worker at {path}: {error}", "worker i/o error: {}",
  // "worker request timed out after 10s", "worker process died mid-request
  // and was reaped; retry will respawn", "worker returned error code {}: {}",
  // "worker protocol violation: {}", "base64 decode failed: {}", "worker
  // request abandoned by its caller".
  std::string message() const;

  static PdfWorkerError protocol(std::string m) { return {pdf_error::Protocol{std::move(m)}}; }
};

template <class T>
using PdfResult = Result<T, PdfWorkerError>;

// One text line of a document as "extract_lines" gives it.
struct LineBbox {
  std::uint32_t page = 0;  // the worker's numbering
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
  friend bool operator==(const LineBbox&, const LineBbox&) = default;
};

class PdfWorkerClient {
 public:
  explicit PdfWorkerClient(std::filesystem::path worker_path,
                           std::optional<std::uint64_t> memory_limit = kPdfWorkerMemoryLimit);
  PdfWorkerClient(const PdfWorkerClient&) = delete;
  PdfWorkerClient& operator=(const PdfWorkerClient&) = delete;

  // One exchange: the reply's `result` as sent (null included). `timeout`
  // runs from the moment the worker is ready (waiting for another request
  // and starting the worker are not counted). A stop requested on `cancel`
  // before the reply has been read abandons the request: the worker is
  // killed and Abandoned returned.
  PdfResult<json::ordered_json> request(std::string_view method, const json::json& params,
                                        std::chrono::milliseconds timeout, std::stop_token cancel = {});

  const std::filesystem::path& worker_path() const { return command_.project_dir; }
  // The running worker's process id, if one runs.
  std::optional<pid_t> worker_pid();

 private:
  PdfResult<json::ordered_json> exchange(ml::WorkerProcess& p, const std::string& line, std::uint64_t id,
                                         std::chrono::milliseconds timeout, const std::stop_token& cancel);

  ml::WorkerCommand command_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mutex_;
  std::optional<ml::WorkerProcess> slot_;
};

// "render_page" with {"dpi","page","path"} under 10 s: the decoded PNG
// bytes of `bytes_b64` (not checked to be a PNG). A result without a string
// `bytes_b64` is Protocol "missing `bytes_b64` field"; text that is not
// canonical standard base64 is Base64. Neither touches the worker.
PdfResult<std::string> pdf_render_page(PdfWorkerClient& client, const std::filesystem::path& pdf, std::uint32_t page,
                                       float dpi, std::stop_token cancel = {});

// "extract_lines" with {"path"} under 5 s: the lines in the order received.
// A result that is not an object holding `lines` is Protocol "missing
// `lines` field"; lines that do not decode are Protocol "decode lines: {}".
PdfResult<std::vector<LineBbox>> pdf_extract_lines(PdfWorkerClient& client, const std::filesystem::path& pdf,
                                                   std::stop_token cancel = {});

}  // namespace tamrow::pdf
