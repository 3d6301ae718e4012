#pragma once
// WorkerError: the one error of every model operation and of the worker
// clients. In-process models report their own failures as Protocol with
// "step: cause"; callers put their own context in front of message().

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace tamrow::ml {

// An operating-system error: its errno and its own text (no path).
struct OsError {
  int code = 0;
  std::string message;

  static OsError from_errno(int err);
  // The errno's text when `e` carries one, else its whole message.
  static OsError from(const Error& e);
};

namespace worker_error {

// The worker program could not be started. `worker` names the client in the
// text ("ml" or "ocr"), since both share this type.
struct Spawn {
  std::filesystem::path path;  // the worker's project directory
  OsError source;
  std::string worker = "ml";
};
// Writing the request or reading the reply failed.
struct Io {
  OsError source;
};
// No complete reply within the limit in force.
struct Timeout {
  std::chrono::milliseconds limit{0};
};
// The worker answered with an error of its own.
struct Remote {
  std::string message;
};
// The exchange broke the protocol, or a result could not be decoded.
struct Protocol {
  std::string message;
};
// A JSON reading or writing error carried unchanged.
struct Serialisation {
  json::JsonError source;
};
// A model file could not be fetched: the network failed, the hub refused,
// or what arrived was cut short or not the published file.
struct Download {
  std::string message;
  // Set when the hub could not be reached at all (no name, no route, no
  // answer): the network's failure, as against a refusal or a damaged file.
  std::optional<http::HttpError> transport = std::nullopt;
};

}  // namespace worker_error

enum class WorkerErrorKind { Spawn, Io, Timeout, Remote, Protocol, Serialisation, Download };

struct WorkerError {
  using Value = std::variant<worker_error::Spawn, worker_error::Io, worker_error::Timeout,
                             worker_error::Remote, worker_error::Protocol,
                             worker_error::Serialisation, worker_error::Download>;
  Value value;

  WorkerErrorKind kind() const { return static_cast<WorkerErrorKind>(value.index()); }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }

  // "failed to spawn ml worker at \"/p\": No such file or directory",
  // "io: ...", "worker timed out after 60s", "worker returned an error: ...",
  // "protocol violation: ...", "json: ...", "download failed: ...".
  std::string message() const;

  static WorkerError protocol(std::string message) {
    return WorkerError{worker_error::Protocol{std::move(message)}};
  }
  static WorkerError download(std::string message) {
    return WorkerError{worker_error::Download{std::move(message)}};
  }
  static WorkerError unreachable_hub(std::string message, http::HttpError transport) {
    return WorkerError{worker_error::Download{std::move(message), std::move(transport)}};
  }
  static WorkerError remote(std::string message) {
    return WorkerError{worker_error::Remote{std::move(message)}};
  }
};

template <class T>
using MlResult = Result<T, WorkerError>;

// "60s", "900s"; a limit that is not a whole number of seconds keeps its
// fraction ("1.5s").
std::string format_limit(std::chrono::milliseconds limit);

}  // namespace tamrow::ml

template <>
struct fmt::formatter<tamrow::ml::WorkerError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const tamrow::ml::WorkerError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
