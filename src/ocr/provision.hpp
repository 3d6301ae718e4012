#pragma once
// Provisioning of the OCR worker: finding `uv` and the worker's Python
// project, the ready marker that a finished `pdf-ml setup` leaves, and the
// check that tells a provisioned worker from a stale or missing one. Reads
// the environment and the file system; writes nothing and never fails.

#include <filesystem>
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

// The worker's Python project: TAMROW_OCR_WORKER_CRATE (legacy
// VORLANE_OCR_WORKER_CRATE), the components manifest, then the locator's
// fallbacks; always a path, which need not exist.
std::filesystem::path resolve_ocr_worker_crate_dir();

// "v2\nmineru\n<crate dir>\n<BLAKE3 of pyproject.toml, or absent>\n".
std::string render_ready_marker(const std::filesystem::path& crate_dir);

// NotProvisioned without a data root, a `uv` or a readable marker; Stale
// ("marker mismatch for backend mineru") when the marker differs in any
// byte from the one the current crate would get; else Ready.
PdfMlState check_pdf_ml_provision();

}  // namespace tamrow::ocr
