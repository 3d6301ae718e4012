/*
 * Builds and sends requests to the account service and prepares its replies for display. The base
 * address is resolved from the environment, stripped of trailing slashes and held by an
 * AccountClient, which puts it before each path. The address rule is applied in send, not when the
 * client is built, so an unusable base shows up as a failed request.
 */
#include "credentials/account.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/version.hpp"
#include "credentials/store.hpp"

#include <fmt/format.h>

namespace tamrow::credentials {

std::string account_user_agent() { return fmt::format("tamrow/{} (+{})", kProgramVersion, kWebSiteUrl); }

// An empty variable stays an empty base instead of giving the default, and check_account_base then
// refuses it for want of a scheme.
std::string resolve_api_base_url(const std::function<std::optional<std::string>(const char*)>& env) {
  std::string base = env("TAMROW_API_URL").value_or(std::string(kDefaultApiBaseUrl));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string resolve_api_base_url() { return resolve_api_base_url(process_env_get); }

// The path is appended as it stands, so it must bring its own leading "/".
std::string account_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

Result<void, http::HttpError> check_account_base(std::string_view base) {
  const std::string lower = text::ascii_lower(base.substr(0, 8));
  if (lower.starts_with("https://") && url::host(base)) return {};
  if (lower.starts_with("http://")) {
    if (const auto host = url::host(base); host && url::is_loopback_host(*host)) return {};
  }
  return tl::unexpected(http::HttpError{
      http::HttpErrorKind::UnsupportedScheme,
      fmt::format("account requests go only over https, or plain http to this machine (127.0.0.1, ::1, "
                  "localhost); refusing the base address \"{}\"",
                  text::escape_controls(base)),
      0});
}

AccountClient::AccountClient(std::string base_url) : base_(std::move(base_url)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

http::Request AccountClient::request(http::Method method, std::string_view path) const {
  http::Request req;
  req.method = method;
  req.url = url(path);
  req.user_agent = account_user_agent();
  req.timeout = timeout_;
  req.follow_redirects = false;
  req.max_body_bytes = kMaxAccountReplyBytes;
  return req;
}

http::Request AccountClient::bearer_request(http::Method method, std::string_view path,
                                            std::string_view credential) const {
  http::Request req = request(method, path);
  req.headers.add("Authorization", "Bearer " + std::string(credential));
  return req;
}

http::HttpRes<http::Response> AccountClient::send(const http::Request& req) {
  // The rule is tested on base_, the prefix that request() gives to each URL.
  if (auto ok = check_account_base(base_); !ok) return tl::unexpected(std::move(ok.error()));
  return client_.send(req);
}

AccountClient build_account_client() { return AccountClient(resolve_api_base_url()); }

std::string json_error_without_content(const json::JsonError& e) {
  std::string what = e.text;
  // A double quote is taken as the sign that the message repeats part of the text, so a fixed
  // phrase for the category replaces it. The position is added either way.
  if (what.find('"') != std::string::npos) {
    switch (e.category) {
      case json::JsonError::Category::Syntax: what = "not valid JSON"; break;
      case json::JsonError::Category::Eof: what = "the JSON text ends early"; break;
      case json::JsonError::Category::Data: what = "a member or element of the wrong type"; break;
    }
  }
  if (e.has_position()) what += fmt::format(" at line {} column {}", e.line, e.column);
  return what;
}

std::string account_path_segment(std::string_view text) {
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return http::percent_encode(text);
}

std::string quoted_body(std::string_view body) {
  // Cutting comes before escaping, so the limit counts characters of the reply and no escape is
  // split; the result can be longer than 200.
  return text::escape_controls(text::truncate_chars(body, kQuotedBodyChars));
}

}  // namespace tamrow::credentials
