#include "cli/commands/pdf_ml.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "cli/grammar/cli.hpp"
#include "cli/io/context.hpp"
#include "cli/io/envelope.hpp"
#include "cli/support/routines.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <variant>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;

CmdStatus fail(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }
CmdStatus fail(const ml::WorkerError& e) { return fail(e.message()); }
CmdStatus fail_protocol(std::string text) { return fail(ml::WorkerError::protocol(std::move(text))); }
CmdStatus fail_io(const Error& e) {
  return fail(ml::WorkerError{ml::worker_error::Io{ml::OsError::from(e)}});
}

CmdStatus check_backend(const std::string& backend) {
  if (backend != ocr::kPdfMlBackend) return fail_protocol(fmt::format("unknown ML backend: {}", backend));
  return {};
}

// The envelope line with `data` as written by `fill` (members in ascending
// key order, as every pdf-ml record is written).
template <class Fill>
CmdStatus write_envelope(std::string_view command, Fill fill) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("ok").boolean(true);
  w.key("data").begin_object();
  fill(w);
  w.end_object();
  io::write_meta_field(w, io::new_envelope_meta(command));
  w.end_object();
  line += '\n';
  if (auto st = io::write_stdout_line(line); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

CmdStatus write_human(const std::string& text) {
  if (auto st = io::write_stdout_line(text); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_status(const proc::RunResult& r) {
  if (r.exit_code) return fmt::format("exit status: {}", *r.exit_code);
  return fmt::format("signal: {} ({})", r.signal, r.signal_name);
}

CmdStatus report_setup(const ocr::PdfMlProvision& p, bool already_ready) {
  if (io::ctx().machine())
    return write_envelope("pdf-ml.setup", [&](json::Writer& w) {
      w.key("already_ready").boolean(already_ready);
      w.key("backend").string(p.backend);
      w.key("crate_dir").string(fs::display(p.crate_dir));
      w.key("hf_cache").string(fs::display(p.hf_cache));
      w.key("uv").string(fs::display(p.uv));
    });
  return write_human(fmt::format("{} ready\n", p.backend));
}

CmdStatus run_setup() {
  const std::string backend(ocr::kPdfMlBackend);
  const ocr::PdfMlState state = ocr::check_pdf_ml_provision();
  if (const auto* ready = std::get_if<ocr::pdf_ml_state::Ready>(&state)) {
    support::print_pdf_ml_progress(fmt::format("{} already provisioned", backend));
    return report_setup(ready->provision, true);
  }
  auto uv = ocr::locate_uv();
  if (!uv) return fail_protocol("`uv` not found on PATH or ~/.local/bin; install uv first");
  const auto crate = ocr::resolve_ocr_worker_crate_dir();
  if (!fs::stat_of(crate))
    return fail_protocol(fmt::format("ocr-worker crate dir not found at {}; set TAMROW_OCR_WORKER_CRATE",
                                     fs::display(crate)));
  auto cache = paths::pdf_ml_hf_cache_dir();
  if (!cache) return fail_protocol(fmt::format("pdf-ml cache path: {}", cache.error().message()));
  if (auto st = fs::create_dirs(*cache); !st) return fail_io(st.error());

  support::print_pdf_ml_progress(fmt::format("uv sync --extra {} (downloading Python ML stack)…", backend));
  proc::RunOptions sync;
  sync.argv = {uv->native(), "sync", "--extra", backend, "--directory", crate.native()};
  // A lock file pins the environment: install exactly what it lists.
  if (fs::is_file(crate / "uv.lock")) sync.argv.emplace_back("--locked");
  sync.env_set = {{"HF_HOME", cache->native()}};
  sync.stdin_mode = proc::Input::Inherit;
  // Standard output is ours alone (envelopes; the daemon's MCP stream):
  // what uv prints there is passed on to standard error.
  sync.stdout_mode = proc::Output::Capture;
  sync.stderr_mode = proc::Output::Inherit;
  auto ran = proc::run(sync);
  if (!ran)
    return fail(ml::WorkerError{ml::worker_error::Spawn{crate, ml::OsError::from(ran.error().error), "ocr"}});
  if (!ran->out.empty()) {
    std::fwrite(ran->out.data(), 1, ran->out.size(), stderr);
    std::fflush(stderr);
  }
  if (!ran->success())
    return fail_protocol(fmt::format("uv sync --extra {} failed with status {}", backend, describe_status(*ran)));

  support::print_pdf_ml_progress("warming worker (downloading model weights)…");
  ocr::OcrWorkerOptions options;
  options.project_dir = crate;
  options.uv = uv->native();
  options.model_cache = *cache;
  ocr::OcrWorker worker(options);
  auto warmed = ocr::warm_ocr_worker(worker, backend, ocr::kSetupWarmLimit);
  if (!warmed) return fail(warmed.error());

  auto marker = paths::pdf_ml_ready_marker_path();
  if (!marker) return fail_protocol(fmt::format("marker path: {}", marker.error().message()));
  if (auto st = fs::create_dirs(marker->parent_path()); !st) return fail_io(st.error());
  if (auto st = fs::write_file_atomic(*marker, ocr::render_ready_marker(crate)); !st) return fail_io(st.error());
  support::print_pdf_ml_progress(fmt::format("{} ready", backend));
  return report_setup(ocr::PdfMlProvision{backend, *uv, crate, *cache, true}, false);
}

CmdStatus run_status(const std::string& backend) {
  const ocr::PdfMlState state = ocr::check_pdf_ml_provision();
  const std::string_view name = ocr::pdf_ml_state_name(state);
  if (io::ctx().machine()) {
    const auto* stale = std::get_if<ocr::pdf_ml_state::Stale>(&state);
    return write_envelope("pdf-ml.status", [&](json::Writer& w) {
      w.key("backend").string(backend);
      w.key("detail").string(stale != nullptr ? stale->message : std::string());
      w.key("state").string(name);
    });
  }
  return write_human(fmt::format("{}: {}\n", backend, name));
}

CmdStatus run_ingest(const args::pdf_ml::Ingest& a, const daemon_client::DaemonTransport& transport) {
  nlohmann::json body = nlohmann::json::object();
  body["backend"] = a.backend;
  body["path"] = fs::display(a.file);
  auto reply = daemon_client::daemon_post_json(transport, fmt::format("/workspaces/{}/documents", a.workspace), body);
  if (!reply) return tl::unexpected(CommandError(reply.error()));
  if (io::ctx().machine()) {
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    json::write_to(w.key("data"), *reply);
    io::write_meta_field(w, io::new_envelope_meta("pdf-ml.ingest"));
    w.end_object();
    line += '\n';
    if (auto st = io::write_stdout_line(line); !st) return tl::unexpected(CommandError(st.error()));
    return {};
  }
  return write_human(reply->dump(2) + "\n");
}

}  // namespace

CmdStatus run_pdf_ml_command(const PdfMl& args, const std::string& socket_option) {
  auto socket = daemon_client::resolve_daemon_socket_path(socket_option);
  if (!socket) return tl::unexpected(CommandError(socket.error()));
  const daemon_client::DaemonTransport transport = daemon_client::UnixTransport{socket->string()};
  return std::visit(
      [&](const auto& c) -> CmdStatus {
        using C = std::decay_t<decltype(c)>;
        if (auto st = check_backend(c.backend); !st) return st;
        if constexpr (std::is_same_v<C, args::pdf_ml::Setup>) return run_setup();
        else if constexpr (std::is_same_v<C, args::pdf_ml::Status>) return run_status(c.backend);
        else return run_ingest(c, transport);
      },
      args.command);
}

}  // namespace tamrow::cli::commands
