// POST /library/sync through the router, in process, over temporary
// libraries and the engine's own index: how the request is read, which
// roots are refused, the plain reply and the stream's lines.
#include "base/hash.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/route_call.hpp"
#include "rag/fake_models.hpp"
#include "rag/index.hpp"
#include "rag/registry.hpp"
#include "rag/sync.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using route_test::Answer;
using tamrow::testing::TempDir;

// Gives each test a fresh engine and router over one temporary directory, with a fake embedder in
// place of a real model. A test writes entry files, posts a sync through the router, and checks
// the reply, plain or streamed. The router is built on the same engine the tests hold, so they can
// count vectors or add units directly between requests. Syncs within one test build on each other:
// the counts expected from a later one depend on what the earlier ones left in the index.
class LibrarySyncRouteTest : public ::testing::Test {
 protected:
  // The embedder is put in and marked resolved before the router is built, and the tests keep
  // their own pointer to it, so units they sync directly are embedded by the same model as those
  // synced by request. Nothing is created at the library path here; a test that wants a default
  // library writes its entries.
  void SetUp() override {
    ::setenv("TAMROW_LIBRARY", (root_.path() / "default-lib").c_str(), 1);
    auto engine = new_engine(root_.path() / "data", root_.path() / "no-pdf-worker", std::nullopt);
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = *engine;
    engine_->embedder = embedder_;
    engine_->embedder_resolved = true;
    router_ = build_router(engine_);
  }
  // The environment belongs to the whole process, so a variable left set would reach the tests
  // that run after this one.
  void TearDown() override { ::unsetenv("TAMROW_LIBRARY"); }

  // Writes keys from up to but not including to, replacing an entry that already exists. Four
  // padded digits make the order of names the order of numbers, which the scan lines are checked
  // against.
  void add_entries(const std::string& lib, int from, int to) {
    for (int i = from; i < to; ++i) {
      const auto key = fmt::format("key{:04}", i);
      root_.write(lib + "/entries/" + key + ".toml",
                  tamrow::testing::fixture_entry_toml({key, "Heat kernel bounds " + key}));
    }
  }

  Answer sync(const std::string& body) { return route_test::post_json(*router_, "/library/sync", body); }
  // The path is dumped as JSON so that it arrives quoted and escaped. more is pasted in as it
  // stands before the closing brace, so it must begin with a comma.
  Answer sync_at(const sfs::path& lib, bool progress, const std::string& more = "") {
    return sync(fmt::format(R"({{"root":{},"progress":{}{}}})", nlohmann::json(lib.string()).dump(),
                            progress ? "true" : "false", more));
  }

  std::size_t vectors() {
    std::shared_lock lock(engine_->rag->backend_lock);
    return engine_->rag->dense->len();
  }

  // The stream's lines, each checked to be one chunk ending in a line feed.
  std::vector<nlohmann::ordered_json> lines(const Answer& a) {
    // These checks do not stop the function: the fatal ASSERT forms need a void return type.
    EXPECT_TRUE(a.streamed);
    EXPECT_EQ(a.content_type, "application/x-ndjson");
    // Ordered objects keep the keys as they were sent, so a test can compare dump() with the exact
    // text of a line.
    std::vector<nlohmann::ordered_json> out;
    for (const auto& chunk : a.chunks) {
      EXPECT_TRUE(chunk.ends_with("\n") && chunk.find('\n') == chunk.size() - 1) << chunk;
      out.push_back(nlohmann::ordered_json::parse(chunk));
    }
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the engine and router that use
  // it.
  TempDir root_;
  std::shared_ptr<ml::Embedder> embedder_ = std::make_shared<tamrow::testing::BagEmbedder>("bag-model", 384);
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const RouteTable> router_;
};

TEST_F(LibrarySyncRouteTest, ABodyThatDoesNotReadSyncsTheConfiguredLibraryWithOnePlainReply) {
  add_entries("default-lib", 0, 2);
  struct Case {
    const char* what;
    std::string body;
    HttpHeaders headers;
  };
  // One unusable field discards the whole body, the good fields too: progress stays off where it
  // was given as true, and the root in a list is not tried, which would have been a 400.
  const std::vector<Case> cases = {
      {"no body", "", {}},
      {"progress without a JSON content type", R"({"progress":true})", {}},
      {"progress as a string", R"({"progress":"yes","deep":false})", route_test::kJsonType},
      {"force twice", R"({"force":true,"force":true,"progress":true})", route_test::kJsonType},
      {"a root that is no string", R"({"root":["/etc"],"progress":true})", route_test::kJsonType},
  };
  // The cases share one index, so the first adds both entries and each later one finds them
  // unchanged.
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = route_test::call(*router_, "POST", "/library/sync", c.body, c.headers);
    EXPECT_FALSE(a.streamed);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, first ? R"({"added":2,"entries":2,"removed":0,"unchanged":0,"units":2})"
                            : R"({"added":0,"entries":2,"removed":0,"unchanged":2,"units":2})");
    first = false;
  }
  EXPECT_TRUE(sfs::is_directory(root_.path() / "default-lib" / "pdfs")) << "the configured library gets its layout";
}

// A client's root is taken only where a library already is: the daemon
// creates nothing at a place a client names (/etc included).
TEST_F(LibrarySyncRouteTest, AClientRootMustBeALibraryThatIsThere) {
  root_.write("plain-dir/notes.txt", "not a library");
  struct Case {
    std::string root;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"relative/lib", "is not an absolute path"},
      {(root_.path() / "gone").string(), "it has no entries directory"},
      {(root_.path() / "plain-dir").string(), "it has no entries directory"},
      {"/etc", "it has no entries directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto plain = sync_at(c.root, false);
    EXPECT_EQ(plain.status, 400u) << plain.body;
    const auto expected_start = fmt::format(R"({{"error":"bad request: the library root {})", c.root);
    EXPECT_TRUE(plain.body.starts_with(expected_start)) << plain.body;
    EXPECT_NE(plain.body.find(c.reason), std::string::npos) << plain.body;
    // With progress on, the same refusal arrives as the only line of a stream.
    auto streamed = sync_at(c.root, true);
    auto got = lines(streamed);
    ASSERT_EQ(got.size(), 1u) << streamed.body;
    EXPECT_TRUE(got[0]["error"].get<std::string>().starts_with("bad request: the library root ")) << streamed.body;
  }
  EXPECT_FALSE(sfs::exists(root_.path() / "gone"));
  for (const char* sub : {"entries", "pdfs", "supplements", "embeddings"}) {
    EXPECT_FALSE(sfs::exists(root_.path() / "plain-dir" / sub)) << sub;
    EXPECT_FALSE(sfs::exists(sfs::path("/etc") / sub)) << sub;
  }
}

TEST_F(LibrarySyncRouteTest, TheStreamCountsEveryEntryAndEndsWithTheResult) {
  add_entries("lib", 0, 3);
  root_.write("lib/entries/key0001.toml", "title = [unclosed");
  auto got = lines(sync_at(root_.path() / "lib", true, R"(,"deep":false)"));
  // Three scan lines, then persist, done and the result make six; embed lines may add to that.
  ASSERT_GE(got.size(), 6u);
  // The broken key0001 is scanned and counted like the others; it is missing only from the units,
  // 2 against 3 entries.
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].dump(), fmt::format(R"({{"phase":"scan","done":{},"total":3,"key":"key{:04}"}})", i + 1, i));
  }
  const auto n = got.size();
  EXPECT_EQ(got[n - 3].dump(), R"({"phase":"persist"})");
  EXPECT_EQ(got[n - 2].dump(), R"({"phase":"done","added":2,"removed":0,"unchanged":0})");
  EXPECT_EQ(got[n - 1].dump(), R"({"entries":3,"units":2,"added":2,"removed":0,"unchanged":0})");
  // What lies between the scans and the last three lines must be embed. With n = 7 only index 3 is
  // checked, with n = 6 none.
  for (std::size_t i = 3; i + 3 < n; ++i) EXPECT_EQ(got[i]["phase"], "embed") << got[i].dump();
  // Nothing was added to the client's library.
  for (const char* sub : {"pdfs", "supplements", "embeddings"}) EXPECT_FALSE(sfs::exists(root_.path() / "lib" / sub));

  // An empty library: the result alone, every count 0.
  sfs::create_directories(root_.path() / "empty" / "entries");
  auto empty = sync_at(root_.path() / "empty", true);
  EXPECT_EQ(empty.body, "{\"entries\":0,\"units\":0,\"added\":0,\"removed\":0,\"unchanged\":0}\n");
  EXPECT_EQ(sync_at(root_.path() / "empty", false).body,
            R"({"added":0,"entries":0,"removed":0,"unchanged":0,"units":0})");
}

TEST_F(LibrarySyncRouteTest, AnUnreadableLibraryAndAShallowSyncLeaveTheIndexItsUnits) {
  add_entries("lib", 0, 2);
  const auto lib = root_.path() / "lib";
  ASSERT_EQ(sync_at(lib, false).status, 200u);
  // A body passage of one entry, as a deep sync of its transcript writes it.
  const std::string text = "The heat kernel decays in time.";
  rag::UnitDraft chunk{rag::Corpus::Library, std::nullopt, "pdf_chunk", "key0000", 0, text, hash::blake3_hex(text)};
  rag::SyncOptions only_chunks;
  // Limits the reconcile to passages. The list passed holds no entry units, yet the two already
  // indexed stay, which gives 2 + 1 = 3 vectors.
  only_chunks.kinds = std::vector<std::string>{"pdf_chunk"};
  ASSERT_TRUE(rag::sync_corpus(*engine_->rag, {chunk}, rag::Corpus::Library, *embedder_, only_chunks));
  ASSERT_EQ(vectors(), 3u);

  // Every entry unreadable: counted, none built, the index untouched.
  root_.write("lib/entries/key0000.toml", "title = [unclosed");
  root_.write("lib/entries/key0001.toml", "= nothing");
  auto a = sync_at(lib, false);
  EXPECT_EQ(a.body, R"({"added":0,"entries":2,"removed":0,"unchanged":0,"units":0})");
  EXPECT_EQ(vectors(), 3u);

  // A shallow sync reconciles entry units only: the passage stays.
  add_entries("lib", 0, 1);
  a = sync_at(lib, false, R"(,"deep":false)");
  EXPECT_EQ(a.status, 200u) << a.body;
  rag::UnitFilter f;
  f.corpus = rag::Corpus::Library;
  f.kind = "pdf_chunk";
  auto ids = rag::select_unit_ids(*engine_->rag->registry, f);
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(ids->size(), 1u);
}

TEST_F(LibrarySyncRouteTest, ARefusedReconcileIs500PlainAndAnErrorLineStreamed) {
  add_entries("lib", 0, 2000);
  const auto lib = root_.path() / "lib";
  ASSERT_EQ(sync_at(lib, false, R"(,"deep":false)").status, 200u);
  // Removes keys 999 to 1999, which is 1001 of 2000, just over half, and leaves 999.
  for (int i = 999; i < 2000; ++i) sfs::remove(lib / "entries" / fmt::format("key{:04}.toml", i));

  auto plain = sync_at(lib, false, R"(,"deep":false)");
  EXPECT_EQ(plain.status, 500u);
  EXPECT_TRUE(plain.body.starts_with(
      R"({"error":"retrieval: invariant: refusing to reconcile Library: the plan drops 1001 of 2000 units, leaving 999.)"))
      << plain.body;
  auto streamed = lines(sync_at(lib, true, R"(,"deep":false)"));
  // 999 scan lines and the error: index 998 is the last scan, index 999 the refusal.
  ASSERT_EQ(streamed.size(), 1000u);
  EXPECT_EQ(streamed[998]["done"], 999);
  EXPECT_TRUE(streamed.back()["error"].get<std::string>().starts_with("retrieval: invariant: refusing to reconcile"));
  // Only the error line has no phase, so this shows that the refusal comes before any embedding or
  // saving.
  for (const auto& line : streamed) EXPECT_TRUE(!line.contains("phase") || line["phase"] == "scan") << line.dump();
  EXPECT_EQ(vectors(), 2000u);
}

TEST_F(LibrarySyncRouteTest, AFailedSaveStillReportsTheCountsAndItsDoneLine) {
  add_entries("lib", 0, 2);
  const auto lib = root_.path() / "lib";
  // The index's vector file cannot be replaced while a directory holds its name.
  const auto dense = root_.path() / "data" / "rag" / rag::kDenseFile;
  sfs::remove(dense);
  // Writing a file beneath the vector file's name turns that name into a directory that is not
  // empty. The path is made relative because write starts from the temporary root.
  root_.write(sfs::relative(dense / "blocker", root_.path()).string(), "");
  auto got = lines(sync_at(lib, true, R"(,"deep":false)"));
  ASSERT_GE(got.size(), 5u);
  const auto n = got.size();
  EXPECT_EQ(got[n - 3].dump(), R"({"phase":"persist"})");
  EXPECT_EQ(got[n - 2].dump(), R"({"phase":"done","added":2,"removed":0,"unchanged":0})");
  EXPECT_EQ(got[n - 1].dump(), R"({"entries":2,"units":2,"added":2,"removed":0,"unchanged":0})");
  // The directory is still there, so the counts above were reported although the vectors did not
  // reach the disk.
  EXPECT_TRUE(sfs::is_directory(dense)) << "the save failed";
}

}  // namespace
}  // namespace tamrow::daemon
