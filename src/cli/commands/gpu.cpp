/*
 * Sends one HTTP request to the daemon over the endpoint found from the socket option and prints
 * the JSON reply. The request and the envelope's command name are chosen together in send, so the
 * metadata written later matches the endpoint that was called. A failed endpoint lookup, request
 * or write to standard output becomes the command's error.
 */
#include "cli/commands/gpu.hpp"

#include "base/json.hpp"
#include "cli/daemon_client/daemon_client.hpp"
#include "cli/grammar/cli.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"

#include <nlohmann/json.hpp>

namespace tamrow::cli::commands {

namespace {

using errors::CmdStatus;
using errors::CommandError;

struct GpuRequest {
  const char* command;  // the envelope's command name
  Result<nlohmann::json, CommandError> reply;
};

GpuRequest send(const daemon_client::DaemonEndpoint& ep, const GpuCommand& cmd) {
  namespace dc = daemon_client;
  if (const auto* release = std::get_if<args::gpu::Release>(&cmd))
    return {"gpu.release", dc::endpoint_post_json(ep, "/gpu/release", nlohmann::json{{"hold", release->hold}})};
  if (std::holds_alternative<args::gpu::Resume>(cmd))
    return {"gpu.resume", dc::endpoint_post_json(ep, "/gpu/resume", nlohmann::json::object())};
  // Reached for whatever is neither Release nor Resume, so a new alternative in GpuCommand would
  // be sent as a status query until it gets its own branch above.
  return {"gpu.status", dc::endpoint_get_json(ep, "/gpu")};
}

}  // namespace

CmdStatus run_gpu_command(const Gpu& args, const daemon_client::SocketOption& socket_option) {
  auto endpoint = daemon_client::daemon_endpoint(socket_option);
  if (!endpoint) return tl::unexpected(CommandError(endpoint.error()));
  GpuRequest r = send(*endpoint, args.command);
  // The reply is dereferenced in both output branches below, so a failed request has to leave
  // here.
  if (!r.reply) return tl::unexpected(std::move(r.reply.error()));
  // The reply is held as a generic value, so its members come out in
  // ascending order of their keys whatever order the daemon sent.
  std::string out;
  if (output::ctx().machine()) {
    json::Writer w(out);
    w.begin_object();
    w.key("ok").boolean(true);
    json::write_to(w.key("data"), *r.reply);
    output::write_meta_field(w, output::new_envelope_meta(r.command));
    w.end_object();
  } else {
    out = json::write(*r.reply, json::Style::Pretty);
  }
  out += '\n';
  if (auto st = output::write_stdout_line(out); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
