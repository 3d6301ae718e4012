// Pushing library entries to a fake Zotero Web API: the item object, the
// create and update requests, conflicts, and what is stored back.

#include "cite/zotero/zotero_push.hpp"

#include "cite/library/entry_store.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrow::cite::zotero {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

std::string read_all(const std::filesystem::path& p) {
  // Binary mode avoids newline translation, so comparing two results compares the files byte for
  // byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory, server and clock, so entries and requests never carry over.
// The manual clock stands still, which lets the tests compare stored times exactly with
// clock_.now().
class ZoteroPushTest : public ::testing::Test {
 protected:
  ZoteroPushTest() : clock_(time::UtcTime{1700000000, 0}) {
    // The entries directory is made here, before any test writes to it.
    std::filesystem::create_directories(dir_.path() / "entries");
    auto c = new_zotero_client(server_.base_url(), "u1", "key-123");
    EXPECT_TRUE(c.has_value());
    client_ = std::move(*c);
  }

  // The last two arguments decide what a push does with a synced entry. No item key means it is
  // created, a key with a version means it is updated, and a key without a version counts as a
  // conflict.
  Entry add(std::string key, bool sync, std::string item_key = "", std::optional<std::uint64_t> version = {}) {
    Entry e;
    e.key = std::move(key);
    e.metadata.type = EntryType::article;
    e.metadata.title = "Title of " + e.key;
    e.metadata.authors = {"Lovelace, Ada"};
    e.metadata.year = 1843;
    e.zotero.sync_enabled = sync;
    e.zotero.item_key = std::move(item_key);
    e.zotero.last_pushed_version = version;
    EXPECT_TRUE(write_entry(dir_.path(), e).has_value());
    return e;
  }
  Entry load(const std::string& key) {
    auto e = load_entry(dir_.path(), key);
    EXPECT_TRUE(e.has_value());
    // A failed load has been reported by the line above; the empty entry lets the test run on
    // without reading a value that is not there.
    return e ? *e : Entry{};
  }
  std::string file(const std::string& key) { return read_all(dir_.path() / "entries" / (key + ".toml")); }
  CiteResult<PushStats> push() { return push_zotero_items(dir_.path(), client_, clock_); }

  testing::TempDir dir_;
  FakeHttpServer server_;
  ZoteroClient client_;
  time::ManualClock clock_;
};

TEST_F(ZoteroPushTest, EntriesNotMarkedForSyncAreSkippedWithoutRequests) {
  add("a", false);
  add("b", false);
  auto stats = push();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  // The four numbers are created, updated, conflicts and skipped, in that order.
  EXPECT_EQ(*stats, (PushStats{0, 0, 0, 2}));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ZoteroPushTest, CreatesAnUnlinkedEntryAndStoresKeyAndVersion) {
  add("a", true);
  // The request posts an array, and the slot named "0" answers its first and only element. The new
  // key and version are read from that slot; this reply has no version header.
  server_.on("POST", "/users/u1/items",
             {FakeResponse::json(200, R"({"successful":{"0":{"key":"ABCD1234","version":17,"data":{}}},"failed":{}})")});
  auto stats = push();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(*stats, (PushStats{1, 0, 0, 0}));

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Zotero-API-Key"), "key-123");
  EXPECT_EQ(reqs[0].header("Zotero-API-Version"), "3");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The whole text is compared, so member order counts: names are sorted with capitals first.
  // Unset values are sent as empty strings rather than left out, and the year 1843 goes out as a
  // string.
  EXPECT_EQ(reqs[0].body,
            R"([{"DOI":"","ISBN":"","creators":[{"creatorType":"author","firstName":"Ada","lastName":"Lovelace"}],)"
            R"("date":"1843","itemType":"journalArticle","publicationTitle":"","title":"Title of a","url":""}])");

  // Loading from disk proves that the link was saved. Without it, the next push would see an
  // unlinked entry and create the item a second time.
  auto e = load("a");
  EXPECT_EQ(e.zotero.item_key, "ABCD1234");
  EXPECT_EQ(e.zotero.last_pushed_version, 17u);
  EXPECT_EQ(e.zotero.last_pushed_at, clock_.now());
  EXPECT_EQ(e.updated_at, clock_.now());
}

// The stored version 17 goes out as the precondition, so the server can refuse the update if the
// item has changed since. A 204 has no body, so the new version 18 can come only from the header.
TEST_F(ZoteroPushTest, UpdatesWithThePreconditionAndStoresTheNewVersion) {
  add("a", true, "ITEMA", 17);
  server_.on("PATCH", "/users/u1/items/ITEMA", {FakeResponse::text(204, "").with_header("Last-Modified-Version", "18")});
  auto stats = push();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(*stats, (PushStats{0, 1, 0, 0}));
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("If-Unmodified-Since-Version"), "17");
  EXPECT_EQ(reqs[0].body.front(), '{');  // the object itself, not an array
  EXPECT_EQ(load("a").zotero.last_pushed_version, 18u);
}

// A 412 does not end the push: entry a is counted as a conflict and b is still updated. The file
// of a stays byte for byte the same, so it keeps version 17 and neither its push time nor its
// update time moves.
TEST_F(ZoteroPushTest, ConflictsAreCountedAndLeaveTheEntryUntouched) {
  add("a", true, "ITEMA", 17);
  add("b", true, "ITEMB", 5);
  const std::string before = file("a");
  server_.on("PATCH", "/users/u1/items/ITEMA", {FakeResponse::text(412, "").with_header("Last-Modified-Version", "30")});
  server_.on("PATCH", "/users/u1/items/ITEMB", {FakeResponse::text(204, "").with_header("Last-Modified-Version", "31")});
  auto stats = push();
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(*stats, (PushStats{0, 1, 1, 0}));
  EXPECT_EQ(file("a"), before);
  EXPECT_EQ(load("b").zotero.last_pushed_version, 31u);
}

// Without a known version there is nothing to put into the precondition, and an update sent anyway
// could overwrite changes made on the server. The entry is therefore counted as a conflict before
// any request goes out.
TEST_F(ZoteroPushTest, NeverUpdatesWithoutAPrecondition) {
  add("a", true, "ITEMA", std::nullopt);
  const std::string before = file("a");
  auto stats = push();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*stats, (PushStats{0, 0, 1, 0}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(file("a"), before);
}

// The server has accepted the update, but its new version is unknown. Storing 0 would put a false
// precondition into the next update, so the push ends with an error and the file keeps 17.
TEST_F(ZoteroPushTest, AnUpdateReplyWithoutVersionIsRefusedNotStoredAsZero) {
  add("a", true, "ITEMA", 17);
  const std::string before = file("a");
  server_.on("PATCH", "/users/u1/items/ITEMA", {FakeResponse::text(204, "")});
  auto stats = push();
  ASSERT_FALSE(stats.has_value());
  EXPECT_EQ(stats.error().kind(), CiteErrorKind::ZoteroMalformed);
  EXPECT_EQ(file("a"), before);
}

// Unlike a conflict on update, these replies stop the push with an error. A 412 on create is
// unexpected because creating sends no precondition, and a 404 on update does not turn into a
// create. An empty and an absent `successful` give the same message.
TEST_F(ZoteroPushTest, FailuresEndThePush) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    FakeResponse response;
    const char* message;
  };
  const Case cases[] = {
      {"update of a deleted item", "PATCH", "/users/u1/items/ITEMB", FakeResponse::text(404, "gone"),
       "Zotero response malformed: unexpected status 404 Not Found"},
      {"empty successful", "POST", "/users/u1/items", FakeResponse::json(200, R"({"successful":{}})"),
       "Zotero response malformed: create response had no `successful.0` slot"},
      {"absent successful", "POST", "/users/u1/items", FakeResponse::json(200, R"({"failed":{}})"),
       "Zotero response malformed: create response had no `successful.0` slot"},
      {"rate limited", "POST", "/users/u1/items", FakeResponse::json(429, "").with_header("Retry-After", "9"),
       "Zotero rate-limited the request (retry after 9s)"},
      {"conflict on create", "POST", "/users/u1/items", FakeResponse::json(412, ""),
       "Zotero response malformed: unexpected status 412 Precondition Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases do not use the fixture's directory, since an entry left there by one case would be
    // pushed again in the next.
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "entries");
    FakeHttpServer server;
    server.on(c.method, c.path, {c.response});
    auto client = new_zotero_client(server.base_url(), "u1", "k");
    ASSERT_TRUE(client.has_value());
    Entry fresh;
    fresh.key = "a";
    fresh.zotero.sync_enabled = true;
    Entry linked = fresh;
    linked.key = "b";
    linked.zotero.item_key = "ITEMB";
    linked.zotero.last_pushed_version = 3;
    // The method of the case picks the entry: PATCH needs one with a key and a version, POST one
    // without. Only that entry is written, so only one request is made.
    ASSERT_TRUE(write_entry(dir.path(), std::string(c.method) == "PATCH" ? linked : fresh).has_value());
    auto stats = push_zotero_items(dir.path(), *client, clock_);
    ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().message(), c.message);
  }
}

TEST(ZoteroItemJson, MembersAndCreators) {
  Metadata m;
  m.type = EntryType::drug_label;
  m.title = "T";
  // A name is split at its first comma and both parts are trimmed, so "King, Ada, Countess" gives
  // the last name King and the first name "Ada, Countess". A name without a comma becomes the last
  // name just as it stands, blanks included.
  m.authors = {"Doe,  Jane Q ", " Plato ", "King, Ada, Countess"};
  m.doi = "10.1/x";
  m.journal = "J";
  EXPECT_EQ(build_zotero_item_json(m),
            R"({"DOI":"10.1/x","ISBN":"","creators":[)"
            R"({"creatorType":"author","firstName":"Jane Q","lastName":"Doe"},)"
            R"({"creatorType":"author","firstName":"","lastName":" Plato "},)"
            R"({"creatorType":"author","firstName":"Ada, Countess","lastName":"King"}],)"
            R"("date":"","itemType":"report","publicationTitle":"J","title":"T","url":""})");
  // Empty metadata still yields every member, with an empty array for the creators.
  EXPECT_EQ(build_zotero_item_json(Metadata{}),
            R"({"DOI":"","ISBN":"","creators":[],"date":"","itemType":"document","publicationTitle":"","title":"","url":""})");
}

TEST(ZoteroItemJson, EveryEntryTypeHasAnItemType) {
  // Several entry types share one item type, so the mapping cannot be undone: a drug_label goes
  // out as report, and zotero_entry_type reads report back as techreport.
  const std::pair<EntryType, const char*> table[] = {
      {EntryType::misc, "document"},          {EntryType::article, "journalArticle"},
      {EntryType::book, "book"},              {EntryType::inproceedings, "conferencePaper"},
      {EntryType::preprint, "preprint"},      {EntryType::online, "webpage"},
      {EntryType::thesis, "thesis"},          {EntryType::techreport, "report"},
      {EntryType::clinical_trial, "report"},  {EntryType::drug_label, "report"},
      {EntryType::regulatory_submission, "report"}, {EntryType::course_material, "document"},
      {EntryType::lecture, "presentation"},
  };
  for (const auto& [type, name] : table) EXPECT_EQ(zotero_item_type(type), name) << name_of(type);
}

}  // namespace
}  // namespace tamrow::cite::zotero
