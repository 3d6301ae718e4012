#pragma once
// Replies of the account service (sign-in, identity, key revocation,
// feedback; the fleet routes are scripted by each test), for
// scripting a FakeHttpServer that stands in for it:
//
//   FakeHttpServer service;
//   script_account_service(service);            // the happy path
//   service.on("POST", kTokenPath, {poll_error("authorization_pending"), token_reply("t1", "k1", "a@b")});

#include "support/fake_http.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tamrow::testing {

inline constexpr const char* kDeviceCodePath = "/api/auth/device/code";
inline constexpr const char* kTokenPath = "/api/auth/device/token";
inline constexpr const char* kMePath = "/api/auth/me";
inline constexpr const char* kApiKeysPrefix = "/api/auth/api-keys/";
inline constexpr const char* kFeedbackPath = "/api/feedback";
inline constexpr const char* kFleetPath = "/api/admin/fleet";
// The events of any machine (the path as the server decoded it).
inline constexpr const char* kEventsPathPattern = "/api/admin/machines/.*/events";

// A device-code reply with device code "dev-code-1" and user code "ABCD-EFGH".
FakeResponse device_code_reply(std::uint64_t expires_in = 600, std::uint64_t interval = 0,
                               const std::optional<std::string>& complete = std::string("https://example.test/device?code=ABCD-EFGH"),
                               const std::string& verification_uri = "https://example.test/device");
FakeResponse token_reply(const std::string& token, const std::string& key_id, const std::string& email);
// An error reply of the token poll: {"code":"<code>"}.
FakeResponse poll_error(const std::string& code, int status = 400);
FakeResponse me_reply(const std::string& email);
// The reply to a feedback report; github_url is left out when none.
FakeResponse feedback_reply(const std::string& id, const std::string& status,
                            const std::optional<std::string>& github_url);

// Device code (600 s, interval 0), the token "tok-1" / key "key-1" for
// "ada@example.test" at the first poll, the identity of that address, 204
// to any revocation, and report "fb-1" (open, with an issue link) to any
// feedback.
void script_account_service(FakeHttpServer& server);

}  // namespace tamrow::testing
