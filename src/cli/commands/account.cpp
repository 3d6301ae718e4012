/*
 * Signs the machine in to a Tamrow account, signs it out, and tells which account a credential
 * belongs to. Sign-in asks the service for a device code, shows it or opens it in a browser, polls
 * until a token arrives or the time runs out, and puts the token in the credential store. Sign-out
 * reads that stored token, asks the service to delete its key, and removes the local copy before
 * it judges the reply. The records at the top map service replies and command reports to JSON.
 * Results go to standard output, as an envelope in machine mode and as styled text otherwise.
 */
#include "cli/commands/account.hpp"

#include "base/json_read.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "paths/paths.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace tamrow::cli::commands {

using credentials::AccountClient;
using errors::CommandError;
using support::paint;
using support::Paint;

// ---- records ------------------------------------------------------------------------

const json::Record<CodeResponse>& json_record(json::Tag<CodeResponse>) {
  // The record is built on the first call and kept for the life of the program, which is what
  // makes returning a reference valid. The other json_record overloads work the same way, and the
  // Tag argument selects between them.
  static const auto r = json::Record<CodeResponse>("CodeResponse")
                            .field("device_code", &CodeResponse::device_code)
                            .field("user_code", &CodeResponse::user_code)
                            .field("verification_uri", &CodeResponse::verification_uri)
                            .field("verification_uri_complete", &CodeResponse::verification_uri_complete)
                            .field("expires_in", &CodeResponse::expires_in)
                            .field("interval", &CodeResponse::interval);
  return r;
}

const json::Record<TokenUser>& json_record(json::Tag<TokenUser>) {
  static const auto r = json::Record<TokenUser>("TokenUser").field("email", &TokenUser::email);
  return r;
}

// The nested user is described by the TokenUser record above, so a change to its fields belongs
// there.
const json::Record<TokenResponse>& json_record(json::Tag<TokenResponse>) {
  static const auto r = json::Record<TokenResponse>("TokenResponse")
                            .field("token", &TokenResponse::token)
                            .field("key_id", &TokenResponse::key_id)
                            .field("user", &TokenResponse::user);
  return r;
}

namespace {

// The error code is optional so that the poll can tell a reply without a code from one with an
// unknown code, and word its message accordingly.
struct ErrorBody {
  std::optional<std::string> code;
};
const json::Record<ErrorBody>& json_record(json::Tag<ErrorBody>) {
  static const auto r = json::Record<ErrorBody>("ErrorBody").field("code", &ErrorBody::code);
  return r;
}

struct MeUser {
  std::string email;
};
const json::Record<MeUser>& json_record(json::Tag<MeUser>) {
  static const auto r = json::Record<MeUser>("MeUser").field("email", &MeUser::email);
  return r;
}
// Mirrors the nesting of the identity reply, where the address sits at user.email.
struct MeResponse {
  MeUser user;
};
const json::Record<MeResponse>& json_record(json::Tag<MeResponse>) {
  static const auto r = json::Record<MeResponse>("MeResponse").field("user", &MeResponse::user);
  return r;
}

// Carries device_code as well as user_code, because with --emit-code this command stops before
// polling and the caller needs it to fetch the token. It is filled by position, so keep the field
// order in step with run_login_command: two swapped strings would still compile.
struct EmitCodeReport {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::string user_instruction;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};
const json::Record<EmitCodeReport>& json_record(json::Tag<EmitCodeReport>) {
  static const auto r = json::Record<EmitCodeReport>("EmitCodeReport")
                            .field("device_code", &EmitCodeReport::device_code)
                            .field("user_code", &EmitCodeReport::user_code)
                            .field("verification_uri", &EmitCodeReport::verification_uri)
                            .field("verification_uri_complete", &EmitCodeReport::verification_uri_complete)
                            .field("user_instruction", &EmitCodeReport::user_instruction)
                            .field("expires_in", &EmitCodeReport::expires_in)
                            .field("interval", &EmitCodeReport::interval);
  return r;
}

struct LoginReport {
  std::string status;
  std::string email;
  std::string credential_store;
};
const json::Record<LoginReport>& json_record(json::Tag<LoginReport>) {
  static const auto r = json::Record<LoginReport>("LoginReport")
                            .field("status", &LoginReport::status)
                            .field("email", &LoginReport::email)
                            .field("credential_store", &LoginReport::credential_store);
  return r;
}

// Written in two combinations only: false and true when no token was stored, true and false after
// a sign-out. The second also covers a key the service no longer accepted or knew.
struct LogoutReport {
  bool revoked = false;
  bool already_signed_out = false;
};
const json::Record<LogoutReport>& json_record(json::Tag<LogoutReport>) {
  static const auto r = json::Record<LogoutReport>("LogoutResult")
                            .field("revoked", &LogoutReport::revoked)
                            .field("already_signed_out", &LogoutReport::already_signed_out);
  return r;
}

struct WhoamiReport {
  std::string email;
  std::string credential_source;
};
const json::Record<WhoamiReport>& json_record(json::Tag<WhoamiReport>) {
  static const auto r = json::Record<WhoamiReport>("WhoamiReport")
                            .field("email", &WhoamiReport::email)
                            .field("credential_source", &WhoamiReport::credential_source);
  return r;
}

// ---- helpers ---------------------------------------------------------------------------

tl::unexpected<CommandError> network_error(std::string message) {
  // The error comes back already wrapped as unexpected, so it can be returned from functions with
  // different result types.
  return tl::unexpected(CommandError::device_login_network_error(std::move(message)));
}

tl::unexpected<CommandError> plain_error(std::string message) {
  return tl::unexpected(CommandError(Error(std::move(message))));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Unset and invalid UTF-8 both give none, while a variable set to nothing gives an empty string.
// browser_allowed relies on that difference. The value is copied because a later change to the
// environment may invalidate the pointer from getenv.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Whether styling is on for standard error, by the same rule as for output.
bool stderr_styled() {
  // Asks about standard error's own terminal, since standard output may be piped while the waiting
  // text still reaches a screen.
  return support::styling_rule(env_value("CLICOLOR_FORCE"), env_value("NO_COLOR"), env_value("CLICOLOR"),
                               ::isatty(STDERR_FILENO) == 1);
}

errors::CmdStatus write_out(std::string_view text) {
  if (auto st = output::write_stdout_line(text); !st) return tl::unexpected(CommandError(st.error()));
  return {};
}

// Wraps data in a success envelope; failures travel as CommandError instead. The envelope keeps
// only a pointer to data, which is fine for a temporary argument because the line is built and
// written before this call returns.
template <class T>
errors::CmdStatus write_envelope(std::string_view command, const T& data) {
  output::Envelope<T> env;
  env.ok = true;
  env.data = &data;
  env.meta = output::new_envelope_meta(command);
  return write_out(output::envelope_line(env));
}

// The time since an arbitrary fixed start that never jumps: the poll's
// deadline must not move with the wall clock.
class MonotonicClock final : public time::Clock {
 public:
  time::UtcTime now() const override {
    // The count is split into whole seconds and the rest: 2500000000 ns becomes 2 s and 500000000
    // ns. The values compare only with others from this clock and are not dates.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    return time::UtcTime{static_cast<std::int64_t>(ns.count() / 1000000000),
                         static_cast<std::uint32_t>(ns.count() % 1000000000)};
  }
};

// `b - a`, never negative.
std::chrono::nanoseconds until(const time::UtcTime& a, const time::UtcTime& b) {
  // Equal or reversed times give zero, so a sleep computed from this is never negative.
  if (b <= a) return std::chrono::nanoseconds(0);
  const std::int64_t secs = b.secs - a.secs;
  // The nanosecond part may be negative, and the sum puts it right: from 10 s 900000000 ns to 12 s
  // 100000000 ns is 2 s minus 800000000 ns, which is 1.2 s.
  const std::int64_t nanos = static_cast<std::int64_t>(b.nanos) - static_cast<std::int64_t>(a.nanos);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

}  // namespace

// ---- sign-in -------------------------------------------------------------------------------

std::uint64_t minutes_for(std::uint64_t expires_in) { return expires_in / 60 + (expires_in % 60 != 0 ? 1 : 0); }

// Decides from the flag and the environment alone whether trying a browser makes sense. The
// environment comes in as a function, so the rule can be run with made-up values.
bool browser_allowed(bool no_browser, const EnvGet& env) {
  if (no_browser) return false;
  const auto no = env("TAMROW_NO_BROWSER");
  // An empty value or exactly "0" does not switch the browser off; anything else does, including
  // "false".
  if (no && !no->empty() && *no != "0") return false;
  // In an SSH session a browser would open on the remote machine, away from the user. The presence
  // of either variable is enough, even when it is empty.
  if (env("SSH_CONNECTION") || env("SSH_TTY")) return false;
  return env("DISPLAY").has_value() || env("WAYLAND_DISPLAY").has_value();
}

// Accepts only http and https addresses with something after the scheme and no spaces or control
// characters. The address comes from the service and becomes a program argument, so one that
// starts with a dash or names a local file must not get through.
bool is_openable_address(std::string_view address) {
  const std::string head = text::ascii_lower(address.substr(0, 8));
  std::size_t rest = 0;
  if (head.starts_with("https://"))
    rest = 8;
  else if (head.starts_with("http://"))
    rest = 7;
  else
    return false;
  if (address.size() <= rest) return false;
  // Checked before the loop so that decode_next only walks well-formed text.
  if (!text::is_valid_utf8(address)) return false;
  for (std::size_t i = 0; i < address.size();) {
    const auto d = text::decode_next(address, i);
    // Refuses everything up to and including the space, then DEL and the C1 controls from 0x80 to
    // 0x9F. Other non-ASCII characters pass.
    if (d.cp <= 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    // Steps at least one byte, so the loop ends even if a decoded length were zero.
    i += std::max<std::size_t>(1, d.length);
  }
  return true;
}

// Tries the desktop openers in order and returns the process id of the first that starts. A start
// does not prove that a page opened, which is why the sign-in text still tells the user to visit
// the address. The caller has to collect the process.
std::optional<pid_t> start_opener(const std::string& address) {
  if (!is_openable_address(address)) return std::nullopt;
  const std::array<std::vector<std::string>, 4> openers = {{
      {"xdg-open", address},
      {"gio", "open", address},
      {"gnome-open", address},
      {"kde-open", address},
  }};
  for (const auto& argv : openers) {
    if (auto pid = proc::start_detached(argv)) return *pid;
  }
  return std::nullopt;
}

// Transport failures and non-2xx replies become network errors. A 2xx reply that does not parse is
// a plain error whose text leaves the content out, since the body may hold the device code.
Result<CodeResponse, CommandError> request_device_code(AccountClient& client) {
  auto reply = client.send(client.request(http::Method::Post, "/api/auth/device/code"));
  if (!reply) return network_error(fmt::format("device code request failed: {}", reply.error().message()));
  if (!is_success(reply->status))
    return network_error(fmt::format("device code request failed: {} -- {}", http::status_text(reply->status),
                                     credentials::quoted_body(reply->text())));
  auto code = json::from_text<CodeResponse>(reply->body);
  if (!code)
    return tl::unexpected(CommandError(
        Error(credentials::json_error_without_content(code.error())).context("failed to parse device code response")));
  return std::move(*code);
}

Result<TokenResponse, CommandError> poll_for_device_token(AccountClient& client, const CodeResponse& code,
                                                         const time::Clock& clock, time::Sleeper& sleeper) {
  // Every span is held at most to the overall cap, so no sum below can
  // overflow however large the service's numbers are.
  const std::uint64_t wait_secs = std::min(code.expires_in, kMaxLoginWaitSecs);
  // An interval of 0 is raised to 1 second so the loop cannot poll without pause.
  std::uint64_t interval = std::min<std::uint64_t>(code.interval == 0 ? 1 : code.interval, kMaxLoginWaitSecs);
  // Fixed once before the loop; slow_down lengthens the gaps between polls but does not move the
  // end.
  const time::UtcTime deadline = clock.now().plus(std::chrono::seconds(wait_secs));

  std::string body;
  {
    // The writer lives in its own block and is gone before body is used. The body is the same for
    // each poll, so it is built once and copied into each request.
    json::Writer w(body);
    w.begin_object().key("device_code").string(code.device_code).end_object();
  }
  while (true) {
    const time::UtcTime now = clock.now();
    if (now >= deadline) return tl::unexpected(CommandError::device_login_expired());
    // Sleeps before the first request too, and never past the deadline. With 900 s allowed, an
    // interval of 7 s and instant replies, the polls fall at 7, 14 and so on to 896; the next
    // sleep is cut to 4 s, one last poll runs at 900, and then the code counts as expired.
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::seconds(interval), until(now, deadline)));

    http::Request req = client.request(http::Method::Post, "/api/auth/device/token");
    req.headers.add("Content-Type", "application/json");
    req.body = body;
    auto reply = client.send(req);
    // A transport failure ends the sign-in at once; only the two waiting codes below lead to
    // another round.
    if (!reply) return network_error(fmt::format("device token poll failed: {}", reply.error().message()));
    if (is_success(reply->status)) {
      auto token = json::from_text<TokenResponse>(reply->body);
      if (!token)
        return tl::unexpected(CommandError(Error(credentials::json_error_without_content(token.error()))
                                               .context("failed to parse device token response")));
      return std::move(*token);
    }
    // For a non-2xx reply the code in the body decides what happens, not the HTTP status, so a
    // body that cannot be parsed ends the poll.
    auto err = json::from_text<ErrorBody>(reply->body);
    if (!err)
      return network_error(
          fmt::format("unreadable error response: {}", credentials::json_error_without_content(err.error())));
    const std::string c = err->code.value_or("");
    if (err->code && c == "authorization_pending") continue;
    if (err->code && c == "slow_down") {
      // The longer gap stays for the rest of the loop: starting from 5 s, two such replies give 10
      // s and then 15 s, up to the cap.
      interval = std::min<std::uint64_t>(interval + 5, kMaxLoginWaitSecs);
      continue;
    }
    // Gives the same error as the local deadline, so callers see one kind of expiry whichever side
    // notices first.
    if (err->code && c == "expired_token") return tl::unexpected(CommandError::device_login_expired());
    if (err->code && c == "access_denied") return tl::unexpected(CommandError::device_login_denied());
    // Some("...") and None keep an unknown code apart from a missing one; the quoting makes odd
    // characters in the code visible.
    return network_error(fmt::format("device token poll returned an unrecognised error: {}",
                                     err->code ? "Some(" + json::debug_quoted(*err->code) + ")" : "None"));
  }
}

// Runs the whole sign-in. With --emit-code it only requests and prints the code, then returns
// before any browser, polling or storing.
errors::CmdStatus run_login_command(const Login& args) {
  const bool machine = output::ctx().machine();
  AccountClient client = credentials::build_account_client();
  auto code = request_device_code(client);
  if (!code) return tl::unexpected(std::move(code.error()));

  // Prefers the complete address when the service sends one and falls back to the plain one.
  const std::string display = code->verification_uri_complete.value_or(code->verification_uri);
  // Rounded up, so 900 s shows as 15 minutes and 901 s as 16; a code with seconds left never shows
  // as 0.
  const std::uint64_t minutes = minutes_for(code->expires_in);
  if (args.emit_code) {
    if (machine) {
      EmitCodeReport r{code->device_code,
                       code->user_code,
                       code->verification_uri,
                       code->verification_uri_complete,
                       fmt::format("Open {} in a browser, sign in if asked, and approve the code {}. It expires in "
                                   "{} minutes.",
                                   display, code->user_code, minutes),
                       code->expires_in,
                       code->interval};
      return write_envelope("login.emit_code", r);
    }
    const bool styled = support::styling_enabled();
    // Shows the plain address, since this text asks the user to type the code there.
    return write_out(fmt::format("Go to {} and enter:  {}\n(code expires in {} min)\n",
                                 paint(text::escape_controls(code->verification_uri), Paint::Cyan, styled),
                                 paint(text::escape_controls(code->user_code), Paint::Bold, styled), minutes));
  }

  std::optional<pid_t> opener;
  if (browser_allowed(args.no_browser, env_value)) opener = start_opener(display);
  const bool opened = opener.has_value();

  // In machine mode the waiting text goes to standard error, so its styling has to follow that
  // stream.
  const bool styled = machine ? stderr_styled() : support::styling_enabled();
  // Controls are escaped before painting; the other way round, the style sequences added by paint
  // would be escaped as well.
  const std::string shown_address = paint(text::escape_controls(display), Paint::Cyan, styled);
  const std::string shown_code = paint(text::escape_controls(code->user_code), Paint::Bold, styled);
  const std::string waiting =
      opened ? fmt::format("Opened {} in your browser.\nApprove the code {} there. If the page did not open, visit "
                           "that URL yourself.\nWaiting... (expires in {} min)\n",
                           shown_address, shown_code, minutes)
             : fmt::format("Go to {} and enter:  {}\nWaiting... (expires in {} min)\n", shown_address, shown_code,
                           minutes);
  // Standard output must carry nothing but the envelope in machine mode. The flush gets the code
  // onto the screen before the long wait begins.
  if (machine) {
    std::fputs(waiting.c_str(), stderr);
    std::fflush(stderr);
  } else if (auto st = write_out(waiting); !st) {
    return st;
  }

  MonotonicClock clock;
  time::RealSleeper sleeper;
  auto token = poll_for_device_token(client, *code, clock, sleeper);
  // The opener has long finished; collect it so it does not linger.
  if (opener) proc::reap_if_ended(*opener);
  // Checked only after the opener has been collected, so a failed or expired sign-in collects it
  // too.
  if (!token) return tl::unexpected(std::move(token.error()));

  auto store = credentials::system_credential_store(true);
  // The returned kind tells where the token ended up, and both output forms below use it.
  auto kind = store.store(credentials::DeviceToken{token->token, token->key_id});
  if (!kind) return plain_error("failed to store the device-login token: " + kind.error().display());

  if (machine) {
    LoginReport r{"signed_in", token->user.email, std::string(credentials::kind_text(*kind))};
    return write_envelope("login", r);
  }
  const bool out_styled = support::styling_enabled();
  std::string out = fmt::format("{} Signed in as {}\n", paint("\u2713", Paint::BoldGreen, out_styled),
                                text::escape_controls(token->user.email));
  out += "  This machine stays signed in until you run `tamrow logout`.\n";
  if (*kind == credentials::CredentialStoreKind::File) {
    auto path = paths::credentials_file_path();
    // A failed path lookup does not undo a sign-in that is already stored; the message just names
    // the place in general terms. The path may hold any bytes, so it is made valid UTF-8 before it
    // is escaped.
    const std::string where = path ? text::escape_controls(text::from_utf8_lossy(path->native())) : "the Tamrow root";
    out += fmt::format("  {} No OS keychain was reachable, so the token is in {} (owner-only).\n",
                       paint("\u00b7", Paint::Dim, out_styled), where);
  }
  return write_out(out);
}

// ---- sign-out -----------------------------------------------------------------------------

errors::CmdStatus run_logout_command() {
  const bool machine = output::ctx().machine();
  const bool styled = support::styling_enabled();
  auto store = credentials::system_credential_store(true);
  auto stored = store.read();
  if (!stored) return plain_error("keychain read failed: " + stored.error().display());
  // The outer result says whether the store could be read, the inner optional whether it held a
  // token. Only the second counts as already signed out.
  if (!*stored) {
    if (machine) return write_envelope("logout", LogoutReport{false, true});
    return write_out(paint("\u00b7", Paint::Dim, styled) + " Not signed in.\n");
  }
  // Moved out of the store's answer, because the request below needs both key id and token.
  const credentials::DeviceToken token = std::move(**stored);

  AccountClient client = credentials::build_account_client();
  // An empty key would address the collection of keys, not one key: such a
  // credential is forgotten here and nothing is sent.
  std::optional<http::HttpRes<http::Response>> reply;
  if (!token.key_id.empty())
    reply = client.send(client.bearer_request(
        http::Method::Delete, "/api/auth/api-keys/" + credentials::account_path_segment(token.key_id), token.token));

  // The local copy goes whatever the service answered, so sign-out also works offline. Every
  // message after this point can therefore say the token was removed locally.
  if (auto removed = store.remove(); !removed) return plain_error("keychain delete failed: " + removed.error().message);

  // reply is still empty only when no request was sent; a request that failed is an engaged
  // optional holding an error, handled next.
  if (!reply)
    return network_error("could not revoke the token: the stored credential names no key; it was removed locally");
  if (!*reply)
    return network_error(fmt::format("could not reach the server to revoke the token ({}); it was removed locally",
                                     reply->error().message()));
  const long status = (*reply)->status;
  // 401 and 404 count as success because the key is already refused or gone, which is what
  // sign-out wants. A 500 is reported as an error, yet the local token is removed, so running
  // logout again says "Not signed in."
  if (!(is_success(status) || status == 401 || status == 404))
    return network_error(fmt::format("server refused to revoke the token: HTTP {}", http::status_text(status)));
  if (machine) return write_envelope("logout", LogoutReport{true, false});
  return write_out(paint("\u2713", Paint::BoldGreen, styled) + " Signed out.\n");
}

// ---- identity --------------------------------------------------------------------------------

errors::CmdStatus run_whoami_command() {
  // The credential need not come from a sign-in: the pair holds its source first and the secret
  // second, and only the source is ever shown.
  auto credential = credentials::system_credential_store(true).resolve_api_credential();
  if (!credential)
    return tl::unexpected(CommandError::not_signed_in("not signed in. Run `tamrow login`, or set TAMROW_API_KEY"));
  const std::string source(credentials::source_text(credential->first));

  AccountClient client = credentials::build_account_client();
  auto reply = client.send(client.bearer_request(http::Method::Get, "/api/auth/me", credential->second));
  if (!reply) return tl::unexpected(CommandError(reply.error().to_error().context("could not reach the Tamrow API")));
  // Handled before the general status check, so a rejected credential gets advice to sign in again
  // instead of a bare server error.
  if (reply->status == 401)
    return tl::unexpected(CommandError::not_signed_in(
        fmt::format("the stored credential ({}) was rejected. Run `tamrow login` again", source)));
  if (!is_success(reply->status))
    return plain_error(fmt::format("server returned {} -- {}", http::status_text(reply->status),
                                   credentials::quoted_body(reply->text())));
  auto me = json::from_text<MeResponse>(reply->body);
  if (!me)
    return tl::unexpected(CommandError(
        Error(credentials::json_error_without_content(me.error())).context("failed to parse the server response")));

  // The address comes from the service's reply, not from anything stored at sign-in, so it shows
  // whom the service takes the credential to belong to.
  if (output::ctx().machine()) return write_envelope("whoami", WhoamiReport{me->user.email, source});
  const bool styled = support::styling_enabled();
  return write_out(fmt::format("{} {}\n  Credential : {}\n", paint("Signed in as", Paint::Dim, styled),
                               paint(text::escape_controls(me->user.email), Paint::Bold, styled), source));
}

}  // namespace tamrow::cli::commands
