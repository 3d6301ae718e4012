/*
 * Sends the daemon's periodic check-in to the account service. start_heartbeat settles the
 * credential, base address, interval and machine id once, then gives a shared Heartbeat to
 * run_fixed_rate, whose passes call beat(). Each beat builds a new payload, posts it with the
 * credential as bearer and reduces the reply to true or false plus a log line. A changed
 * credential or base address is therefore not picked up by a running loop, while the host name,
 * install method and update mode are looked up again for each beat.
 */
#include "daemon/background/heartbeat.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/setting.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "credentials/account.hpp"
#include "credentials/store.hpp"
#include "daemon/background/telemetry.hpp"
#include "daemon/update/updater.hpp"
#include "paths/install.hpp"

#include <fmt/format.h>

#include <memory>

namespace tamrow::daemon {

namespace {

constexpr std::string_view kHeartbeatTarget = "tamrow_daemon::heartbeat";
constexpr std::string_view kStartTarget = "tamrow_daemon";

// Writes the key in both cases, so the object has the same keys whether or not the value is known.
void heartbeat_optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value) w.string(*value);
  else w.null();
}

}  // namespace

std::chrono::seconds heartbeat_interval(const std::optional<std::string>& value) {
  if (!value) return kDefaultHeartbeatInterval;
  // The upper bound keeps the later cast to milliseconds from overflowing. "30" gives 30 s, while
  // "0" and "abc" fall back to the default.
  auto n = setting::parse_unsigned(*value);
  // Seconds beyond what a millisecond timer can hold are out of range too.
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000))
    return kDefaultHeartbeatInterval;
  return std::chrono::seconds(static_cast<std::int64_t>(*n));
}

std::optional<std::string> heartbeat_host_name(const EnvLookup& env) {
  if (auto v = utf8_env(env, "COMPUTERNAME")) return v;
  return utf8_env(env, "HOSTNAME");
}

std::string build_heartbeat_payload(const HeartbeatPayload& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("arch").string("x86_64");
  w.key("auto_update_mode").string(p.auto_update_mode);
  heartbeat_optional_string(w, "hostname", p.hostname);
  heartbeat_optional_string(w, "install_method", p.install_method);
  w.key("machine_id").string(p.machine_id);
  w.key("os").string("linux");
  w.key("started_at");
  if (p.started_at) w.integer(*p.started_at);
  else w.null();
  w.key("version").string(kProgramVersion);
  w.end_object();
  return out;
}

struct Heartbeat::Impl {
  explicit Impl(const std::string& base) : client(base) {}
  credentials::AccountClient client;  // one per heartbeat: connections may be kept between beats
};

// settings_ is declared before impl_, so it is already filled when the client takes its base
// address. The parameter has been moved from by then and must not be read.
Heartbeat::Heartbeat(HeartbeatSettings settings, EnvLookup env)
    : settings_(std::move(settings)), env_(std::move(env)), impl_(std::make_unique<Impl>(settings_.base_url)) {
  impl_->client.set_timeout(settings_.timeout);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Heartbeat::~Heartbeat() = default;

HeartbeatPayload Heartbeat::payload() const {
  HeartbeatPayload p;
  // Parsing and naming the mode again sends the mode in effect, not the raw text of the variable.
  p.auto_update_mode = std::string(update::mode_name(update::parse_auto_update_mode(utf8_env(env_, "TAMROW_AUTO_UPDATE"))));
  p.hostname = heartbeat_host_name(env_);
  if (auto m = paths::detect_install_method()) p.install_method = std::string(paths::install_method_name(*m));
  p.machine_id = settings_.machine_id;
  p.started_at = settings_.started_at;
  return p;
}

// Makes one attempt and does not retry: the scheduled pass drops the result, and the next pass is
// the retry.
bool Heartbeat::beat() {
  http::Request req = impl_->client.bearer_request(http::Method::Post, "/api/heartbeat", settings_.credential);
  req.user_agent = daemon_user_agent();
  req.headers.add("Content-Type", "application/json");
  req.body = build_heartbeat_payload(payload());
  auto reply = impl_->client.send(req);
  if (!reply) {
    log::warn(kHeartbeatTarget, "heartbeat tick failed; will retry", {{"error", reply.error().message()}});
    return false;
  }
  // A reply did arrive, but only 200 to 299 counts as accepted: 204 passes, while 401 or 500 is
  // logged and returns false.
  if (reply->status < 200 || reply->status > 299) {
    log::warn(kHeartbeatTarget, "heartbeat tick failed; will retry",
              {{"error", fmt::format("heartbeat rejected: HTTP {}", http::status_text(reply->status))}});
    return false;
  }
  log::debug(kHeartbeatTarget, "heartbeat accepted", {{"status", std::to_string(reply->status)}});
  return true;
}

bool start_heartbeat(Ticker& ticker, const time::Clock& clock, BlockingRunner run_blocking,
                     std::optional<std::int64_t> started_at) {
  auto credential = credentials::resolve_api_credential();
  if (!credential) {
    log::info(kStartTarget,
              "no credential found, so this machine will not check in; run `tamrow login` or set TAMROW_API_KEY");
    return false;
  }
  log::info(kStartTarget, "heartbeat credential resolved",
            {{"source", credential->first == credentials::CredentialSource::DeviceLogin ? "device login"
                                                                                        : "TAMROW_API_KEY"}});
  HeartbeatSettings s;
  s.base_url = credentials::resolve_api_base_url();
  // Checked before the Heartbeat exists, so the credential is not sent to a refused address.
  if (auto allowed = credentials::check_account_base(s.base_url); !allowed) {
    log::warn(kStartTarget, "heartbeat base address refused; this machine will not check in",
              {{"error", allowed.error().message()}});
    return false;
  }
  s.credential = std::move(credential->second);
  s.interval = heartbeat_interval(utf8_env(process_env, "TAMROW_HEARTBEAT_SECS"));
  // Comes after both early returns, so a machine that will not check in gets no id from here.
  s.machine_id = load_or_create_machine_id();
  s.started_at = started_at;
  log::info(kStartTarget, "starting heartbeat loop",
            {{"interval_secs", std::to_string(s.interval.count())}, {"machine_id", s.machine_id}});
  // The pass holds a shared pointer, which keeps the Heartbeat alive after this function returns.
  // `s` is moved from here, so the interval is read back through settings().
  auto hb = std::make_shared<Heartbeat>(std::move(s));
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(hb->settings().interval);
  run_fixed_rate(ticker, clock, period, std::move(run_blocking), [hb] { (void)hb->beat(); });
  return true;
}

}  // namespace tamrow::daemon
