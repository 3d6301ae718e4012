// The Zotero poll's ticks against a fake Zotero Web API on 127.0.0.1: the
// pages of a change, Zotero's requests to wait, a body in another charset,
// an item that fails, the library lock held by a command, a refused base,
// and the state file between ticks.
#include "cite/library/entry_store.hpp"
#include "cite/store/library_handle.hpp"
#include "compose/layers/log_capture.hpp"
#include "daemon/background/zotero_sync.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

namespace tamrow::daemon {
namespace {

using compose::fixture::captured_lines_with;
using compose::fixture::reset_log_capture;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

// The "u1" here must match ZOTERO_USER_ID in the fixture, or the requests would miss the path the
// fake server answers.
constexpr const char* kItems = "/users/u1/items";

// A title whose key words differ for each `i` below 676.
std::string title_of(int i) {
  // Writes `i` as three base-26 digits from 'a' to 'z'. For i = 28 they are 0, 1 and 2, giving
  // "abc Survey"; the last item of the 250 used below, i = 249, gives "ajp Survey".
  return fmt::format("{}{}{} Survey", char('a' + i / 676), char('a' + (i / 26) % 26), char('a' + i % 26));
}

// The title is pasted in unescaped, so it must not hold a quote or a backslash; the charset test
// relies on its raw bytes passing through. Author and year are fixed, which leaves the title to
// tell the entry keys apart.
std::string item_json(const std::string& key, int version, const std::string& title) {
  return fmt::format(
      R"({{"key":"{}","version":{},"data":{{"itemType":"journalArticle","title":"{}","date":"2020",)"
      R"("creators":[{{"creatorType":"author","firstName":"Ann","lastName":"Smith"}}]}}}})",
      key, version, title);
}

// Items `first` to `first + n - 1` as one JSON array, "[]" when n is 0. Item i has the key K plus
// four digits and the version i + 1, so 0 is K0000 at version 1.
std::string items_json(int first, int n) {
  std::string out = "[";
  for (int i = first; i < first + n; ++i) {
    if (i > first) out += ",";
    out += item_json(fmt::format("K{:04}", i), i + 1, title_of(i));
  }
  return out + "]";
}

// A library, a fake server, a clock and an environment for one test. A ZoteroSync made by sync()
// keeps pointers into this object, so the fixture must outlive it and stay where it is.
struct Fixture {
  testing::TempDir tmp;
  FakeHttpServer server;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  std::map<std::string, std::string> env{{"ZOTERO_USER_ID", "u1"}, {"ZOTERO_API_KEY", "key-1"}};
  // Built from `tmp`, which therefore has to be declared before it. The directory is not created
  // here; a test that writes into it before the first tick creates it first.
  std::filesystem::path root = tmp.path() / "library";

  // Clears the log lines of earlier tests, since the tests count lines exactly. The base gets a
  // trailing "/" on purpose: requests must still arrive at kItems without a doubled slash.
  Fixture() {
    reset_log_capture();
    env["ZOTERO_BASE_URL"] = server.base_url() + "/";
  }
  ZoteroSync sync() {
    ZoteroSyncSettings s;
    s.library_root = root;
    s.secrets_path = tmp.path() / "secrets.toml";
    // Looks in the live map at each call, so a test can change `env` between two ticks of the same
    // ZoteroSync and have the next tick see it.
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
    s.clock = &clock;
    return ZoteroSync(std::move(s));
  }
  // A listing that fails also comes back empty, so an empty result does not prove that the library
  // exists.
  std::vector<std::string> keys() const {
    auto k = cite::list_entry_keys(root);
    return k ? *k : std::vector<std::string>{};
  }
  std::optional<std::string> state_text() const {
    auto t = fs::read_file(root / kZoteroSyncStateFile);
    return t ? std::optional(*t) : std::nullopt;
  }
};

TEST(ZoteroSyncSettings, PollPeriodFromTheVariable) {
  // A leading "+" is taken, but a leading blank or a trailing unit is not. 18446744073709551616 is
  // 2^64 and does not fit 64 bits; one less does fit and is still turned down.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::chrono::seconds>>> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},    {"0", std::nullopt},     {"-5", std::nullopt},
      {"abc", std::nullopt},        {" 30", std::nullopt}, {"3s", std::nullopt},    {"30", 30s},
      {"+30", 30s},                 {"18446744073709551616", std::nullopt},
      {"18446744073709551615", std::nullopt},  // beyond what a timer can wait
  };
  for (const auto& [text, period] : cases) EXPECT_EQ(zotero_poll_period(text), period) << text.value_or("unset");
}

TEST(ZoteroSyncState, WrittenPrettyAndReadOnlyWhenWhole) {
  testing::TempDir tmp;
  ASSERT_TRUE(write_zotero_sync_state(tmp.path(), 1234));
  // Pins the exact bytes: two blanks of indentation and no newline at the end.
  EXPECT_EQ(*fs::read_file(tmp.path() / kZoteroSyncStateFile), "{\n  \"last_pull_version\": 1234\n}");
  EXPECT_EQ(read_zotero_sync_state(tmp.path()), 1234u);

  // Other keys are ignored, but the version must be an unsigned 64-bit integer, up to and
  // including 2^64 - 1. A repeated key or text after the object spoils the whole file, so no
  // half-trusted version is used.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"last_pull_version": 12, "other": [1]})", 12},
      {R"({"last_pull_version": 18446744073709551615})", 18446744073709551615u},
      {R"({"last_pull_version": "12"})", std::nullopt},
      {R"({"last_pull_version": -1})", std::nullopt},
      {R"({"last_pull_version": 1.5})", std::nullopt},
      {R"({"last_pull_version": 1, "last_pull_version": 2})", std::nullopt},
      {R"({"last_pull_version": 1} x)", std::nullopt},
      {"{}", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& [text, version] : cases) {
    // Fatal, because after a failed write the file would still hold the previous case's text.
    ASSERT_TRUE(fs::write_file_atomic(tmp.path() / kZoteroSyncStateFile, text));
    EXPECT_EQ(read_zotero_sync_state(tmp.path()), version) << text;
  }
  std::filesystem::remove(tmp.path() / kZoteroSyncStateFile);
  EXPECT_EQ(read_zotero_sync_state(tmp.path()), std::nullopt);
}

TEST(ZoteroSyncTick, ReadsEveryPageOfAChangeAndContinuesFromItsVersion) {
  Fixture f;
  auto page = [](int first, int n, const std::string& link) {
    return FakeResponse::json(200, items_json(first, n))
        .with_header("Total-Results", "250")
        .with_header("Last-Modified-Version", "300")
        .with_header("Link", link);
  };
  const std::string u = f.server.base_url() + kItems;
  // Pages of 100, 100 and 50 items make the 250. The walk follows rel="next" and ends at the third
  // page, which names only "first"; following that link would start over.
  f.server.on("GET", kItems,
              {page(0, 100, fmt::format("<{}?start=100>; rel=\"next\", <{}?start=200>; rel=\"last\"", u, u)),
               page(100, 100, fmt::format("<{}?start=200>; rel=\"next\", <{}?start=200>; rel=\"last\"", u, u)),
               page(200, 50, fmt::format("<{}?start=0>; rel=\"first\"", u))});
  auto sync = f.sync();
  const ZoteroTickOutcome first = sync.tick();
  ASSERT_EQ(first.status, ZoteroTick::synced) << first.error;
  EXPECT_EQ(first.report.imported, 250u);
  EXPECT_EQ(first.report.version, 300u);
  EXPECT_EQ(f.keys().size(), 250u);
  // The stored 300 is the Last-Modified-Version header, not the highest item version, which is
  // 250.
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 300\n}");
  const auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // There was no state file, so the query has no "since" and asks for everything.
  EXPECT_EQ(reqs[0].query, "format=json&include=data%2Cbibtex&limit=100");
  // The "next" link carried only start=200, yet the request still has the format, include and
  // limit parameters.
  EXPECT_EQ(reqs[2].query, "format=json&include=data%2Cbibtex&limit=100&start=200");
  EXPECT_EQ(reqs[0].header("Zotero-API-Key"), "key-1");
  const auto logged = captured_lines_with("zotero incremental sync");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("imported=250 existing=0 skipped=0 version=300"), std::string::npos) << logged[0];

  // The next tick asks from the version reached; one item changed again.
  f.server.on("GET", kItems,
              {FakeResponse::json(200, "[" + item_json("K0007", 301, title_of(7)) + "]")
                   .with_header("Last-Modified-Version", "301")});
  const ZoteroTickOutcome second = sync.tick();
  ASSERT_EQ(second.status, ZoteroTick::synced) << second.error;
  // The version comes from the state the first tick saved. K0007 is already filed, so it counts as
  // existing and not as imported, although its version rose to 301.
  EXPECT_EQ(f.server.requests().back().query, "format=json&include=data%2Cbibtex&limit=100&since=300");
  EXPECT_EQ(second.report.existing, 1u);
  EXPECT_EQ(second.report.imported, 0u);
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 301\n}");
}

TEST(ZoteroSyncTick, ARetryAfterIsWaitedOutAndAFailureLeavesTheState) {
  Fixture f;
  ASSERT_TRUE(fs::create_dirs(f.root));
  // A version from an earlier pass, so that the failures below have something they could wrongly
  // overwrite.
  ASSERT_TRUE(write_zotero_sync_state(f.root, 40));
  f.server.on("GET", kItems, {FakeResponse::text(429, "slow down").with_header("Retry-After", "120")});
  auto sync = f.sync();
  const ZoteroTickOutcome limited = sync.tick();
  EXPECT_EQ(limited.status, ZoteroTick::failed);
  EXPECT_EQ(limited.error, "Zotero rate-limited the request (retry after 120s)");
  const auto warned = captured_lines_with("zotero sync tick failed; will retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("retry after 120s"), std::string::npos) << warned[0];

  // One second short of the 120 asked for: the tick returns at once without a request.
  f.clock.advance(119s);
  EXPECT_EQ(sync.tick().status, ZoteroTick::waiting);
  EXPECT_EQ(f.server.request_count(), 1u) << "no request before the time Zotero named";

  // 119 + 1 = 120 seconds, so the limit itself is enough for the next request to go out.
  f.clock.advance(1s);
  f.server.on("GET", kItems, {FakeResponse::text(503, "down")});
  const ZoteroTickOutcome down = sync.tick();
  EXPECT_EQ(down.status, ZoteroTick::failed);
  EXPECT_EQ(down.error, "Zotero response malformed: unexpected status 503 Service Unavailable");
  EXPECT_EQ(f.server.request_count(), 2u);
  // Still asks from 40: neither the 429 nor the 503 moved the version.
  EXPECT_EQ(f.server.requests().back().query, "format=json&include=data%2Cbibtex&limit=100&since=40");
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 40\n}");
  EXPECT_TRUE(f.keys().empty());
}

TEST(ZoteroSyncTick, ABodyInWindows1252IsDecodedBeforeItIsRead) {
  Fixture f;
  // Byte 0xE9 is "é" in windows-1252, but followed by a blank, a "t" or a quote it is not valid
  // UTF-8. Reading the body without decoding it first could not give the right title.
  f.server.on("GET", kItems,
              {FakeResponse::text(200, "[" + item_json("CAFE0001", 5, "Caf\xe9 Soci\xe9t\xe9") + "]",
                                  "application/json; charset=windows-1252")
                   .with_header("Last-Modified-Version", "5")});
  auto sync = f.sync();
  const ZoteroTickOutcome out = sync.tick();
  ASSERT_EQ(out.status, ZoteroTick::synced) << out.error;
  const auto keys = f.keys();
  ASSERT_EQ(keys.size(), 1u);
  auto entry = cite::load_entry(f.root, keys[0]);
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->metadata.title, "Caf\u00e9 Soci\u00e9t\u00e9");
}

TEST(ZoteroSyncTick, AnItemThatFailsKeepsTheVersionUntilItIsFiled) {
  Fixture f;
  // Every key the second item could be filed under is taken by another work.
  const std::string blocked = "smith-2020-blo-sur";
  ASSERT_TRUE(fs::create_dirs(f.root / "entries"));
  // The bare key and the suffixes -a to -z are 27 names in all. The entries carry unrelated titles
  // and no Zotero item key, so the item cannot be matched to one of them as the same work.
  for (const std::string suffix : {"", "-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-i", "-j", "-k", "-l", "-m",
                                   "-n", "-o", "-p", "-q", "-r", "-s", "-t", "-u", "-v", "-w", "-x", "-y", "-z"}) {
    cite::Entry e;
    e.key = blocked + suffix;
    e.metadata.title = "Unrelated " + e.key;
    ASSERT_TRUE(cite::write_entry(f.root, e));
  }
  ASSERT_TRUE(write_zotero_sync_state(f.root, 10));
  // The blocked item stands in the middle, so that the import of the third shows the pass goes on
  // after a failure.
  const std::string body = "[" + item_json("FIRST001", 11, "First Survey") + "," +
                           item_json("BLOCK002", 12, "Blo Survey") + "," + item_json("THIRD003", 13, "Third Survey") +
                           "]";
  f.server.on("GET", kItems, {FakeResponse::json(200, body).with_header("Last-Modified-Version", "13")});
  auto sync = f.sync();
  // Two items are filed, but the version stays at 10 and not 13. Moving it on would make the next
  // request leave out BLOCK002, which would then never be filed.
  const ZoteroTickOutcome held = sync.tick();
  ASSERT_EQ(held.status, ZoteroTick::held_back) << held.error;
  EXPECT_EQ(held.report.imported, 2u);
  EXPECT_EQ(held.report.skipped, 1u);
  EXPECT_EQ(held.report.version, 10u);
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 10\n}");
  const auto named = captured_lines_with("zotero items not filed");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].find("BLOCK002"), std::string::npos) << named[0];
  EXPECT_NE(captured_lines_with("zotero incremental sync")[0].find("imported=2 existing=0 skipped=1 version=10"),
            std::string::npos);

  // Frees the last of the 27 names. The server's reply is not set again, so the same three items
  // come back: two are now existing and BLOCK002 takes the "-z" key.
  std::filesystem::remove(f.root / "entries" / (blocked + "-z.toml"));
  const ZoteroTickOutcome filed = sync.tick();
  ASSERT_EQ(filed.status, ZoteroTick::synced) << filed.error;
  EXPECT_EQ(f.server.requests().back().query, "format=json&include=data%2Cbibtex&limit=100&since=10");
  EXPECT_EQ(filed.report.imported, 1u);
  EXPECT_EQ(filed.report.existing, 2u);
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 13\n}");
  auto entry = cite::load_entry(f.root, blocked + "-z");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->zotero.item_key, "BLOCK002");
}

TEST(ZoteroSyncTick, ALibraryLockedByACommandSkipsTheTick) {
  Fixture f;
  f.server.on("GET", kItems,
              {FakeResponse::json(200, items_json(0, 2)).with_header("Last-Modified-Version", "2")});
  auto sync = f.sync();
  {
    // The handle holds the lock until the inner block ends, so the tick inside meets a locked
    // library and the one after the block does not.
    auto command = cite::LibraryHandle::open(f.root);
    ASSERT_TRUE(command) << command.error().message();
    const ZoteroTickOutcome skipped = sync.tick();
    EXPECT_EQ(skipped.status, ZoteroTick::locked);
    EXPECT_EQ(captured_lines_with("a command holds the library lock").size(), 1u);
    // A held lock is not a failure: it has its own status and log line, and neither entries nor
    // state are written.
    EXPECT_TRUE(captured_lines_with("zotero sync tick failed").empty());
    EXPECT_TRUE(f.keys().empty());
    EXPECT_EQ(f.state_text(), std::nullopt);
  }
  // The clock has not moved, so a locked tick imposes no wait on the next one.
  const ZoteroTickOutcome after = sync.tick();
  ASSERT_EQ(after.status, ZoteroTick::synced) << after.error;
  EXPECT_EQ(after.report.imported, 2u);
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 2\n}");
}

TEST(ZoteroSyncTick, ARefusedBaseIsSaidOnceWhileItStays) {
  Fixture f;
  f.server.on("GET", kItems, {FakeResponse::json(200, "[]").with_header("Last-Modified-Version", "9")});
  f.env["ZOTERO_BASE_URL"] = "http://zotero.example.org";
  auto sync = f.sync();
  EXPECT_EQ(sync.tick().status, ZoteroTick::refused_base);
  EXPECT_EQ(sync.tick().status, ZoteroTick::refused_base);
  auto refused = captured_lines_with("zotero base address refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("refusing to send the Zotero API key over plain http"), std::string::npos) << refused[0];
  EXPECT_TRUE(captured_lines_with("zotero sync tick failed").empty());

  // The same ZoteroSync recovers without being built anew, as the base is looked up again at each
  // tick.
  f.env["ZOTERO_BASE_URL"] = f.server.base_url();
  EXPECT_EQ(sync.tick().status, ZoteroTick::synced);
  EXPECT_EQ(f.state_text(), "{\n  \"last_pull_version\": 9\n}") << "a pass with no change keeps its version";
  // An empty base is refused like a bad one; it does not fall back to a default address.
  f.env["ZOTERO_BASE_URL"] = "";
  EXPECT_EQ(sync.tick().status, ZoteroTick::refused_base);
  EXPECT_EQ(captured_lines_with("zotero base address refused").size(), 2u) << "said again after a change";
  // The one request belongs to the tick with the accepted base; the three refused ticks sent
  // nothing.
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(ZoteroSyncTick, WithoutABaseOrCredentialsEveryTickFailsAndTouchesNothing) {
  Fixture f;
  // The credentials are removed from the fixture's map and from the real environment of the test
  // process, so that a key set on the developer's machine cannot leak in. The secrets file is
  // never written either.
  f.env.clear();
  ::unsetenv("ZOTERO_API_KEY");
  ::unsetenv("ZOTERO_USER_ID");
  auto sync = f.sync();
  const ZoteroTickOutcome out = sync.tick();
  EXPECT_EQ(out.status, ZoteroTick::failed);
  EXPECT_TRUE(out.error.starts_with("Zotero credentials missing.")) << out.error;
  EXPECT_EQ(sync.tick().status, ZoteroTick::failed);
  // Unlike a refused base, this failure is logged on each tick.
  EXPECT_EQ(captured_lines_with("zotero sync tick failed; will retry").size(), 2u);
  // The credentials are missed before the library is opened, so not even its directory appears.
  EXPECT_FALSE(std::filesystem::exists(f.root));
}

}  // namespace
}  // namespace tamrow::daemon
