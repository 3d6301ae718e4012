/*
 * Tests how entries without a pinned arXiv version get one. list_cached_eprint_versions finds the
 * highest version directory in the e-print cache, and resolve_arxiv_versions uses that first and
 * asks arXiv only when the cache has nothing. Entries are handled in key order and the server
 * hands out its queued answers in request order, so the one-letter keys decide which entry gets
 * which answer. The pass writes to a real temporary library, and the tests reload entries to see
 * what was saved.
 */
#include "cite/ingest/arxiv_pin.hpp"

#include "ingest_fixture.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamrow::cite::ingest {
namespace {

using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using testing::stored_entry;
using testing::TestLibrary;
namespace fsys = std::filesystem;

std::string feed_with(std::string_view id_with_version) {
  return fmt::format(
      R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"><entry><id>http://arxiv.org/abs/{}</id>)"
      "<title>T</title><author><name>A B</name></author></entry></feed>",
      id_with_version);
}
// A well-formed feed with no entry, the answer for an id that arXiv does not describe.
const std::string kEmptyFeed = R"(<?xml version="1.0"?><feed xmlns="http://www.w3.org/2005/Atom"></feed>)";

// Leaving out `version` gives an unpinned entry, even if the id text ends in a version suffix.
Entry arxiv_entry(std::string key, std::string id, std::optional<std::uint32_t> version = {}) {
  Entry e = stored_entry(key, "Title of " + key);
  e.metadata.arxiv_id = std::move(id);
  e.metadata.arxiv_version = version;
  return e;
}

// Only real directories named v and a positive number count. For 2101.00001 the candidates v10x,
// v0, the file v7 and the symlink v9 are all passed over, which leaves 3.
TEST(CachedEprintVersions, HighestVersionDirectory) {
  tamrow::testing::TempDir tmp;
  const fsys::path cache = tmp.path();
  // The old-style id contains a slash, so its versions lie one directory deeper.
  for (const char* d : {"2101.00001/v1", "2101.00001/v3", "2101.00001/v10x", "2101.00001/v0", "hep-th/9901001/v2"})
    fsys::create_directories(cache / d);
  tmp.write("2101.00001/v7", "a file, not a version");
  fsys::create_directories(cache / "elsewhere/v9");
  // The link's target exists, so following it would give 9 instead of 3.
  fsys::create_directory_symlink(cache / "elsewhere/v9", cache / "2101.00001/v9");

  EXPECT_EQ(list_cached_eprint_versions(cache, "2101.00001"), 3u);
  EXPECT_EQ(list_cached_eprint_versions(cache, "hep-th/9901001"), 2u);
  EXPECT_EQ(list_cached_eprint_versions(cache, "2101.00002"), std::nullopt);
  // Here the cache root is a plain file; the result is empty rather than an error.
  EXPECT_EQ(list_cached_eprint_versions(cache / "2101.00001/v7", "x"), std::nullopt);
  // An identifier that would climb out of the cache finds nothing there.
  fsys::create_directories(cache / "outside/v5");
  // The path would lead to the v5 directory just made, so the empty result comes from rejecting
  // the id and not from finding nothing.
  EXPECT_EQ(list_cached_eprint_versions(cache / "2101.00001", "../outside"), std::nullopt);
}

// `api` is built from server.base_url(), so `server` must stay declared before it.
class ResolveVersions : public ::testing::Test {
 protected:
  ResolveVersions() : api(build_cite_http_client(server.base_url(), "t@example.org")) {
    ctx.clock = &clock;
    ctx.probe.request.limiter = nullptr;
    ctx.probe.sleeper = &sleeper;
    for (const char* d : {"2101.00001/v1", "2101.00001/v3", "2101.00009/v2"})
      fsys::create_directories(cache.path() / d);
  }

  // The 4 passed below is the number of attempts per probe: an entry that is always refused costs
  // four requests and three waits.
  ArxivVersionResolveReport run(std::optional<std::size_t> limit) {
    auto r = resolve_arxiv_versions(limit, lib.root, api, cache.path(),
                                    [this](std::string_view l) { lines.emplace_back(l); }, 4, ctx);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ArxivVersionResolveReport{};
  }

  TestLibrary lib;
  tamrow::testing::TempDir cache;
  FakeHttpServer server;
  CiteHttpClient api;
  time::ManualClock clock{time::UtcTime{1700000000, 0}};
  time::RecordingSleeper sleeper;
  ArxivResolveContext ctx;
  std::vector<std::string> lines;
};

// Each key stands for one outcome: a is pinned from the cache, b from arXiv, c is skipped as
// already pinned, d is skipped because its id does not parse, e gets an empty feed and f is
// refused until its attempts run out.
TEST_F(ResolveVersions, PinsFromCacheThenArxivAndRecordsTheRest) {
  lib.add(arxiv_entry("a", "2101.00001v2"));  // a suffix in the text alone is no pin
  lib.add(arxiv_entry("b", "hep-th/9901001"));
  lib.add(arxiv_entry("c", "2101.00001", 1));  // already pinned
  lib.add(arxiv_entry("d", "not an id"));
  lib.add(arxiv_entry("e", "arXiv:2101.00005"));
  lib.add(arxiv_entry("f", "2101.00006"));
  server.on("GET", "/api/query",
            {FakeResponse::text(200, feed_with("hep-th/9901001v4")), FakeResponse::text(200, kEmptyFeed),
             FakeResponse::text(429, "slow down")});

  const auto report = run(std::nullopt);
  // Counts a, b, e and f; neither c nor d is a candidate.
  EXPECT_EQ(report.candidates, 4u);
  EXPECT_EQ(report.from_cache, 1u);
  EXPECT_EQ(report.from_arxiv, 1u);
  EXPECT_FALSE(report.stopped_at_limit);
  EXPECT_EQ(report.unresolved, std::vector<std::string>{"e: arXiv:2101.00005"});
  EXPECT_EQ(report.failed, std::vector<std::string>{"f: arXiv rate-limited the request (no Retry-After sent by arXiv; "
                                                    "respect the 3 req/9s polite-pool \xe2\x80\x94 wait 3s and retry)"});

  const Entry a = lib.load("a");
  // Pinning also rewrites the id without its suffix. The v2 in the old text is dropped, and the
  // cache's v3 is what gets stored.
  EXPECT_EQ(a.metadata.arxiv_id, "2101.00001");
  EXPECT_EQ(a.metadata.arxiv_version, 3u);
  EXPECT_EQ(a.updated_at, clock.now());
  ASSERT_EQ(a.audits.size(), 1u);
  EXPECT_EQ(a.audits[0].by, MetadataSource::arxiv);
  EXPECT_EQ(a.audits[0].fields_matched, std::vector<std::string>{"arxiv_id"});
  EXPECT_EQ(a.audits[0].fields_changed, std::vector<std::string>{"arxiv_version:none->v3:cache"});
  EXPECT_EQ(lib.load("b").metadata.arxiv_version, 4u);
  // An entry that was already pinned gets no audit record.
  EXPECT_EQ(lib.load("c").audits.size(), 0u);

  // b, e, then f four times; the cached entry cost no request.
  const auto reqs = server.requests();
  // One request for b, one for e and four for f.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].query, "id_list=hep-th/9901001");
  EXPECT_EQ(sleeper.sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(3)));
  // Here the number is that of the attempt that just failed, so it ends at 3/4. Neither e nor the
  // final failure of f produces a line; they appear in the report alone.
  const std::vector<std::string> want_lines = {
      "a: pinned to v3 (from cache)",
      "b: pinned to v4 (from arxiv)",
      "metadata probe 2101.00006: arXiv rate-limited, waiting 3s and retrying (1/4)",
      "metadata probe 2101.00006: arXiv rate-limited, waiting 3s and retrying (2/4)",
      "metadata probe 2101.00006: arXiv rate-limited, waiting 3s and retrying (3/4)",
  };
  EXPECT_EQ(lines, want_lines);

  lines.clear();
  const auto again = run(std::nullopt);
  EXPECT_EQ(again.from_cache + again.from_arxiv, 0u);
  EXPECT_EQ(again.candidates, 2u);  // only the two that no source could pin
}

// The limit counts probes, not pins. Entry a is pinned from the cache for free, b would need the
// first probe and ends the pass, and c is never reached although its v2 is cached. The candidates
// are therefore a and b.
TEST_F(ResolveVersions, LimitZeroStopsAtTheFirstProbeAfterCachedPins) {
  lib.add(arxiv_entry("a", "2101.00001"));
  lib.add(arxiv_entry("b", "2101.00002"));
  lib.add(arxiv_entry("c", "2101.00009"));
  const auto report = run(std::size_t{0});
  EXPECT_TRUE(report.stopped_at_limit);
  EXPECT_EQ(report.from_cache, 1u);
  EXPECT_EQ(report.candidates, 2u);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(lib.load("c").metadata.arxiv_version);
}

// Each pin is saved as the pass goes along, so a keeps its version when the broken file of b stops
// the pass with an error.
TEST_F(ResolveVersions, UnreadableEntryEndsThePassKeepingEarlierPins) {
  lib.add(arxiv_entry("a", "2101.00001"));
  std::ofstream(lib.root / "entries" / "b.toml") << "key = [";
  auto r = resolve_arxiv_versions(std::nullopt, lib.root, api, cache.path(), {}, 4, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CiteErrorKind::TomlParse);
  EXPECT_EQ(lib.load("a").metadata.arxiv_version, 3u);
}

}  // namespace
}  // namespace tamrow::cite::ingest
