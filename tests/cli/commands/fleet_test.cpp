/*
 * Covers the path from a fleet server's reply to the text on the terminal. `read_fleet_response`
 * and `read_events_response` turn JSON into structs or an error text, and the two render functions
 * lay those structs out with ages worked out by `format_relative_age`. The current time is passed
 * in as a number, which keeps the ages in the expected tables fixed. Reports are compared byte for
 * byte, so column widths, cuts and escapes are part of what is tested.
 */
#include "cli/commands/fleet.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include <limits>

namespace tamrow::cli::commands {
namespace {

TEST(FleetReaders, SummaryReplies) {
  // Stops inside the open `machines` array and lacks the opening brace. Each case using it adds
  // the brace, a row, the closing bracket and `by_update_status`.
  const std::string base = R"("total":3,"by_version":{},"stale":0,"machines":[)";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Optional members may be absent, but `stale` and the update counts may not be null. Times must
  // be written as plain integers, so 15.0 is refused although its value is whole.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit total can hold. Repeated names
  // are refused, unknown ones ignored.
  const Case cases[] = {
      {"minimal", R"({"total":0,"by_version":{},"stale":0,"by_update_status":{},"machines":[]})", true},
      {"no by_update_status", R"({"total":0,"by_version":{},"stale":0,"machines":[]})", false},
      {"null by_update_status", R"({"total":0,"by_version":{},"stale":0,"by_update_status":null,"machines":[]})",
       false},
      {"null count", R"({"total":0,"by_version":{},"stale":0,"by_update_status":{"failure":null},"machines":[]})",
       false},
      {"row with only an id", "{" + base + R"({"machine_id":"m"}],"by_update_status":{}})", true},
      {"row without an id", "{" + base + R"({"hostname":"h"}],"by_update_status":{}})", false},
      {"stale null", "{" + base + R"({"machine_id":"m","stale":null}],"by_update_status":{}})", false},
      {"optional text holding a number", "{" + base + R"({"machine_id":"m","os":5}],"by_update_status":{}})", false},
      {"exponent time", "{" + base + R"({"machine_id":"m","last_seen":1.5e9}],"by_update_status":{}})", false},
      {"fraction time", "{" + base + R"({"machine_id":"m","last_seen":15.0}],"by_update_status":{}})", false},
      {"negative total", R"({"total":-1,"by_version":{},"stale":0,"by_update_status":{},"machines":[]})", false},
      {"total past 64 bits", R"({"total":18446744073709551616,"by_version":{},"stale":0,"by_update_status":{},"machines":[]})",
       false},
      {"repeated member", R"({"total":1,"total":2,"by_version":{},"stale":0,"by_update_status":{},"machines":[]})",
       false},
      {"repeated version", R"({"total":1,"by_version":{"a":1,"a":2},"stale":0,"by_update_status":{},"machines":[]})",
       false},
      {"unknown members anywhere",
       "{" + base + R"({"machine_id":"m","colour":"red"}],"by_update_status":{"x":1},"extra":{"deep":[1]}})", true},
      {"html", "<html><body>Bad gateway</body></html>", false},
  };
  for (const auto& c : cases) {
    auto r = read_fleet_response(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error());
  }
}

TEST(FleetReaders, MembersAsTheReportSeesThem) {
  // A null version reads like an absent one, while an empty string is kept as a value.
  auto r = read_fleet_response(
      R"({"machines":[{"machine_id":"m","version":null},{"machine_id":"n","version":""},{"machine_id":"o"}],)"
      R"("by_version":{"0.3.7":4,"0.3.8":"2","0.3.9":-1,"1.0":1.5,"2.0":null,"3.0":[1,{"a":2}]},)"
      R"("by_update_status":{"success":3},"stale":1,"total":3})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->machines[0].version, std::nullopt);
  EXPECT_EQ(r->machines[1].version, std::optional<std::string>(""));
  EXPECT_EQ(r->machines[2].version, std::nullopt);
  EXPECT_FALSE(r->machines[2].stale);
  EXPECT_EQ(r->by_update_status.success, 3u);
  EXPECT_EQ(r->by_update_status.failure, 0u);
  EXPECT_EQ(r->by_update_status.unknown, 0u);
  // Version counts are read leniently, unlike `total`: anything but a non-negative integer becomes
  // 0 and the version keeps its entry. So 1.5 gives 0, not 1, and the string "2" gives 0 as well.
  const std::map<std::string, std::uint64_t> counts = {{"0.3.7", 4}, {"0.3.8", 0}, {"0.3.9", 0},
                                                       {"1.0", 0},   {"2.0", 0},   {"3.0", 0}};
  EXPECT_EQ(r->by_version.counts, counts);
}

TEST(FleetReaders, EventReplies) {
  struct Case {
    const char* body;
    bool ok;
  };
  // An event needs `ts` and `kind`, and the reply needs `machine_id`; an event's `id` may be
  // missing or negative.
  const Case cases[] = {
      {R"({"machine_id":"m","events":[{"ts":5,"kind":"check"}]})", true},
      {R"({"machine_id":"m","events":[{"id":-3,"ts":5,"kind":"check","target_triple":"x","extra":1}]})", true},
      {R"({"machine_id":"m","events":[{"kind":"check"}]})", false},
      {R"({"machine_id":"m","events":[{"ts":5}]})", false},
      {R"({"machine_id":"m","events":[{"ts":5,"kind":"k","error":7}]})", false},
      {R"({"events":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_events_response(c.body).has_value(), c.ok) << c.body;
}

TEST(FleetAge, EveryBoundary) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t diff;
    const char* text;
  };
  // Ages are rounded down to the largest unit that fits: 3599 s is 59m, 86399 s is 23h, and 200000
  // s is 2d (2.3 days). Anything under 2 s, including a time in the future, is "just now".
  const Case cases[] = {{1, "just now"},     {2, "2s ago"},      {59, "59s ago"},  {60, "1m ago"},
                        {3599, "59m ago"},   {3600, "1h ago"},   {86399, "23h ago"}, {86400, "1d ago"},
                        {200000, "2d ago"},  {-3600, "just now"}, {0, "just now"}};
  for (const auto& c : cases) EXPECT_EQ(format_relative_age(now, now - c.diff), c.text) << c.diff;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // The true difference, 2^64 - 1, does not fit a signed 64-bit integer, so the age must stop at
  // the largest value instead of wrapping to a negative one.
  EXPECT_EQ(format_relative_age(hi, lo), fmt::format("{}d ago", hi / 86400));
  EXPECT_EQ(format_relative_age(lo, hi), "just now");
}

TEST(FleetReport, SummaryByteForByte) {
  const std::int64_t now = 1'800'000'000;
  // Doubled braces are literal ones for `fmt`; the four single pairs take the times below in
  // order: first row seen and updated, second row seen, fourth row updated.
  auto fleet = read_fleet_response(fmt::format(
      R"({{"total":6,"stale":1,"by_update_status":{{"success":2,"failure":1}},)"
      R"("by_version":{{"0.3.7":5,"0.10.1":2,"0.2.0":"3"}},"machines":[)"
      R"({{"machine_id":"abcdefghijklmnopq","account_id":"acct-0123456789","os":"linux","arch":"x86_64","version":"0.3.7",)"
      R"("last_seen":{},"stale":true,"auto_update_mode":"auto","last_update_status":"success","last_update_from":"0.3.6",)"
      R"("last_update_to":"0.3.7","last_update_at":{}}},)"
      R"({{"machine_id":"abcdefghijklmnop","account_id":"acct-12345","hostname":"a-very-long-host-name-of-25","os":"linux",)"
      R"("last_seen":{},"last_update_status":"failure","last_update_to":"0.3.7"}},)"
      R"({{"machine_id":"m3","arch":"arm64","last_update_from":"0.3.6","last_update_to":"0.3.7"}},)"
      R"({{"machine_id":"m4","hostname":"evil\u001b[2J\rhost","auto_update_mode":"notify","last_update_status":"",)"
      R"("last_update_at":{}}}]}})",
      now - 120, now - 7200, now - 90000, now + 3600));
  ASSERT_TRUE(fleet.has_value()) << fleet.error();
  // Versions sort as text, which puts 0.10.1 before 0.2.0, and the total is the reply's 6, not the
  // four rows listed. The machine column prefers the hostname, cut at 20 characters; an id longer
  // than 16 becomes 13 characters and three dots. The third row has versions but no status, so its
  // last column stays empty, while the fourth row's empty status still prints the bar and the age.
  // Control characters appear as visible escapes, and padding counts the escaped length.
  const std::string expected =
      "Fleet update telemetry\n"
      "  Total machines : 6\n"
      "  Versions       : 0.10.1 x2, 0.2.0 x0, 0.3.7 x5\n"
      "  Stale          : 1\n"
      "  Failed updates : 1\n"
      "\n"
      "account      machine              version    os/arch         last-seen    mode     stale  last-update\n" +
      std::string(112, '-') + "\n" +
      "acct-01234   abcdefghijklm...     0.3.7      linux/x86_64    2m ago       auto     yes    STALE | success "
      "0.3.6->0.3.7 (2h ago)\n"
      "acct-12345   a-very-long-host-nam ?          linux           1d ago       ?        no     | failure ?->0.3.7\n"
      "?            m3                   ?          arm64           never        ?        no    \n"
      "?            evil\\u{1b}[2J\\rhost  ?          ?               never        notify   no     |  (just now)\n";
  EXPECT_EQ(render_fleet_summary(*fleet, now, false), expected);
  EXPECT_EQ(render_fleet_summary(FleetResponse{}, now, false),
            "Fleet update telemetry\n  Total machines : 0\n  Versions       : (none)\n  Stale          : 0\n"
            "  Failed updates : 0\n\n  (no machines registered)\n");
}

TEST(FleetReport, CutsNeverSplitACharacter) {
  FleetResponse fleet;
  MachineRow m;
  // The id is 20 bytes, over the limit of 16, so it is shortened; the cut at 13 backs up to 12
  // before the dots are added.
  m.machine_id = "abcdefghijkl\u00e9\u00e9\u00e9\u00e9";  // the 13th byte is inside the first é
  m.account_id = "abcdefghi\u00e9xyz";                       // so is the 10th
  fleet.machines.push_back(m);
  const std::string out = render_fleet_summary(fleet, 0, false);
  // The last dash ends the rule under the headings, and 2 more skips it and the newline. This
  // works because the row itself contains no dash.
  const auto row = out.substr(out.rfind('-') + 2);
  EXPECT_TRUE(row.starts_with("abcdefghi    abcdefghijkl...      ")) << row;
}

TEST(FleetReport, TimelineByteForByte) {
  const std::int64_t now = 1'800'000'000;
  auto events = read_events_response(fmt::format(
      R"({{"machine_id":"m1-from-reply","events":[)"
      R"({{"ts":{},"kind":"update","from_version":"0.3.6","to_version":"0.3.7","error":""}},)"
      R"({{"ts":{},"kind":"update","to_version":"0.3.8","error":"disk full"}},)"
      R"({{"ts":{},"kind":"check\u001b]0;x\u0007"}}]}})",
      now - 30, now - 4000, now - 200000));
  ASSERT_TRUE(events.has_value()) << events.error();
  // An empty error prints no bracket, a missing old version shows as `?`, and an event without
  // either version gets no arrow.
  EXPECT_EQ(render_event_timeline(*events, now, false),
            "Event timeline for m1-from-reply\n"
            "30s ago      update 0.3.6->0.3.7\n"
            "1h ago       update ?->0.3.8 [err: disk full]\n"
            "2d ago       check\\u{1b}]0;x\\u{7}\n");
  // The last argument turns on styling: the heading is wrapped in bold and reset codes, the line
  // for an empty list is not.
  EXPECT_EQ(render_event_timeline(EventsResponse{"m", {}}, now, true),
            "\x1b[1mEvent timeline for m\x1b[0m\n  (no events recorded)\n");
}

}  // namespace
}  // namespace tamrow::cli::commands
