#include "ocr/provision.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "paths/components.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>

namespace tamrow::ocr {

namespace {

bool is_executable_file(const std::filesystem::path& p) {
  return fs::is_file(p) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string_view pdf_ml_state_name(const PdfMlState& s) {
  switch (s.index()) {
    case 0: return "not_provisioned";
    case 1: return "stale";
    default: return "ready";
  }
}

std::optional<std::filesystem::path> lookup_command(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (p.is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::nullopt;
      p = cwd / p;
    }
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const auto home = paths::home_dir();
  const std::string_view path_value(path);
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view piece = path_value.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::filesystem::path dir(piece);
    if (piece == "~" || piece.starts_with("~/")) {
      if (!home) continue;
      dir = *home / std::filesystem::path(piece.substr(piece.size() > 1 ? 2 : 1));
    }
    const auto candidate = dir / std::filesystem::path(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_uv() {
  for (const char* var : {"TAMROW_UV_BIN", "VORLANE_UV_BIN"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0' && text::is_valid_utf8(v)) return std::filesystem::path(v);
  }
  if (auto found = lookup_command("uv")) return found;
  if (auto home = paths::home_dir()) {
    auto local = *home / ".local/bin/uv";
    if (fs::path_exists(local)) return local;
  }
  return std::nullopt;
}

std::filesystem::path resolve_ocr_worker_crate_dir() {
  const auto locator = paths::new_component_locator(paths::current_exe());
  auto raw = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return paths::locate_component(locator, raw("TAMROW_OCR_WORKER_CRATE"), raw("VORLANE_OCR_WORKER_CRATE"),
                                 paths::ComponentSubsystem::Ocr, "tamrow-ocr-worker");
}

std::string render_ready_marker(const std::filesystem::path& crate_dir) {
  auto bytes = fs::read_file(crate_dir / "pyproject.toml");
  const std::string digest = bytes ? hash::blake3_hex(*bytes) : std::string("absent");
  return fmt::format("v{}\n{}\n{}\n{}\n", kReadyMarkerVersion, kPdfMlBackend, fs::display(crate_dir), digest);
}

PdfMlState check_pdf_ml_provision() {
  auto marker_path = paths::pdf_ml_ready_marker_path();
  auto cache = paths::pdf_ml_hf_cache_dir();
  if (!marker_path || !cache) return pdf_ml_state::NotProvisioned{};
  const auto crate_dir = resolve_ocr_worker_crate_dir();
  auto uv = locate_uv();
  if (!uv) return pdf_ml_state::NotProvisioned{};
  if (!fs::stat_of(*uv) && !lookup_command(uv->native())) return pdf_ml_state::NotProvisioned{};
  auto marker = fs::read_file(*marker_path);
  if (!marker || !text::is_valid_utf8(*marker)) return pdf_ml_state::NotProvisioned{};
  if (*marker != render_ready_marker(crate_dir))
    return pdf_ml_state::Stale{fmt::format("marker mismatch for backend {}", kPdfMlBackend)};
  return pdf_ml_state::Ready{PdfMlProvision{std::string(kPdfMlBackend), *uv, crate_dir, *cache, true}};
}

}  // namespace tamrow::ocr
