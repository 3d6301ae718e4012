/*
 * Tells the JSON layer how sync progress messages, loop requests and the warm answer map to their
 * structs, and reads one request line. Each description is a function-local static, built on the
 * first call and then handed out by reference, so callers share one object. The description of
 * SyncProgress is put together from the member records above it. A request written as an object
 * goes through its record, while one written as an array is taken apart by hand.
 */
#include "cli/support/records.hpp"

#include "base/json_value.hpp"

#include <fmt/format.h>

namespace tamrow::cli::records {

namespace {

const json::Record<SyncScan>& scan_record() {
  static const auto r = json::Record<SyncScan>("Scan")
                            .field("done", &SyncScan::done, json::MayBeAbsent)
                            .field("total", &SyncScan::total, json::MayBeAbsent)
                            .field("key", &SyncScan::key, json::MayBeAbsent);
  return r;
}
const json::Record<SyncEmbed>& embed_record() {
  static const auto r = json::Record<SyncEmbed>("Embed")
                            .field("done", &SyncEmbed::done, json::MayBeAbsent)
                            .field("total", &SyncEmbed::total, json::MayBeAbsent);
  return r;
}
const json::Record<SyncDone>& done_record() {
  static const auto r = json::Record<SyncDone>("Done")
                            .field("added", &SyncDone::added, json::MayBeAbsent)
                            .field("removed", &SyncDone::removed, json::MayBeAbsent)
                            .field("unchanged", &SyncDone::unchanged, json::MayBeAbsent);
  return r;
}

}  // namespace

const json::Tagged<SyncProgress>& json_tagged(json::Tag<SyncProgress>) {
  // The member records are finished before this table is, so they are also destroyed after it, and
  // references to them hold for its whole life. SyncPersist has no members and therefore needs a
  // name here instead of a record.
  static const auto t = json::Tagged<SyncProgress>("SyncProgress", "phase")
                            .variant<SyncScan>("scan", scan_record())
                            .variant<SyncEmbed>("embed", embed_record())
                            .unit<SyncPersist>("persist", "Persist")
                            .variant<SyncDone>("done", done_record());
  return t;
}

const json::Record<ReplRequest>& json_record(json::Tag<ReplRequest>) {
  static const auto r = json::Record<ReplRequest>("ReplRequest")
                            .field("cmd", &ReplRequest::cmd)
                            .field("args", &ReplRequest::args, json::MayBeAbsent)
                            .field("id", &ReplRequest::id);
  return r;
}

// The first character that is not a JSON blank picks the form: "[" leads to the positional reader
// below, and anything else, a blank line included, is left to the object reader.
json::JResult<ReplRequest> parse_repl_request(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '[') return json::from_text<ReplRequest>(line);

  // The positional form may stop after `cmd` or `args`; the remaining
  // members then take their defaults, as the object form's absent keys do.
  auto parsed = json::parse(line);
  if (!parsed) return json::jfail(parsed.error());
  const auto& items = *parsed;
  constexpr std::size_t kFields = 3;
  // One to three elements are accepted: [] fails with length 0 and an array of four with length 4,
  // before any element is converted.
  if (items.empty()) return json::jfail(json::invalid_length(0, "struct ReplRequest with 3 elements"));
  if (items.size() > kFields) return json::jfail(json::invalid_length(items.size(), "fewer elements in array"));
  ReplRequest out;
  // Elements are converted in order and the first failure is returned, so a line with both a bad
  // cmd and bad args reports only cmd.
  auto cmd = json::from_value<std::string>(items[0]);
  if (!cmd) return json::jfail(cmd.error());
  out.cmd = std::move(*cmd);
  // For ["open"] this block and the next are skipped, leaving args empty and id unset.
  if (items.size() > 1) {
    auto args = json::from_value<std::vector<std::string>>(items[1]);
    if (!args) return json::jfail(args.error());
    out.args = std::move(*args);
  }
  if (items.size() > 2) {
    auto id = json::from_value<std::optional<std::string>>(items[2]);
    if (!id) return json::jfail(id.error());
    out.id = std::move(*id);
  }
  return out;
}

const json::Record<WarmResponse>& json_record(json::Tag<WarmResponse>) {
  static const auto r = json::Record<WarmResponse>("WarmResponse").field("warmed_ms", &WarmResponse::warmed_ms);
  return r;
}

}  // namespace tamrow::cli::records
