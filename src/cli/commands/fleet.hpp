#pragma once
// `tamrow fleet`: the operator's view of the machines that report to the
// account service, as a summary of the fleet or one machine's update
// timeline. It only reads, and writes the same text in every output format.
//
// Everything the report shows was chosen by the service, and through it by
// every reporting machine (host names, modes, versions, error texts), so
// control characters are shown escaped, and the column cuts never split a
// character.

#include "base/result.hpp"
#include "cli/errors/fatal.hpp"
#include "cli/grammar/cli.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::cli::commands {

// The most of a fleet reply that is read: room for a fleet of a million
// machines, where other account replies stop at 1 MiB.
inline constexpr std::size_t kMaxFleetReplyBytes = std::size_t{256} << 20;

struct UpdateStatusCounts {
  std::uint64_t success = 0;
  std::uint64_t failure = 0;
  std::uint64_t unknown = 0;
};

struct MachineRow {
  std::string machine_id;
  std::optional<std::string> account_id;
  std::optional<std::string> hostname;
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> version;
  std::optional<std::int64_t> last_seen;
  bool stale = false;
  std::optional<std::string> auto_update_mode;
  std::optional<std::string> last_update_status;
  std::optional<std::string> last_update_to;
  std::optional<std::int64_t> last_update_at;
  std::optional<std::string> last_update_from;
};

// Machines per version, in byte order of the version text. A value that is
// not a non-negative integer counts 0; a version named twice fails the read.
struct VersionCounts {
  std::map<std::string, std::uint64_t> counts;
};

struct FleetResponse {
  std::uint64_t total = 0;
  VersionCounts by_version;
  std::uint64_t stale = 0;
  UpdateStatusCounts by_update_status;
  std::vector<MachineRow> machines;
};

struct EventRow {
  std::optional<std::int64_t> id;
  std::int64_t ts = 0;
  std::string kind;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<std::string> target_triple;
  std::optional<std::string> error;
};

struct EventsResponse {
  std::string machine_id;
  std::vector<EventRow> events;
};

// The replies read whole: integers only, null the same as absent for
// optional members, a repeated member or a wrong type fails the whole reply,
// unknown members are ignored. The failure is the reader's own detail, which
// the command does not show.
Result<FleetResponse, std::string> read_fleet_response(std::string_view body);
Result<EventsResponse, std::string> read_events_response(std::string_view body);

// "just now" (below 2 s, the future included), "59s ago", "59m ago",
// "23h ago", "2d ago".
std::string format_relative_age(std::int64_t now, std::int64_t then);

// The two reports, for `now` in Unix seconds; `styled` makes the title bold.
std::string render_fleet_summary(const FleetResponse& fleet, std::int64_t now, bool styled);
std::string render_event_timeline(const EventsResponse& events, std::int64_t now, bool styled);

errors::CmdStatus run_fleet_command(const FleetArgs& args);

}  // namespace tamrow::cli::commands
