/*
 * Runs the e-print fetcher against a local fake HTTP server and a temporary cache directory, then
 * checks the outcome, the files on disk and the number of requests. A fetch goes from download
 * through unpacking to `body.bin` and `manifest.json` under `<id>/v<version>`, and a readable
 * manifest turns the next call into a cache hit. Failed attempts must therefore leave no manifest
 * behind. The `Manifest` tests need no server: they cover parsing, updating and relocating stored
 * manifests.
 */
#include "public-apis/eprint/fetcher.hpp"

#include "public-apis/eprint/eprint_bodies.hpp"
#include "support/fake_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::public_apis::eprint {
namespace {

namespace fsys = std::filesystem;
using tamrow::testing::FakeHttpServer;
using tamrow::testing::FakeResponse;
using tamrow::testing::tar_gz_of;
using tamrow::testing::TempDir;
using OK = FetchOutcome::Kind;

// Member order matters: the server and the cache are declared before the fetcher because its
// initializer uses both. The base URL ends in two slashes, yet the tests register single-slash
// paths, so the client has to trim them. The manual clock stands at
// 2025-03-01T09:15:02.123456789Z, the time expected in manifests.
class Fetcher : public ::testing::Test {
 protected:
  Fetcher() : f(build_eprint_http_client(server.base_url() + "//", cache.path(), "me@example.org")) {
    f.limiter = nullptr;
    f.clock = &clock;
    f.warn = [this](std::string_view l) { warnings.emplace_back(l); };
  }
  // For calls that should yield an outcome, refusals by the server included. An error is recorded
  // as a test failure and an empty outcome is returned, so tests that expect an error call
  // `fetch_eprint_bundle` directly.
  FetchOutcome fetch(std::string_view id, std::uint32_t v) {
    auto r = fetch_eprint_bundle(f, id, v);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : FetchOutcome{};
  }
  fsys::path bundle(const std::string& rel) const { return cache.path() / rel; }

  FakeHttpServer server;
  TempDir cache;
  time::ManualClock clock{time::UtcTime{1740820502, 123456789}};
  EprintFetcher f;
  std::vector<std::string> warnings;
};

TEST_F(Fetcher, TarballIsUnpackedDescribedAndThenServedFromTheCache) {
  const std::string body = tar_gz_of({{"src/paper.tex", tamrow::testing::tex_document()}});
  server.on("GET", "/e-print/2101.01234v2", {FakeResponse::text(200, body, "application/x-eprint-tar")});
  const FetchOutcome o = fetch("2101.01234", 2);
  // Fatal on purpose: the lines below dereference `o.bundle`.
  ASSERT_EQ(o.kind, OK::Fetched);
  const fsys::path dir = bundle("2101.01234/v2");
  EXPECT_EQ(o.bundle->root, dir / "unpacked");
  EXPECT_EQ(o.bundle->kind, SourceKind(LatexSource{(dir / "unpacked/src/paper.tex").string()}));
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "tamrow-cite/0.1 (mailto:me@example.org)");

  const std::string manifest = cache.read("2101.01234/v2/manifest.json");
  // Compared byte for byte, which pins the key order, the two-space indent, explicit nulls and the
  // lack of a final newline. `size_bytes` is the size of the compressed body, not of the unpacked
  // files.
  const std::string want = "{\n  \"id\": \"2101.01234\",\n  \"version\": 2,\n  \"tarball_hash\": \"" +
                           o.bundle->tarball_hash + "\",\n  \"kind\": {\n    \"kind\": \"latex\",\n    \"main_tex\": \"" +
                           (dir / "unpacked/src/paper.tex").string() +
                           "\"\n  },\n  \"license\": null,\n  \"fetched_at\": \"2025-03-01T09:15:02.123456789Z\",\n"
                           "  \"size_bytes\": " + std::to_string(body.size()) +
                           ",\n  \"latest_version_snapshot\": null,\n  \"snapshot_taken_at\": null\n}";
  EXPECT_EQ(manifest, want);
  EXPECT_EQ(cache.read("2101.01234/v2/body.bin"), body);
  // 64 characters are a 32-byte digest in hex.
  EXPECT_EQ(o.bundle->tarball_hash.size(), 64u);

  // With the body gone, a second call can succeed without a request only if the manifest alone
  // decides a cache hit.
  fsys::remove(dir / "body.bin");
  const FetchOutcome again = fetch("2101.01234", 2);
  EXPECT_EQ(again.kind, OK::Cached);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Fetcher, EachBodyKindHasItsOutcome) {
  struct Case {
    std::string body;
    OK kind;
    SourceKind source;
  };
  // A body that is neither gzip nor PDF is still fetched and kept, with its first bytes in hex:
  // `PK\x03\x04zip` becomes 50 4b 03 04 7a 69 70. A tar without a main document gives `Empty`, but
  // it too has a bundle and a stored body.
  const std::vector<Case> cases = {
      {tamrow::testing::tiny_pdf_body(), OK::PdfOnly, PdfOnlySource{}},
      {"", OK::Fetched, UnknownSource{""}},
      {"PK\x03\x04zip", OK::Fetched, UnknownSource{"504b03047a6970"}},
      {tar_gz_of({{"notes.tex", "no document here"}}), OK::Empty, LatexSource{}},
  };
  // Each case takes its own version, hence its own URL and cache directory; a shared one would be
  // answered from the cache after the first case.
  std::uint32_t v = 1;
  for (const auto& c : cases) {
    server.on("GET", "/e-print/2101.00001v" + std::to_string(v), {FakeResponse::text(200, c.body)});
    const FetchOutcome o = fetch("2101.00001", v);
    EXPECT_EQ(o.kind, c.kind) << v;
    ASSERT_TRUE(o.bundle);
    EXPECT_EQ(o.bundle->kind, c.source) << v;
    EXPECT_TRUE(fsys::is_directory(o.bundle->root));
    EXPECT_EQ(cache.read("2101.00001/v" + std::to_string(v) + "/body.bin"), c.body);
    ++v;
  }
}

TEST_F(Fetcher, RefusalsLeaveTheCacheUntouched) {
  // Both 429 and 503 count as rate limiting and 404 as not found; the 500 ends up as `Unknown`
  // with the status line as its text.
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(429, "slow")});
  server.on("GET", "/e-print/2101.00001v2", {FakeResponse::text(503, "busy")});
  server.on("GET", "/e-print/2101.00001v3", {FakeResponse::text(404, "none")});
  server.on("GET", "/e-print/2101.00001v4", {FakeResponse::text(500, "oops")});
  const FetchOutcome limited = fetch("2101.00001", 1);
  EXPECT_EQ(limited.kind, OK::RateLimited);
  EXPECT_EQ(limited.retry_after_secs, 3u);
  EXPECT_EQ(fetch("2101.00001", 2).kind, OK::RateLimited);
  EXPECT_EQ(fetch("2101.00001", 3).kind, OK::NotFound);
  const FetchOutcome broken = fetch("2101.00001", 4);
  EXPECT_EQ(broken.kind, OK::Unknown);
  EXPECT_EQ(broken.unknown, "status 500 Internal Server Error");
  // This is the parent of all four version directories, so one check covers every refusal above.
  EXPECT_FALSE(fsys::exists(bundle("2101.00001")));
}

TEST_F(Fetcher, CutBodyIsNeverCachedAndTheNextCallFetchesAgain) {
  const std::string body = tar_gz_of({{"main.tex", tamrow::testing::tex_document()}});
  // The replies are used in order: half of the archive with the connection closed, then the whole
  // of it.
  server.on("GET", "/e-print/2101.00001v1",
            {FakeResponse::close_mid_body(body.substr(0, body.size() / 2)), FakeResponse::text(200, body)});
  const FetchOutcome cut = fetch("2101.00001", 1);
  EXPECT_EQ(cut.kind, OK::Unknown);
  // A manifest left here would make the next call a cache hit on a truncated bundle.
  EXPECT_FALSE(fsys::exists(bundle("2101.00001/v1/manifest.json")));
  EXPECT_FALSE(fsys::exists(bundle("2101.00001/v1/body.bin")));
  EXPECT_EQ(fetch("2101.00001", 1).kind, OK::Fetched);
}

TEST_F(Fetcher, OversizedDownloadIsRefused) {
  // The reply of 5000 bytes is five times this limit.
  f.max_body_bytes = 1000;
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, std::string(5000, 'x'))});
  const FetchOutcome o = fetch("2101.00001", 1);
  EXPECT_EQ(o.kind, OK::Unknown);
  // `rfind(prefix, 0) == 0` tests for a prefix; the rest of the message is left open and printed
  // on failure.
  EXPECT_EQ(o.unknown.rfind("body: ", 0), 0u) << o.unknown;
  EXPECT_FALSE(fsys::exists(bundle("2101.00001/v1/manifest.json")));
}

TEST_F(Fetcher, UnpackFailureWritesNoBundleAndARetryStartsClean) {
  // `b/../c.tex` would resolve to a place inside the destination, but a `..` component is refused
  // wherever it leads. `a.tex` comes first so that the failure happens after a member has been
  // accepted.
  server.on("GET", "/e-print/2101.00001v1",
            {FakeResponse::text(200, tar_gz_of({{"a.tex", "x"}, {"b/../c.tex", "y"}})),
             FakeResponse::text(200, tar_gz_of({{"a.tex", tamrow::testing::tex_document()}}))});
  auto bad = fetch_eprint_bundle(f, "2101.00001", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unpack: path traversal attempt: `b/../c.tex`");
  EXPECT_FALSE(fsys::exists(bundle("2101.00001/v1/body.bin")));
  EXPECT_FALSE(fsys::exists(bundle("2101.00001/v1/manifest.json")));
  // a.tex from the failed attempt does not block the next one.
  EXPECT_EQ(fetch("2101.00001", 1).kind, OK::Fetched);
}

TEST_F(Fetcher, IdentifiersThatWouldLeaveTheCacheAreRefused) {
  // Any e-print path would be answered, so the zero request count below shows that the identifiers
  // are refused before the network is used.
  server.on_prefix("GET", "/e-print/", {FakeResponse::text(200, "x")});
  for (const char* id : {"../escape", "/abs/olute", "a/../../b", "", "a//b", "./a", "a\\b"}) {
    auto r = fetch_eprint_bundle(f, id, 1);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, FetchError::Kind::BadId) << id;
    // The manifest update builds a path from the same identifier and must refuse it as well.
    EXPECT_FALSE(set_bundle_manifest_license(cache.path(), id, 1, "x")) << id;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fsys::is_empty(cache.path()));
  // A single inner slash is legitimate: old-style arXiv identifiers contain one.
  EXPECT_TRUE(is_safe_cache_id("hep-th/9901001"));
}

TEST_F(Fetcher, CorruptManifestIsReportedAndFetchedAgain) {
  server.on("GET", "/e-print/2101.00001v1", {FakeResponse::text(200, tamrow::testing::tiny_pdf_body())});
  // An empty file is not valid JSON, so the manifest exists but cannot be read. The fetcher must
  // warn once and download again instead of failing.
  cache.write("2101.00001/v1/manifest.json", "");
  EXPECT_EQ(fetch("2101.00001", 1).kind, OK::PdfOnly);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the two ends of the warning are checked, since the path and the parse error stand between
  // them.
  EXPECT_EQ(warnings[0].rfind("tamrow-public-apis::eprint: corrupt manifest at ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); re-fetching"), std::string::npos);
}

TEST(Manifest, ReadingRules) {
  // Ends in a comma so that each case can append its own fields. A case that repeats `id` after it
  // triggers the duplicate check.
  const std::string base = R"("id":"2101.01234","version":2,"tarball_hash":"ab",)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first case reads although the `kind` tag follows its data and an unknown field is present.
  // Its time, 11:15:02 at +02:00, comes back as 09:15:02Z. The `pdf_only` case without a hash also
  // lacks `fetched_at`, but the missing hash is what gets reported.
  const std::vector<Case> cases = {
      {"{" + base + R"("kind":{"main_tex":"/x/main.tex","kind":"latex","extra":1},"fetched_at":"2025-03-01T11:15:02+02:00","size_bytes":5})",
       ""},
      {"{" + base + R"("kind":{"kind":"latex"},"fetched_at":"2025-03-01T09:15:02Z"})", "missing field `size_bytes`"},
      {R"({"id":"x","version":1,"kind":{"kind":"pdf_only"},"size_bytes":1})", "missing field `tarball_hash`"},
      {"{" + base + R"("kind":{"kind":"unknown"},"fetched_at":"2025-03-01T09:15:02Z","size_bytes":5})",
       "missing field `peek_first_bytes_hex`"},
      {"{" + base + R"("kind":{"kind":"zip"},"fetched_at":"2025-03-01T09:15:02Z","size_bytes":5})",
       "unknown variant `zip`, expected one of `latex`, `pdf_only`, `unknown`"},
      {"{" + base + R"("id":"again","kind":{"kind":"pdf_only"},"fetched_at":"2025-03-01T09:15:02Z","size_bytes":5})",
       "duplicate field `id`"},
      {"{" + base + R"("kind":{"kind":"pdf_only"},"fetched_at":"yesterday","size_bytes":5})", "invalid date-time"},
  };
  for (const auto& c : cases) {
    auto m = deserialize_bundle_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->kind, SourceKind(LatexSource{"/x/main.tex"}));
      EXPECT_EQ(time::format_rfc3339(m->fetched_at), "2025-03-01T09:15:02Z");
      EXPECT_FALSE(m->license);
      // An absent license reads as none and is written back as an explicit null, as are the
      // snapshot fields.
      const std::string out = serialize_bundle_manifest(*m);
      EXPECT_NE(out.find("\"license\": null,\n  \"fetched_at\": \"2025-03-01T09:15:02Z\""), std::string::npos) << out;
      EXPECT_NE(out.find("\"snapshot_taken_at\": null\n}"), std::string::npos) << out;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
    }
  }
}

TEST(Manifest, UpdatesChangeOneGroupAndNeedAManifest) {
  TempDir cache;
  BundleManifest m;
  m.id = "2101.00001";
  m.version = 1;
  m.tarball_hash = "ab";
  m.kind = PdfOnlySource{};
  m.license = "http://creativecommons.org/licenses/by/4.0/";
  cache.write("2101.00001/v1/manifest.json", serialize_bundle_manifest(m));
  // `nullopt` clears the stored license. Both updates rewrite the same manifest, so the checks
  // below also show that the second keeps the first and that the hash survives both.
  ASSERT_TRUE(set_bundle_manifest_license(cache.path(), "2101.00001", 1, std::nullopt));
  ASSERT_TRUE(record_latest_version_snapshot(cache.path(), "2101.00001", 1, 4, time::UtcTime{10, 0}));
  auto back = load_cached_bundle_manifest(cache.path(), "2101.00001", 1);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->license);
  EXPECT_EQ(back->latest_version_snapshot, 4u);
  EXPECT_EQ(back->snapshot_taken_at, (time::UtcTime{10, 0}));
  EXPECT_EQ(back->tarball_hash, "ab");
  // No manifest exists for this identifier; an update must fail and not create one.
  auto none = set_bundle_manifest_license(cache.path(), "2101.00002", 1, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, FetchError::Kind::Io);
}

TEST(Manifest, MainTexFollowsAMovedCache) {
  TempDir cache;
  const fsys::path dir = cache / "2101.01234/v2";
  BundleManifest m;
  m.id = "2101.01234";
  m.version = 2;
  m.kind = LatexSource{"/old-root/eprint/2101.01234/v2/unpacked/src/main.tex"};
  // This text is no LaTeX document, so automatic detection would choose `other.tex`. Getting
  // `src/main.tex` proves that the stored path was used, with the part after `unpacked/` placed
  // under the new directory.
  cache.write("2101.01234/v2/unpacked/src/main.tex", "moved");
  cache.write("2101.01234/v2/unpacked/other.tex", tamrow::testing::tex_document());
  EXPECT_EQ(bundle_from_manifest(dir, m).kind, SourceKind(LatexSource{(dir / "unpacked/src/main.tex").string()}));
  // Once the stored file is gone, the result falls back to detecting a main file in the unpacked
  // tree.
  fsys::remove(dir / "unpacked/src/main.tex");
  EXPECT_EQ(bundle_from_manifest(dir, m).kind, SourceKind(LatexSource{(dir / "unpacked/other.tex").string()}));
  // A stored path cannot steer the result out of the bundle.
  m.kind = LatexSource{"/x/unpacked/../../../etc/passwd"};
  EXPECT_EQ(bundle_from_manifest(dir, m).kind, SourceKind(LatexSource{(dir / "unpacked/other.tex").string()}));
}

}  // namespace
}  // namespace tamrow::public_apis::eprint
