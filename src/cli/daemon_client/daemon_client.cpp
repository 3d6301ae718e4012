#include "cli/daemon_client/daemon_client.hpp"

#include "base/json_value.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

namespace tamrow::cli::daemon_client {

void dispatch_sync_line(std::string_view raw, const SyncProgressSink& sink,
                        std::optional<nlohmann::json>& final_value) {
  const std::string line = text::from_utf8_lossy(raw);
  if (line.empty()) return;
  if (auto event = json::from_text<records::SyncProgress>(line)) {
    if (sink) sink(*event);
    return;
  }
  if (auto value = json::parse_sorted(line)) final_value = std::move(*value);
}

Status stream_library_sync(const DaemonTransport& t, std::string_view path, const nlohmann::json& body,
                           const SyncProgressSink& sink, std::optional<nlohmann::json>& final_value,
                           const DaemonClientOptions& opts) {
  auto response = daemon_send_json(t, path, body, opts);
  if (!response) return tl::unexpected(response.error());
  if (!response->success()) {
    auto rest = response->read_body();
    if (!rest) return tl::unexpected(rest.error().context("reading daemon response"));
    return tl::unexpected(daemon_status_error(response->status(), *rest));
  }
  LineSplitter lines;
  for (;;) {
    auto frame = response->next_frame();
    if (!frame) return tl::unexpected(frame.error().context("reading daemon response"));
    if (!*frame) break;
    for (const auto& line : lines.push(**frame)) dispatch_sync_line(line, sink, final_value);
  }
  if (auto rest = lines.finish()) dispatch_sync_line(*rest, sink, final_value);
  return {};
}

}  // namespace tamrow::cli::daemon_client
