#pragma once
// `tamrow login`, `logout` and `whoami`: device-code sign-in against the
// account service, sign-out (revoke the key, then forget it here whatever
// the service said) and the identity behind the credential in use.
//
// Text the service chose (the user code, the address, an e-mail, a quoted
// error body) has its control characters escaped before it reaches a
// terminal. The device code, the token and the bearer header are never
// printed in human form nor logged; `login --emit-code` hands the device
// code to an agent in its JSON envelope only.

#include "base/result.hpp"
#include "base/time.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"
#include "credentials/account.hpp"
#include "credentials/store.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrow::cli::commands {

struct CodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

struct TokenUser {
  std::string email;
};
struct TokenResponse {
  std::string token;
  std::string key_id;
  TokenUser user;
};

// The longest the sign-in waits for an approval, whatever `expires_in` says.
inline constexpr std::uint64_t kMaxLoginWaitSecs = 3600;

// Minutes shown for `expires_in` seconds, rounded up (600 -> 10, 601 -> 11).
std::uint64_t minutes_for(std::uint64_t expires_in);

using EnvGet = std::function<std::optional<std::string>(const char* name)>;

// Whether to open a browser: not asked off (`--no-browser`, or
// TAMROW_NO_BROWSER set to anything but "" and "0"), not over SSH
// (SSH_CONNECTION or SSH_TTY set), and a display (DISPLAY or
// WAYLAND_DISPLAY set).
bool browser_allowed(bool no_browser, const EnvGet& env);

// Whether `address` may be handed to an opener program: an absolute http or
// https address without blanks or control characters. Anything else (other
// schemes, "-..." that an opener would read as an option) is only printed.
bool is_openable_address(std::string_view address);

// Starts the first opener program that can be started (xdg-open, gio open,
// gnome-open, kde-open) on `address`, without waiting for it; its process,
// or none when no opener could be started or the address is not openable.
std::optional<pid_t> start_opener(const std::string& address);

// POST /api/auth/device/code.
Result<CodeResponse, errors::CommandError> request_device_code(credentials::AccountClient& client);

// Polls /api/auth/device/token until approval, refusal or expiry. The wait
// is bounded by `expires_in` and by kMaxLoginWaitSecs, and no sleep runs
// past that deadline.
Result<TokenResponse, errors::CommandError> poll_for_device_token(credentials::AccountClient& client,
                                                                 const CodeResponse& code,
                                                                 const time::Clock& clock, time::Sleeper& sleeper);

// The commands, on this process's store, account service and terminal.
errors::CmdStatus run_login_command(const Login& args);
errors::CmdStatus run_logout_command();
errors::CmdStatus run_whoami_command();

}  // namespace tamrow::cli::commands
