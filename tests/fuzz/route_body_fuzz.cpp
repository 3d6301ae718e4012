// The daemon's routes that take a body, over any body: the first byte picks
// the route (and whether a JSON content type is sent), the rest is the
// body, sent to a workspace and a claim that exist. Whatever the body, the
// reply has a status of the four hundreds or below (a body is the client's
// to get wrong, never the server's fault); a refusal says why, as the JSON
// {"error": "..."} or, for the router's own refusals of a body's form,
// as plain UTF-8 text; a success that answers JSON answers well-formed
// JSON.

#include "base/text.hpp"
#include "daemon_fixture.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace {

// The routes whose handlers run in process: the ones that would start an
// ML or PDF worker (scoring, retrieval with entailment, documents,
// legibility) or read a client's files (code ingests) are left out.
std::vector<std::string> targets(const fuzz_daemon::Daemon& d) {
  const std::string ws = "/workspaces/" + d.workspace;
  return {ws + "/claims",          ws + "/claims/ingest", ws + "/claims/" + d.claim + "/commit",
          ws + "/findings",        ws + "/findings/none", ws + "/schemas",
          ws + "/query",           "/gpu/release",        "/workspaces/01ARZ3NDEKTSV4RRFFQ69G5FAV/claims"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& d = fuzz_daemon::daemon_once();
  static const std::vector<std::string> routes = targets(d);
  const std::string& target = routes[(data[0] & 0x7f) % routes.size()];
  const bool plain = (data[0] & 0x80) != 0;
  const std::string body(fuzz_text(data + 1, size - 1));
  const auto reply = fuzz_daemon::post(*d.router, target, body, plain ? "text/plain" : "application/json");

  FUZZ_CHECK(reply.status >= 200 && reply.status < 500);
  if (reply.content_type == "application/json") {
    const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    FUZZ_CHECK(!parsed.is_discarded());
    if (reply.status >= 400) {
      FUZZ_CHECK(parsed.is_object() && parsed.contains("error") && parsed["error"].is_string());
      FUZZ_CHECK(!parsed["error"].get<std::string>().empty());
    }
  } else if (reply.status >= 400) {
    FUZZ_CHECK(reply.content_type.starts_with("text/plain"));
    FUZZ_CHECK(!reply.body.empty() && tamrow::text::is_valid_utf8(reply.body));
  }
  return 0;
}
