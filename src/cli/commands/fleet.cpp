/*
 * Fetches machine data from the account service's admin endpoints and lays it out as plain text
 * reports. run_fleet_command chooses a credential, then a machine id selects one machine's event
 * timeline, and its absence the fleet summary. Both ways run through admin_request, checked_body,
 * a read function and a render function. The renderers return a string and get the current time
 * and the styling flag as arguments; the time is read once per run, so all ages in a report are
 * measured from the same moment.
 */
#include "cli/commands/fleet.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"
#include "credentials/account.hpp"
#include "credentials/store.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace tamrow::json {

// Any value is taken; only a non-negative integer counts, everything else
// (a string, a fraction, a negative number, null, a container) is 0.
template <>
struct Decode<cli::commands::VersionCounts> {
  // `value` starts at 0 and only the two integer visits write it, so the others need only succeed.
  // From {"1.2.0": 5, "1.3.0": "x", "1.4.0": -3} the counts come out as 5, 0 and 0.
  class LenientCount final : public Visitor {
   public:
    std::uint64_t value = 0;
    std::string expecting() const override { return "any value"; }
    JStatus visit_null() override { return {}; }
    JStatus visit_bool(bool) override { return {}; }
    JStatus visit_u64(std::uint64_t v) override {
      value = v;
      return {};
    }
    JStatus visit_i64(std::int64_t v) override {
      // A plain cast would wrap a negative number: -1 would become 18446744073709551615.
      value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      return {};
    }
    JStatus visit_f64(double) override { return {}; }
    JStatus visit_str(std::string_view) override { return {}; }
    // A container counts 0 but still has to be consumed element by element, or the source would
    // stand inside it when the next version is read. A null element pointer marks the end, and an
    // error inside the container still fails the read.
    JStatus visit_seq(SeqAccess& seq) override {
      while (true) {
        auto next = seq.next();
        if (!next) return jfail(next.error());
        if (*next == nullptr) return {};
        if (auto st = (*next)->skip(); !st) return st;
      }
    }
    // Same as for a sequence: after each key its value has to be skipped before the next key can
    // be asked for.
    JStatus visit_map(MapAccess& map) override {
      std::string key;
      while (true) {
        auto more = map.next_key(key);
        if (!more) return jfail(more.error());
        if (!*more) return {};
        auto v = map.value();
        if (!v) return jfail(v.error());
        if (auto st = (*v)->skip(); !st) return st;
      }
    }
  };

  static JStatus read(Source& s, cli::commands::VersionCounts& out) {
    // Cleared first, so that a read replaces what `out` held and the duplicate test below sees
    // only keys of this object.
    out.counts.clear();
    return read_map(s, "a map", [&out](const std::string& k, Source& e) -> JStatus {
      LenientCount count;
      if (auto st = e.any(count); !st) return st;
      // emplace leaves an existing entry alone and says so in `second`, which turns a repeated
      // version into an error and not into a silent choice between two counts.
      if (!out.counts.emplace(k, count.value).second) return jfail(duplicate_field(k));
      return {};
    });
  }
};

template <>
struct Encode<cli::commands::VersionCounts> {
  static void write(Writer& w, const cli::commands::VersionCounts& v) {
    w.begin_object();
    // The map's own order decides the output, so equal counts give equal text whatever order they
    // were read in.
    for (const auto& [version, count] : v.counts) w.key(version).unsigned_integer(count);
    w.end_object();
  }
};

}  // namespace tamrow::json

namespace tamrow::cli::commands {

// ---- records --------------------------------------------------------------------------
// Found by the JSON kit through the records' namespace.

const json::Record<UpdateStatusCounts>& json_record(json::Tag<UpdateStatusCounts>) {
  // Each counter may be missing from the reply and then keeps its initial 0.
  static const auto r = json::Record<UpdateStatusCounts>("UpdateStatusCounts")
                            .field("success", &UpdateStatusCounts::success, json::MayBeAbsent)
                            .field("failure", &UpdateStatusCounts::failure, json::MayBeAbsent)
                            .field("unknown", &UpdateStatusCounts::unknown, json::MayBeAbsent);
  return r;
}

const json::Record<MachineRow>& json_record(json::Tag<MachineRow>) {
  // The std::optional members accept absence by their type. `stale` is a plain bool, so it needs
  // MayBeAbsent to fall back to false.
  static const auto r = json::Record<MachineRow>("MachineRow")
                            .field("machine_id", &MachineRow::machine_id)
                            .field("account_id", &MachineRow::account_id)
                            .field("hostname", &MachineRow::hostname)
                            .field("os", &MachineRow::os)
                            .field("arch", &MachineRow::arch)
                            .field("version", &MachineRow::version)
                            .field("last_seen", &MachineRow::last_seen)
                            .field("stale", &MachineRow::stale, json::MayBeAbsent)
                            .field("auto_update_mode", &MachineRow::auto_update_mode)
                            .field("last_update_status", &MachineRow::last_update_status)
                            .field("last_update_to", &MachineRow::last_update_to)
                            .field("last_update_at", &MachineRow::last_update_at)
                            .field("last_update_from", &MachineRow::last_update_from);
  return r;
}

const json::Record<FleetResponse>& json_record(json::Tag<FleetResponse>) {
  // No member is marked MayBeAbsent here, so a reply that lacks one of them, even an empty
  // machines list, is refused.
  static const auto r = json::Record<FleetResponse>("FleetResponse")
                            .field("total", &FleetResponse::total)
                            .field("by_version", &FleetResponse::by_version)
                            .field("stale", &FleetResponse::stale)
                            .field("by_update_status", &FleetResponse::by_update_status)
                            .field("machines", &FleetResponse::machines);
  return r;
}

const json::Record<EventRow>& json_record(json::Tag<EventRow>) {
  // Of an event only `ts` and `kind` are required; the optional members may be missing.
  static const auto r = json::Record<EventRow>("EventRow")
                            .field("id", &EventRow::id)
                            .field("ts", &EventRow::ts)
                            .field("kind", &EventRow::kind)
                            .field("from_version", &EventRow::from_version)
                            .field("to_version", &EventRow::to_version)
                            .field("target_triple", &EventRow::target_triple)
                            .field("error", &EventRow::error);
  return r;
}

const json::Record<EventsResponse>& json_record(json::Tag<EventsResponse>) {
  static const auto r = json::Record<EventsResponse>("EventsResponse")
                            .field("machine_id", &EventsResponse::machine_id)
                            .field("events", &EventsResponse::events);
  return r;
}

Result<FleetResponse, std::string> read_fleet_response(std::string_view body) {
  auto r = json::from_text<FleetResponse>(body);
  if (!r) return tl::unexpected(r.error().message());
  return std::move(*r);
}

Result<EventsResponse, std::string> read_events_response(std::string_view body) {
  auto r = json::from_text<EventsResponse>(body);
  if (!r) return tl::unexpected(r.error().message());
  return std::move(*r);
}

// ---- the reports ---------------------------------------------------------------------

std::string format_relative_age(std::int64_t now, std::int64_t then) {
  std::int64_t diff = 0;
  // Timestamps come from the service and can be any 64-bit value, so the difference may not fit.
  // It is then held at the nearer limit: with now 0 and the smallest possible `then`, diff becomes
  // the maximum and the text reads "106751991167300d ago".
  if (__builtin_sub_overflow(now, then, &diff))
    diff = then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (diff < 2) return "just now";
  // The divisions drop the remainder, so an age is never rounded up: 3599 gives "59m ago", 3600
  // gives "1h ago" and 172799 still gives "1d ago".
  if (diff < 60) return fmt::format("{}s ago", diff);
  if (diff < 3600) return fmt::format("{}m ago", diff / 60);
  if (diff < 86400) return fmt::format("{}h ago", diff / 3600);
  return fmt::format("{}d ago", diff / 86400);
}

namespace {

// Service text made printable: control characters escaped.
std::string fleet_shown(std::string_view s) { return text::escape_controls(s); }

// `s` padded with blanks to `width` characters; longer text is kept whole.
void append_padded(std::string& out, std::string_view s, std::size_t width) {
  out += s;
  // The width is counted in characters, because bytes would shift the columns for names outside
  // ASCII: "zürich" is 7 bytes but 6 characters and gets 4 blanks in a column of 10.
  const std::size_t n = text::count_chars(s);
  if (n < width) out.append(width - n, ' ');
}

// A result that is not empty starts with its own blank, so callers append it directly after the
// preceding word. A side that is not known is shown as "?", and with neither side nothing is
// added.
std::string version_change(const std::optional<std::string>& from, const std::optional<std::string>& to) {
  if (from && to) return fmt::format(" {}->{}", fleet_shown(*from), fleet_shown(*to));
  if (to) return fmt::format(" ?->{}", fleet_shown(*to));
  if (from) return fmt::format(" {}->?", fleet_shown(*from));
  return "";
}

std::string account_cell(const std::optional<std::string>& account) {
  if (!account) return "?";
  // The cut comes before the escaping, so an escape is never cut in half. An id of 11 bytes or
  // more keeps at most its first 10; shorter ones are shown whole.
  if (account->size() >= 11) return fleet_shown(text::truncate_bytes(*account, 10));
  return fleet_shown(*account);
}

// The host name wins over the id. An id of more than 16 bytes is cut to at most 13 and gets "...",
// so a 36-byte id fills no more than 16 bytes.
std::string machine_cell(const MachineRow& m) {
  std::string chosen;
  if (m.hostname) {
    chosen = *m.hostname;
  } else if (m.machine_id.size() <= 16) {
    chosen = m.machine_id;
  } else {
    chosen = std::string(text::truncate_bytes(m.machine_id, 13)) + "...";
  }
  // The byte length is only a quick test for whether a cut may be needed; the cut itself counts
  // characters. A name of 15 two-byte characters is 30 bytes, enters here and still stays whole.
  if (chosen.size() > 20) chosen = text::truncate_chars(chosen, 20);
  return fleet_shown(chosen);
}

std::string os_arch_cell(const MachineRow& m) {
  if (m.os && m.arch) return fleet_shown(*m.os) + "/" + fleet_shown(*m.arch);
  if (m.os) return fleet_shown(*m.os);
  if (m.arch) return fleet_shown(*m.arch);
  return "?";
}

std::string optional_cell(const std::optional<std::string>& v) { return v ? fleet_shown(*v) : "?"; }

}  // namespace

std::string render_fleet_summary(const FleetResponse& fleet, std::int64_t now, bool styled) {
  std::string out;
  out += support::paint("Fleet update telemetry", support::Paint::Bold, styled);
  out += '\n';
  out += fmt::format("  Total machines : {}\n", fleet.total);
  std::string versions;
  for (const auto& [version, count] : fleet.by_version.counts) {
    // The separator goes in front of every entry but the first, giving for example "1.2.0 x5,
    // 1.3.0 x2".
    if (!versions.empty()) versions += ", ";
    versions += fmt::format("{} x{}", fleet_shown(version), count);
  }
  out += fmt::format("  Versions       : {}\n", versions.empty() ? "(none)" : versions);
  out += fmt::format("  Stale          : {}\n", fleet.stale);
  out += fmt::format("  Failed updates : {}\n", fleet.by_update_status.failure);
  out += '\n';
  // A fleet without machines still shows the totals above, but no table heading.
  if (fleet.machines.empty()) {
    out += "  (no machines registered)\n";
    return out;
  }
  // These widths have to equal those of the append_padded calls in the loop, column for column, or
  // headings and cells drift apart.
  out += fmt::format("{:<12} {:<20} {:<10} {:<15} {:<12} {:<8} {:<6} last-update\n", "account", "machine", "version",
                     "os/arch", "last-seen", "mode", "stale");
  out.append(112, '-');
  out += '\n';
  // 128 bytes a row is an estimate that saves repeated growth on a large fleet; longer rows still
  // fit, at the cost of a reallocation.
  out.reserve(out.size() + fleet.machines.size() * 128);
  for (const auto& m : fleet.machines) {
    append_padded(out, account_cell(m.account_id), 12);
    out += ' ';
    append_padded(out, machine_cell(m), 20);
    out += ' ';
    append_padded(out, optional_cell(m.version), 10);
    out += ' ';
    append_padded(out, os_arch_cell(m), 15);
    out += ' ';
    append_padded(out, m.last_seen ? format_relative_age(now, *m.last_seen) : "never", 12);
    out += ' ';
    append_padded(out, optional_cell(m.auto_update_mode), 8);
    out += ' ';
    append_padded(out, m.stale ? "yes" : "no", 6);
    if (m.stale) out += " STALE";
    // The status decides whether the update part appears at all; versions or a time without a
    // status are not shown. A full row ends like " | success 1.2.0->1.3.0 (3h ago)".
    if (m.last_update_status) {
      std::string part = fleet_shown(*m.last_update_status) + version_change(m.last_update_from, m.last_update_to);
      if (m.last_update_at) part += fmt::format(" ({})", format_relative_age(now, *m.last_update_at));
      // An empty status with no versions and no time leaves `part` empty, and then the bar is left
      // out as well.
      if (!part.empty()) out += " | " + part;
    }
    out += '\n';
  }
  return out;
}

std::string render_event_timeline(const EventsResponse& events, std::int64_t now, bool styled) {
  std::string out =
      support::paint(fmt::format("Event timeline for {}", fleet_shown(events.machine_id)), support::Paint::Bold, styled);
  out += '\n';
  if (events.events.empty()) {
    out += "  (no events recorded)\n";
    return out;
  }
  // Events are printed in the order of the reply; nothing is sorted here.
  for (const auto& e : events.events) {
    append_padded(out, format_relative_age(now, e.ts), 12);
    out += ' ';
    out += fleet_shown(e.kind);
    out += version_change(e.from_version, e.to_version);
    // An empty error text is treated like a missing one, so no bare "[err: ]" appears.
    if (e.error && !e.error->empty()) out += fmt::format(" [err: {}]", fleet_shown(*e.error));
    out += '\n';
  }
  return out;
}

// ---- the command ----------------------------------------------------------------------

namespace {

tl::unexpected<errors::CommandError> fleet_plain(std::string message) {
  return tl::unexpected(errors::CommandError(Error(std::move(message))));
}

// The reply's body when its status is 2xx; the command's error otherwise.
Result<std::string, errors::CommandError> checked_body(http::HttpRes<http::Response> reply) {
  if (!reply) return fleet_plain("request failed: " + reply.error().message());
  // Both refusals point at the key, and they have to be tested before the range check, which would
  // report them as an ordinary server error.
  if (reply->status == 401 || reply->status == 403)
    return fleet_plain("admin access required -- check your key (TAMROW_ADMIN_KEY)");
  if (reply->status < 200 || reply->status > 299)
    return fleet_plain(fmt::format("server returned {} -- {}", http::status_text(reply->status),
                             credentials::quoted_body(reply->text())));
  // The reply was taken by value, so a body that may reach kMaxFleetReplyBytes is moved out and
  // not copied.
  return std::move(reply->body);
}

http::Request admin_request(const credentials::AccountClient& client, const std::string& path,
                            const std::string& credential) {
  http::Request req = client.bearer_request(http::Method::Get, path, credential);
  // Set for every request of this command, the event timeline included.
  req.max_body_bytes = kMaxFleetReplyBytes;
  return req;
}

std::int64_t unix_now() {
  const time::UtcTime t = time::utc_now();
  // A clock set before 1970 gives 0, so `now` is never negative in the reports.
  return t.secs < 0 ? 0 : t.secs;
}

}  // namespace

errors::CmdStatus run_fleet_command(const FleetArgs& args) {
  credentials::AccountClient client = credentials::build_account_client();
  std::string credential;
  // The environment variable wins over the stored sign-in. Set but empty it counts as not set, and
  // the normal credential is tried.
  if (auto admin = credentials::process_env_get("TAMROW_ADMIN_KEY"); admin && !admin->empty()) {
    credential = *admin;
  } else if (auto resolved = credentials::resolve_api_credential()) {
    credential = resolved->second;
  } else {
    return fleet_plain("no admin credential: run `tamrow login` with an operator account, or set TAMROW_ADMIN_KEY");
  }
  // Read before the request is sent, so a machine that reports in the meantime has a last_seen
  // later than `now`, which format_relative_age shows as "just now".
  const std::int64_t now = unix_now();
  const bool styled = support::styling_enabled();

  std::string report;
  if (args.machine_id) {
    // An account id made of blanks counts as missing, and the command stops before a request is
    // made.
    const std::string account(text::trim(args.account_id.value_or("")));
    if (account.empty())
      return fleet_plain(
          "--account-id is required with a machine_id (machine ids are only unique within an account; read it from "
          "the fleet summary)");
    // The id becomes a path segment and the account a query value, each encoded for its place, so
    // that a "/" or "&" inside them cannot change the shape of the URL. Without --limit, 100
    // events are asked for.
    const std::string path = fmt::format("/api/admin/machines/{}/events?account_id={}&limit={}",
                                         credentials::account_path_segment(*args.machine_id),
                                         http::percent_encode(account), args.limit.value_or(100));
    auto body = checked_body(client.send(admin_request(client, path, credential)));
    if (!body) return tl::unexpected(std::move(body.error()));
    auto events = read_events_response(*body);
    if (!events) return fleet_plain("failed to parse response: error decoding response body");
    report = render_event_timeline(*events, now, styled);
  } else {
    // The default of 86400 seconds is one day.
    const std::string path = fmt::format("/api/admin/fleet?stale_secs={}", args.stale_secs.value_or(86400));
    auto body = checked_body(client.send(admin_request(client, path, credential)));
    if (!body) return tl::unexpected(std::move(body.error()));
    auto fleet = read_fleet_response(*body);
    if (!fleet) return fleet_plain("failed to parse response: error decoding response body");
    report = render_fleet_summary(*fleet, now, styled);
  }
  if (auto st = output::write_stdout_line(report); !st) return tl::unexpected(errors::CommandError(st.error()));
  return {};
}

}  // namespace tamrow::cli::commands
