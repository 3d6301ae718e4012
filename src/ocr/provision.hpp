#pragma once
// Provisioning of the OCR worker: finding `uv` and the worker's Python
// project, the ready marker that a finished `pdf-ml setup` leaves, and the
// check that tells a provisioned worker from a stale or missing one, and the
// provisioning itself (shared by `pdf-ml setup` and the daemon's MCP tool).

#include "ml/worker_error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::ocr {

inline constexpr std::string_view kPdfMlBackend = "mineru";
inline constexpr int kReadyMarkerVersion = 2;

struct PdfMlProvision {
  std::string backend;  // always "mineru"
  std::filesystem::path uv;
  std::filesystem::path crate_dir;
  std::filesystem::path hf_cache;
  bool ready = true;
  friend bool operator==(const PdfMlProvision&, const PdfMlProvision&) = default;
};

namespace pdf_ml_state {
struct NotProvisioned {
  friend bool operator==(const NotProvisioned&, const NotProvisioned&) = default;
};
struct Stale {
  std::string message;
  friend bool operator==(const Stale&, const Stale&) = default;
};
struct Ready {
  PdfMlProvision provision;
  friend bool operator==(const Ready&, const Ready&) = default;
};
}  // namespace pdf_ml_state

using PdfMlState = std::variant<pdf_ml_state::NotProvisioned, pdf_ml_state::Stale, pdf_ml_state::Ready>;

// "not_provisioned", "stale", "ready".
std::string_view pdf_ml_state_name(const PdfMlState& s);

// TAMROW_UV_BIN, then VORLANE_UV_BIN (each when non-empty, unchecked), then
// "uv" on PATH, then ~/.local/bin/uv when it exists.
std::optional<std::filesystem::path> locate_uv();

// The executable regular file a command name or path stands for: a name
// with a slash is taken as a path (against the current directory); a bare
// name is searched on PATH, where a leading "~" is the home directory. Empty
// PATH entries are skipped rather than read as the current directory, so the
// directory a command runs in can never supply the program.
std::optional<std::filesystem::path> lookup_command(std::string_view name);

// The worker's Python project, for the daemon and the commands alike:
// TAMROW_OCR_WORKER_CRATE (legacy VORLANE_OCR_WORKER_CRATE), the components
// manifest, then the locator's fallbacks beside the programs; always a
// path, which need not exist.
std::filesystem::path resolve_ocr_worker_crate_dir();

// "v2\nmineru\n<crate dir>\n<BLAKE3 of pyproject.toml, or absent>\n".
std::string render_ready_marker(const std::filesystem::path& crate_dir);

// NotProvisioned without a data root, a `uv` or a readable marker; Stale
// ("marker mismatch for backend mineru") when the marker differs in any
// byte from the one the current crate would get; else Ready.
PdfMlState check_pdf_ml_provision();

// Where provisioning reports as it goes; either member may be empty, and
// then those messages are dropped. Nothing is ever written to standard
// output: that stream belongs to the caller (envelopes, an MCP session).
struct PdfMlProgress {
  std::function<void(std::string_view)> step;          // one line per step
  std::function<void(std::string_view)> child_output;  // what `uv sync` printed on its stdout
};

struct PdfMlReport {
  PdfMlProvision provision;
  bool already_ready = false;  // nothing was done
};

inline constexpr std::chrono::milliseconds kUvSyncLimit = std::chrono::hours(1);

// Makes `backend` ready unless it is already: `uv sync --extra <backend>`
// in the worker project (locked when it has a uv.lock) with HF_HOME at the
// model cache, one warm-up request to a fresh worker, then the ready
// marker. A failure leaves no marker. Callers are serialised by a lock
// beside the marker, and each checks again once it holds it, so callers
// that arrive together provision once. `uv sync` runs in a process group
// of its own and is killed with it after `sync_limit`.
ml::MlResult<PdfMlReport> provision_pdf_ml(std::string_view backend, const PdfMlProgress& progress,
                                          std::chrono::milliseconds sync_limit = kUvSyncLimit);

}  // namespace tamrow::ocr
