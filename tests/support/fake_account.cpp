/*
 * Formats the account service's JSON replies and installs a set of successful ones on a fake
 * server. String arguments go through json::quote, which adds the surrounding quotes, so the
 * templates leave them out; doubled braces stand for literal ones. A test can call the script
 * function first and then register a route again to replace its reply.
 */
#include "support/fake_account.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

namespace tamrow::testing {

FakeResponse device_code_reply(std::uint64_t expires_in, std::uint64_t interval,
                               const std::optional<std::string>& complete, const std::string& verification_uri) {
  // The comma belongs to the optional member, so leaving the member out leaves no stray comma
  // behind.
  const std::string complete_member =
      complete ? fmt::format(R"("verification_uri_complete":{},)", json::quote(*complete)) : std::string();
  return FakeResponse::json(
      200, fmt::format(R"({{"device_code":"dev-code-1","user_code":"ABCD-EFGH","verification_uri":{},{})"
                       R"("expires_in":{},"interval":{}}})",
                       json::quote(verification_uri), complete_member, expires_in, interval));
}

FakeResponse token_reply(const std::string& token, const std::string& key_id, const std::string& email) {
  return FakeResponse::json(200, fmt::format(R"({{"token":{},"key_id":{},"user":{{"email":{},"id":"u-1"}}}})",
                                             json::quote(token), json::quote(key_id), json::quote(email)));
}

FakeResponse poll_error(const std::string& code, int status) {
  return FakeResponse::json(status, fmt::format(R"({{"code":{}}})", json::quote(code)));
}

FakeResponse me_reply(const std::string& email) {
  return FakeResponse::json(200,
                            fmt::format(R"({{"user":{{"email":{},"name":"Ada"}},"plan":"free"}})", json::quote(email)));
}

FakeResponse feedback_reply(const std::string& id, const std::string& status,
                            const std::optional<std::string>& github_url) {
  // This member comes last in the object, so its comma leads.
  const std::string url = github_url ? fmt::format(R"(,"github_url":{})", json::quote(*github_url)) : std::string();
  return FakeResponse::json(201, fmt::format(R"({{"id":{},"status":{}{}}})", json::quote(id), json::quote(status), url));
}

void script_account_service(FakeHttpServer& server) {
  server.on("POST", kDeviceCodePath, {device_code_reply()});
  server.on("POST", kTokenPath, {token_reply("tok-1", "key-1", "ada@example.test")});
  server.on("GET", kMePath, {me_reply("ada@example.test")});
  // The key's id follows the prefix in the path, so one route answers for every key. Like the
  // other single replies here, it repeats for each further request.
  server.on_prefix("DELETE", kApiKeysPrefix, {FakeResponse::text(204, "")});
  server.on("POST", kFeedbackPath, {feedback_reply("fb-1", "open", "https://example.test/issues/7")});
}

}  // namespace tamrow::testing
