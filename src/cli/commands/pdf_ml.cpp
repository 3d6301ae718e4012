/*
 * Carries out the pdf-ml subcommands: setup and status work in this process, while ingest posts
 * the file's path to the daemon. The entry point at the end checks the backend name once for all
 * of them and then dispatches on the type of the parsed command. Each handler prints either one
 * JSON envelope line or plain text, as output::ctx().machine() decides. Failures, a failed write
 * to stdout included, come back as a CommandError.
 */
#include "cli/commands/pdf_ml.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "cli/grammar/cli.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/routines.hpp"
#include "ocr/ocr_worker.hpp"
#include "ocr/provision.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;

// The other two helpers end up here, so every text they are given is wrapped the same way.
CmdStatus ml_failed(std::string text) { return tl::unexpected(CommandError(Error(std::move(text)))); }
CmdStatus ml_failed(const ml::WorkerError& e) { return ml_failed(e.message()); }
// Goes through WorkerError::protocol so that the message is worded as the worker's protocol errors
// are.
CmdStatus fail_protocol(std::string text) { return ml_failed(ml::WorkerError::protocol(std::move(text))); }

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
  // The data object is already open and is closed right after, so fill writes only keys and
  // values.
  fill(w);
  w.end_object();
  output::write_meta_field(w, output::new_envelope_meta(command));
  w.end_object();
  line += '\n';
  // The envelope is the result of the command, so failing to write it fails the command.
  if (auto st = output::write_stdout_line(line); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

CmdStatus write_human(const std::string& text) {
  if (auto st = output::write_stdout_line(text); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

// Whether the setup had been done before shows only in the machine form; the plain text is the
// same in both cases.
CmdStatus report_setup(const ocr::PdfMlProvision& p, bool already_ready) {
  if (output::ctx().machine())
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
  ocr::PdfMlProgress progress;
  progress.step = support::print_pdf_ml_progress;
  // What uv prints is passed on to standard error: stdout holds the envelope.
  progress.child_output = [](std::string_view text) {
    // A string_view need not end in a null byte, so the text is written by its length.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  // The constant can stand in for the user's value because check_backend has already required the
  // two to be equal.
  auto report = ocr::provision_pdf_ml(ocr::kPdfMlBackend, progress);
  if (!report) return ml_failed(report.error());
  return report_setup(report->provision, report->already_ready);
}

CmdStatus run_status(const std::string& backend) {
  const ocr::PdfMlState state = ocr::check_pdf_ml_provision();
  const std::string_view name = ocr::pdf_ml_state_name(state);
  if (output::ctx().machine()) {
    // Points into state, which outlives the write below. It is null in every state but Stale, and
    // detail is then an empty string, so the key is present in each reply.
    const auto* stale = std::get_if<ocr::pdf_ml_state::Stale>(&state);
    return write_envelope("pdf-ml.status", [&](json::Writer& w) {
      w.key("backend").string(backend);
      w.key("detail").string(stale != nullptr ? stale->message : std::string());
      w.key("state").string(name);
    });
  }
  return write_human(fmt::format("{}: {}\n", backend, name));
}

// Needs a reachable daemon: the endpoint is worked out first, then the path, and only then is the
// request sent. The PDF's content is not sent, only its path.
CmdStatus run_ingest(const args::pdf_ml::Ingest& a, const daemon_client::SocketOption& socket) {
  auto endpoint = daemon_client::daemon_endpoint(socket);
  if (!endpoint) return tl::unexpected(CommandError(endpoint.error()));
  nlohmann::json body = nlohmann::json::object();
  body["backend"] = a.backend;
  // The daemon reads the file from its own working directory, not ours:
  // it is sent as an absolute path (made so without resolving links).
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(a.file, ec);
  if (ec) return ml_failed(fmt::format("resolve {}: {}", fs::display(a.file), ec.message()));
  body["path"] = fs::display(absolute);
  auto reply = daemon_client::endpoint_post_json(*endpoint, fmt::format("/workspaces/{}/documents", a.workspace), body);
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (output::ctx().machine()) {
    // Written out by hand because write_envelope opens the data object itself, whereas here the
    // daemon's reply is the whole value of data.
    std::string line;
    json::Writer w(line);
    w.begin_object();
    w.key("ok").boolean(true);
    json::write_to(w.key("data"), *reply);
    output::write_meta_field(w, output::new_envelope_meta("pdf-ml.ingest"));
    w.end_object();
    line += '\n';
    if (auto st = output::write_stdout_line(line); !st) return tl::unexpected(CommandError(st.error()));
    return {};
  }
  return write_human(reply->dump(2) + "\n");
}

}  // namespace

CmdStatus run_pdf_ml_command(const PdfMl& args, const daemon_client::SocketOption& socket_option) {
  return std::visit(
      [&](const auto& c) -> CmdStatus {
        using C = std::decay_t<decltype(c)>;
        // Every alternative has a backend member, so one check here covers them all before any
        // work starts.
        if (auto st = check_backend(c.backend); !st) return st;
        // The branches have to be if constexpr: run_ingest accepts only the Ingest type, and a
        // plain if would compile that call for the others too.
        if constexpr (std::is_same_v<C, args::pdf_ml::Setup>) return run_setup();
        else if constexpr (std::is_same_v<C, args::pdf_ml::Status>) return run_status(c.backend);
        else return run_ingest(c, socket_option);
      },
      args.command);
}

}  // namespace tamrow::cli::commands
