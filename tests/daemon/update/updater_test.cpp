// The release check and the verified download against a fake release
// endpoint on 127.0.0.1: manifest cases, URL joining, the order of the
// signature and digest checks, signature sizes, and the limits on what is
// read.
#include "base/hash.hpp"
#include "daemon/update/updater.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::update {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Runs check_for_update and download_and_verify against a FakeHttpServer that belongs to the
// fixture, so a test first registers its replies and then makes the call. Updates covers the
// manifest half, from a served version string to an offered release or an error kind. Downloads
// builds on it with a generated key, a signed tarball and an UpdateInfo filled in by hand, so the
// download is tested without a manifest. The manifests are spliced together as text: the artefact
// constant is a bare JSON member without outer braces, which lets a test append further members or
// put another targets object in its place.
const std::string kArtefact =
    R"("targets":{"x86_64-unknown-linux-gnu":{"tarball":"v/r.tar.gz","sig":"v/r.tar.gz.sig","sha256":"ab","size":10}})";

// Adds the braces, version and git_sha around rest, which must be one or more complete JSON
// members with no leading or trailing comma.
std::string manifest_with(const std::string& version, const std::string& rest = kArtefact) {
  return R"({"version":")" + version + R"(","git_sha":"abc",)" + rest + "}";
}

class Updates : public ::testing::Test {
 protected:
  // A failed EXPECT does not stop the test, so the dereference below relies on new_updater
  // accepting the server's URL.
  Updater updater(const std::string& path = "/releases") {
    auto u = new_updater(server.url(path));
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }
  FakeHttpServer server;
};

// The running version is 0.3.7. A version that is not newer, or does not parse ("V0.3.8", "0.3"),
// is a successful check with an empty optional and not an error, which is why the result is tested
// in two layers: ASSERT_TRUE(r) for the check, has_value() for the offer.
TEST_F(Updates, ManifestVersionsDecideWhetherAReleaseIsOffered) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.3.7", false}, {"0.3.6", false}, {"V0.3.8", false}, {"0.3", false}, {"0.3.7-rc.1", false},
      {"v0.3.8", true}, {"0.3.7+build.5", true}, {"1.0.0", true}};
  for (const auto& [version, offered] : cases) {
    server.on("GET", "/releases/latest.json", {FakeResponse::json(200, manifest_with(version))});
    auto r = check_for_update(updater());
    ASSERT_TRUE(r) << version << ": " << r.error().message();
    EXPECT_EQ(r->has_value(), offered) << version;
  }
  // Leading v's are dropped from the parsed version, so "vv1.0.0" comes back as "1.0.0". Against
  // 0.3.7 it is a major bump, and digest and size are passed on as the manifest gave them.
  server.on("GET", "/releases/latest.json", {FakeResponse::json(200, manifest_with("vv1.0.0"))});
  auto major = check_for_update(updater());
  ASSERT_TRUE(major && *major);
  EXPECT_EQ((*major)->version.text(), "1.0.0");
  EXPECT_EQ((*major)->bump, UpdateBump::Major);
  EXPECT_EQ((*major)->sha256, "ab");
  EXPECT_EQ((*major)->size, 10u);
}

// Slashes at the end of the base are trimmed, those at the start of an artefact path are kept:
// "/releases///" and "/abs/r.tgz" give "/releases" + "/" + "/abs/r.tgz". A full URL in the
// manifest gets the same treatment, so it becomes a path below the base and cannot point the
// download at another host.
TEST_F(Updates, ArtefactUrlsJoinTheBaseWithOneSlash) {
  server.on("GET", "/releases/latest.json",
            {FakeResponse::json(200, manifest_with("0.3.8", R"("targets":{"x86_64-unknown-linux-gnu":{"tarball":"/abs/r.tgz","sig":"http://elsewhere/s","sha256":"ab","size":1}})"))});
  auto r = check_for_update(updater("/releases///"));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error().message());
  EXPECT_EQ((*r)->tarball_url, server.url("/releases//abs/r.tgz"));
  EXPECT_EQ((*r)->sig_url, server.url("/releases/http://elsewhere/s"));
  // The check fetches the manifest alone; tarball and signature wait for download_and_verify.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/releases/latest.json");
  EXPECT_EQ(server.requests()[0].header("User-Agent").value_or(""),
            "tamrow-daemon/0.3.7 (self-update; +https://tamrow.dev)");
}

TEST_F(Updates, BadRepliesAndManifestsFailWithTheirKind) {
  using K = UpdateError::Kind;
  struct Case {
    FakeResponse reply;
    K kind;
  };
  // An error status is a Network failure whatever the body holds, while a 200 that does not parse
  // into a full manifest is Json. The components case has a valid targets member, so one bad
  // component entry is enough to reject the whole manifest. The last case parses well and merely
  // lacks the triple this build looks for.
  const std::vector<Case> cases = {
      {FakeResponse::text(404, "no"), K::Network},
      {FakeResponse::text(503, "busy"), K::Network},
      {FakeResponse::json(200, "<html>"), K::Json},
      {FakeResponse::json(200, R"({"version":"0.3.8",)" + kArtefact + "}"), K::Json},  // no git_sha
      {FakeResponse::json(200, manifest_with("0.3.8", kArtefact + R"(,"components":[{"name":"x","path":"p","sha256":"","kind":"other","subsystem":"ocr"}])")),
       K::Json},
      {FakeResponse::json(200, manifest_with("0.3.8", R"("targets":{"aarch64-unknown-linux-gnu":{"tarball":"a","sig":"b","sha256":"c","size":1}})")),
       K::NoAssetForTarget},
  };
  for (const auto& c : cases) {
    server.on("GET", "/releases/latest.json", {c.reply});
    auto r = check_for_update(updater());
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.reply.body << ": " << r.error().message();
  }
  server.on("GET", "/releases/latest.json",
            {FakeResponse::json(200, manifest_with("0.3.8", R"("targets":{"aarch64-unknown-linux-gnu":{"tarball":"a","sig":"b","sha256":"c","size":1}})"))});
  EXPECT_EQ(check_for_update(updater()).error().message(),
            "no release artifact found for target triple x86_64-unknown-linux-gnu");
  // Unknown keys and a missing component list are fine.
  server.on("GET", "/releases/latest.json",
            {FakeResponse::json(200, manifest_with("0.3.8", kArtefact + R"(,"channel":"stable")"))});
  EXPECT_TRUE(check_for_update(updater()));
}

TEST_F(Updates, AnEmptyBaseUrlIsUsedAndFails) {
  ::setenv("TAMROW_UPDATE_URL", "", 1);
  // Resolved while the variable is set but empty. The unsetenv comes before the assertions,
  // because a failing ASSERT returns at once and would leave the variable to later tests in the
  // process.
  auto u = resolve_update_url();
  ::unsetenv("TAMROW_UPDATE_URL");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->base_url, "");
  auto r = check_for_update(*u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Network);
  // With the variable gone the default applies again; an empty value does not select it.
  EXPECT_EQ(update_base_url(), kDefaultUpdateUrl);
}

// The manifest is valid and newer than 0.3.7, so without the limit the check would succeed after
// the 30 s delay. The failure can therefore only come from the 200 ms set on this Updater.
TEST_F(Updates, AManifestThatNeverComesEndsAtTheTimeLimit) {
  server.on("GET", "/releases/latest.json",
            {FakeResponse::json(200, manifest_with("0.3.8")).with_delay(std::chrono::seconds(30))});
  Updater u = updater();
  u.limits.manifest_timeout = std::chrono::milliseconds(200);
  auto r = check_for_update(u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Network);
}

// Case and surrounding blanks are ignored. Whatever is not recognised, the empty string and an
// absent value included, falls back to Apply, so a misspelt "off" leaves updates switched on.
TEST(ModeNames, AutoUpdateModeIsReadLeniently) {
  EXPECT_EQ(parse_auto_update_mode(std::string(" OFF ")), AutoUpdateMode::Off);
  EXPECT_EQ(parse_auto_update_mode(std::string("Check")), AutoUpdateMode::Check);
  for (const char* v : {"", "apply", "sometimes"}) EXPECT_EQ(parse_auto_update_mode(std::string(v)), AutoUpdateMode::Apply);
  EXPECT_EQ(parse_auto_update_mode(std::nullopt), AutoUpdateMode::Apply);
  EXPECT_EQ(mode_name(AutoUpdateMode::Check), "check");
}

// ---- download and verification ------------------------------------------------------

class Downloads : public Updates {
 protected:
  // Runs before each test, so a test may change u and info freely. The order matters: the
  // signature needs the key and the tarball, and the verifying key has to be replaced by the
  // generated one or good_sig would not verify. info.size is the exact tarball length, which the
  // oversized body test depends on.
  void SetUp() override {
    key = testing::generate_signing_key(dir.path());
    tarball = testing::make_tar_gz({testing::TarEntry::file("tamrow", testing::fake_program("new"), 0755)});
    good_sig = testing::sign(key, tarball);
    u = updater();
    u.verifying_key = key.public_key;
    info.version = *parse_semver("0.3.8");
    info.tarball_url = server.url("/releases/t.tar.gz");
    info.sig_url = server.url("/releases/t.tar.gz.sig");
    info.sha256 = hash::sha256_hex(tarball);
    info.size = tarball.size();
  }
  // Can be called again within a test to change what the next download gets.
  void serve(const std::string& body, const std::string& sig) {
    server.on("GET", "/releases/t.tar.gz", {FakeResponse::text(200, body)});
    server.on("GET", "/releases/t.tar.gz.sig", {FakeResponse::text(200, sig)});
  }

  testing::TempDir dir;
  testing::SigningKey key;
  std::string tarball, good_sig;
  Updater u;
  UpdateInfo info;
};

TEST_F(Downloads, AGenuineTarballIsHandedOn) {
  serve(tarball, good_sig);
  // The manifest digest is compared without regard to case or surrounding white space, so a
  // leading blank, upper-case hex and a final newline still match.
  info.sha256 = " " + hash::sha256_hex(tarball);
  for (auto& c : info.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.sha256 += "\n";
  auto r = download_and_verify(u, info);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, tarball);
}

TEST_F(Downloads, TheSignatureIsCheckedBeforeTheDigest) {
  std::string bad_sig = good_sig;
  // Flipping one bit keeps the length at 64 bytes, so the signature gets past the length check and
  // fails in the verification itself.
  bad_sig[10] ^= 0x01;
  serve(tarball, bad_sig);
  // The digest is wrong as well; the error that comes back shows which check ran first.
  info.sha256 = std::string(64, '0');
  auto r = download_and_verify(u, info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed: signature error");
  // With a good signature the same digest is what fails.
  serve(tarball, good_sig);
  auto mismatch = download_and_verify(u, info);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "SHA-256 mismatch: artifact does not match the manifest digest");
}

// The signature is well formed and really covers this tarball, but it was made with a key other
// than u.verifying_key.
TEST_F(Downloads, ASignatureOfAnotherKeyIsRefused) {
  testing::TempDir other_dir;
  const auto other = testing::generate_signing_key(other_dir.path());
  serve(tarball, testing::sign(other, tarball));
  auto r = download_and_verify(u, info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::SignatureVerification);
}

// The length is that of the raw body: hex (128) and base64 (88) forms are not decoded, a 65th byte
// is not trimmed, and an empty 200 reply counts as a signature of 0 bytes, not as a network error.
TEST_F(Downloads, SignaturesOfAnyOtherSizeAreRefusedByLength) {
  const std::string hex = hash::to_hex(hash::bytes_of(good_sig));
  // Standard base64 of the 64 bytes is 88 characters.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {good_sig.substr(0, 63), 63}, {good_sig + "x", 65}, {hex, 128}, {std::string(88, 'A'), 88}, {"", 0}};
  for (const auto& [sig, n] : cases) {
    serve(tarball, sig);
    auto r = download_and_verify(u, info);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "signature has wrong length: expected 64 bytes, got " + std::to_string(n));
  }
}

// info.size still holds the tarball's own length, so the 4096 extra bytes exceed it. The kind is
// Network because the download itself fails, before signature or digest could be blamed.
TEST_F(Downloads, ABodyPastTheAnnouncedSizeOrAnErrorStatusIsANetworkFailure) {
  serve(tarball + std::string(4096, 'x'), good_sig);
  auto big = download_and_verify(u, info);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, UpdateError::Kind::Network) << big.error().message();

  // Back to a body of the right size, so that the 404 on the signature is the only thing left to
  // fail.
  server.on("GET", "/releases/t.tar.gz", {FakeResponse::text(200, tarball)});
  server.on("GET", "/releases/t.tar.gz.sig", {FakeResponse::text(404, "gone")});
  auto missing = download_and_verify(u, info);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, UpdateError::Kind::Network);
  EXPECT_NE(missing.error().message().find("404"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace tamrow::update
