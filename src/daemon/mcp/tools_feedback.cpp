// `report_feedback`: an agent files a bug report, issue, feature request or
// suggestion with the account service for the signed-in user.
//
// The user's token goes only where the account client lets it: over https,
// or plain http to this machine; never along a redirect (a redirect reply
// is an answer, not followed); the time limit bounds the whole exchange and
// the reply is capped. No message or error data ever holds the token.

#include "daemon/mcp/server.hpp"
#include "daemon/mcp/tools.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/version.hpp"
#include "credentials/account.hpp"
#include "credentials/store.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace tamrow::daemon::mcp {

namespace {

constexpr std::array<std::string_view, 4> kFeedbackKinds = {"bug", "issue", "feature", "suggestion"};

#if defined(__x86_64__)
constexpr const char* kBuildArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kBuildArch = "aarch64";
#else
constexpr const char* kBuildArch = "unknown";
#endif

std::string daemon_user_agent() {
  return fmt::format("tamrow-daemon/{} (+{})", kProgramVersion, credentials::kWebSiteUrl);
}

// The request body: body, context, kind, title, with the context's
// defaults (version, os, arch) under the caller's object members.
std::string feedback_tool_body(const json::json& args) {
  json::json context = {{"tamrow_version", kProgramVersion}, {"os", "linux"}, {"arch", kBuildArch}};
  if (args.contains("context") && args["context"].is_object())
    for (auto it = args["context"].begin(); it != args["context"].end(); ++it) context[it.key()] = it.value();
  return json::write(json::json{{"body", args["body"]},
                                {"context", std::move(context)},
                                {"kind", args["kind"]},
                                {"title", args["title"]}});
}

}  // namespace

ToolOutcome tool_report_feedback(const McpServer& s, const json::json& args, const CallContext&) {
  const std::string base = s.settings.api_base_url ? *s.settings.api_base_url : credentials::resolve_api_base_url();

  // Checked before the kind, so an agent that is not signed in learns that first.
  auto credential = credentials::resolve_api_credential();
  if (!credential)
    return tl::unexpected(mcp_invalid_params(
        "Not signed in; run `tamrow login` on this machine, or set TAMROW_API_KEY", "feedback_no_api_key"));

  const std::string kind = args["kind"].get<std::string>();
  if (std::find(kFeedbackKinds.begin(), kFeedbackKinds.end(), kind) == kFeedbackKinds.end())
    return tl::unexpected(McpError{
        kInvalidParams,
        fmt::format("invalid kind {}; must be one of: {}", json::debug_quoted(kind), fmt::join(kFeedbackKinds, ", ")),
        json::json{{"kind", "feedback_invalid_kind"}, {"supplied", kind}}});

  credentials::AccountClient client(base);
  client.set_timeout(s.settings.api_timeout);
  const std::string url = client.url("/api/feedback");
  if (auto valid = http::check_url(url); !valid)
    return tl::unexpected(mcp_internal(fmt::format("feedback request failed: {}", valid.error().message()),
                                       "feedback_network"));
  if (auto allowed = credentials::check_account_base(base); !allowed)
    return tl::unexpected(mcp_invalid_params(allowed.error().detail, "feedback_insecure_url"));

  http::Request req = client.bearer_request(http::Method::Post, "/api/feedback", credential->second);
  req.user_agent = daemon_user_agent();
  req.headers.add("Content-Type", "application/json");
  req.body = feedback_tool_body(args);
  auto reply = client.send(req);
  if (!reply)
    return tl::unexpected(mcp_internal(fmt::format("feedback request failed: {}", reply.error().message()),
                                       "feedback_network"));
  if (reply->status == 401)
    return tl::unexpected(
        mcp_invalid_params("401 Unauthorised: check that TAMROW_API_KEY is correct", "feedback_unauthorised"));
  if (reply->status < 200 || reply->status > 299)
    return tl::unexpected(McpError{kInternalError,
                                   fmt::format("server returned {}: {}", http::status_text(reply->status),
                                               credentials::quoted_body(reply->text())),
                                   json::json{{"http_status", reply->status}, {"kind", "feedback_server_error"}}});

  auto answer = json::parse_sorted(reply->body);
  if (!answer)
    return tl::unexpected(mcp_internal(
        fmt::format("parse feedback response: {}", credentials::json_error_without_content(answer.error())),
        "feedback_parse"));
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!answer->is_object()) return std::nullopt;
    auto it = answer->find(name);
    if (it == answer->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  json::json result = {{"id", text_member("id").value_or("")}, {"status", text_member("status").value_or("")}};
  if (auto url_member = text_member("github_url")) result["github_url"] = *url_member;
  return json_tool_result(result);
}

}  // namespace tamrow::daemon::mcp
