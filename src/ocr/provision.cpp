/*
 * Finds uv and the worker's project, decides from a marker file whether the backend is ready, and
 * makes it ready when it is not. Readiness is a byte comparison between the stored marker and one
 * rendered afresh from the project's path and its pyproject.toml, so moving the project or editing
 * that file makes the state stale. Provisioning checks, takes a file lock, checks again, syncs the
 * Python environment, warms a worker and writes the marker last, so a run that fails on the way
 * does not write one.
 */
#include "ocr/provision.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "ocr/ocr_worker.hpp"
#include "paths/components.hpp"
#include "paths/install.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>

namespace tamrow::ocr {

namespace {

// access() also grants X_OK on a directory that may be searched, hence the test for a regular
// file.
bool is_executable_file(const std::filesystem::path& p) {
  return fs::is_file(p) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

// The cases follow the order of the alternatives in PdfMlState; reordering the variant means
// changing them too.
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
  // The bound is <= so that the piece after the last colon is visited too. For "a:b" start goes 0,
  // 2, 4 and the loop ends at 4, past the size of 3.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view piece = path_value.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::filesystem::path dir(piece);
    if (piece == "~" || piece.starts_with("~/")) {
      if (!home) continue;
      // Drops the slash along with the tilde: "~/bin" leaves "bin". Joining "/bin" instead would
      // discard the home directory, since an absolute right-hand path replaces the left one.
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
    // A value that is not UTF-8 counts as unset, and the search goes on to the next variable.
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
  // Keeps an unset variable (no value) apart from one set to the empty string, and leaves the
  // choice between them to the locator.
  auto raw = [](const char* var) -> std::optional<std::string> {
    const char* v = std::getenv(var);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return paths::locate_component(locator, raw("TAMROW_OCR_WORKER_CRATE"), raw("VORLANE_OCR_WORKER_CRATE"),
                                 paths::ComponentSubsystem::Ocr, "tamrow-ocr-worker");
}

// The word "absent" cannot equal a hex digest, so adding or removing pyproject.toml changes the
// marker. Raising kReadyMarkerVersion turns every marker written before into a stale one.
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
  // An override comes back from locate_uv unchecked and may be a bare command name. Where no such
  // file exists in the current directory, PATH gets a try before the state is given up as not
  // provisioned.
  if (!fs::stat_of(*uv) && !lookup_command(uv->native())) return pdf_ml_state::NotProvisioned{};
  auto marker = fs::read_file(*marker_path);
  if (!marker || !text::is_valid_utf8(*marker)) return pdf_ml_state::NotProvisioned{};
  // The uv path is not part of the marker, so switching to another uv leaves the state ready.
  if (*marker != render_ready_marker(crate_dir))
    return pdf_ml_state::Stale{fmt::format("marker mismatch for backend {}", kPdfMlBackend)};
  return pdf_ml_state::Ready{PdfMlProvision{std::string(kPdfMlBackend), *uv, crate_dir, *cache, true}};
}

}  // namespace tamrow::ocr

namespace tamrow::ocr {

namespace {

ml::WorkerError protocol(std::string text) { return ml::WorkerError::protocol(std::move(text)); }
ml::WorkerError io_error(const Error& e) { return ml::WorkerError{ml::worker_error::Io{ml::OsError::from(e)}}; }

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_status(const proc::RunResult& r) {
  if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
  return fmt::format("signal: {} ({})", r.signal, r.signal_name);
}

void say(const std::function<void(std::string_view)>& sink, std::string_view text) {
  // Calling an empty std::function throws, so an unset sink has to be tested for.
  if (sink) sink(text);
}

}  // namespace

ml::MlResult<PdfMlReport> provision_pdf_ml(std::string_view backend_name, const PdfMlProgress& progress,
                                          std::chrono::milliseconds sync_limit) {
  const std::string backend(backend_name);
  if (backend != kPdfMlBackend) return tl::unexpected(protocol(fmt::format("unknown ML backend: {}", backend)));
  auto already = [&]() -> std::optional<PdfMlReport> {
    const PdfMlState state = check_pdf_ml_provision();
    const auto* ready = std::get_if<pdf_ml_state::Ready>(&state);
    if (ready == nullptr) return std::nullopt;
    say(progress.step, fmt::format("{} already provisioned", backend));
    return PdfMlReport{ready->provision, true};
  };
  // Checked once without the lock, so that a ready backend returns at once and does not wait for
  // another caller's run.
  if (auto done = already()) return *done;
  // Two callers that both found the backend unready (two ingests, or an
  // ingest beside `pdf-ml setup`) must not run uv in one directory at once:
  // the second waits here, then finds the first one's marker.
  fs::FileLock provisioning;
  if (auto marker = paths::pdf_ml_ready_marker_path()) {
    if (auto st = fs::create_private_dirs(marker->parent_path()); !st) return tl::unexpected(io_error(st.error()));
    auto locked = fs::lock_exclusive_transient(marker->parent_path() / ".provision.lock");
    if (!locked) return tl::unexpected(io_error(locked.error()));
    // Moved to the outer variable so that the lock outlives this block and covers the sync, the
    // warm-up and the marker write.
    provisioning = std::move(*locked);
    if (auto done = already()) return *done;
  }
  auto uv = locate_uv();
  if (!uv) return tl::unexpected(protocol("`uv` not found on PATH or ~/.local/bin; install uv first"));
  const auto crate = resolve_ocr_worker_crate_dir();
  // The resolver returns a path even when nothing is there, so existence is tested here, before uv
  // is started.
  if (!fs::stat_of(crate))
    return tl::unexpected(protocol(
        fmt::format("ocr-worker crate dir not found at {}; set TAMROW_OCR_WORKER_CRATE", fs::display(crate))));
  auto cache = paths::pdf_ml_hf_cache_dir();
  if (!cache) return tl::unexpected(protocol(fmt::format("pdf-ml cache path: {}", cache.error().message())));
  if (auto st = fs::create_private_dirs(*cache); !st) return tl::unexpected(io_error(st.error()));

  say(progress.step, fmt::format("uv sync --extra {} (downloading Python ML stack)…", backend));
  proc::RunOptions sync;
  sync.argv = {uv->native(), "sync", "--extra", backend, "--directory", crate.native()};
  // A lock file pins the environment: install exactly what it lists.
  if (fs::is_file(crate / "uv.lock")) sync.argv.emplace_back("--locked");
  sync.env_set = {{"HF_HOME", cache->native()}};
  // The caller's standard input may be a protocol stream (the daemon's MCP
  // session) that uv must not read from, and its standard output is the
  // caller's alone: uv's output is captured and handed to the sink.
  sync.stdin_mode = proc::Input::Null;
  sync.stdout_mode = proc::Output::Capture;
  // Standard error is passed straight through, so uv's messages there show while it runs; the
  // captured output reaches the sink only after uv has ended.
  sync.stderr_mode = proc::Output::Inherit;
  // A stalled download must not hold the lock (and the caller) for ever,
  // and what uv started dies with it.
  sync.timeout = sync_limit;
  sync.own_process_group = true;
  auto ran = proc::run(sync);
  if (!ran)
    return tl::unexpected(
        ml::WorkerError{ml::worker_error::Spawn{crate, ml::OsError::from(ran.error().error), "ocr"}});
  // Handed on before the outcome is tested, so a failed or timed-out sync still shows what it
  // printed.
  if (!ran->out.empty()) say(progress.child_output, ran->out);
  // Tested before success(), so that a sync killed at the limit is reported as a timeout and not
  // as a plain failure. The default limit reads "3600s".
  if (ran->timed_out)
    return tl::unexpected(protocol(fmt::format("uv sync --extra {} timed out after {}s", backend,
                                               std::chrono::duration_cast<std::chrono::seconds>(sync_limit).count())));
  if (!ran->success())
    return tl::unexpected(
        protocol(fmt::format("uv sync --extra {} failed with status {}", backend, describe_status(*ran))));

  say(progress.step, "warming worker (downloading model weights)…");
  {
    // The block ends the worker's life before the marker is written: the process is needed only
    // for this one request. It gets the same cache directory as the sync, under the longer setup
    // limit of 1800 s.
    OcrWorkerOptions options;
    options.project_dir = crate;
    options.uv = uv->native();
    options.model_cache = *cache;
    OcrWorker worker(options);
    auto warmed = warm_ocr_worker(worker, backend, kSetupWarmLimit);
    if (!warmed) return tl::unexpected(warmed.error());
  }

  auto marker = paths::pdf_ml_ready_marker_path();
  if (!marker) return tl::unexpected(protocol(fmt::format("marker path: {}", marker.error().message())));
  if (auto st = fs::create_private_dirs(marker->parent_path()); !st) return tl::unexpected(io_error(st.error()));
  // The atomic write keeps a concurrent check, which takes no lock, from reading half a marker and
  // calling it stale.
  if (auto st = fs::write_file_atomic(*marker, render_ready_marker(crate)); !st)
    return tl::unexpected(io_error(st.error()));
  say(progress.step, fmt::format("{} ready", backend));
  return PdfMlReport{PdfMlProvision{backend, *uv, crate, *cache, true}, false};
}

}  // namespace tamrow::ocr
