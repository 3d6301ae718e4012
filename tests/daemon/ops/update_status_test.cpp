// The update status against a fake release endpoint on 127.0.0.1: every
// failed or empty check answers without a latest version, a newer release
// is named without its "v", and the JSON keeps its key order.
#include "daemon/ops/update_status.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::daemon {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;

// Checks how the update status follows from a release manifest, served by a fake HTTP server.
// manifest() builds the JSON for one version and one target; update_status_from() turns an
// updater, or the error from building one, into a status, and get_update_status() does so from
// environment variables. The expectations are tied to running version 0.3.7 on x86_64 Linux, so a
// version bump means moving the manifest versions here as well.
std::string manifest(const std::string& version, const std::string& triple = "x86_64-unknown-linux-gnu") {
  return R"({"version":")" + version + R"(","git_sha":"abc","targets":{")" + triple +
         R"(":{"tarball":"v/r.tar.gz","sig":"v/r.tar.gz.sig","sha256":"ab","size":10}}})";
}

TEST(UpdateStatus, ChecksThatFindNothingNewerAnswerWithoutALatestVersion) {
  struct Case {
    const char* name;
    std::optional<FakeResponse> reply;  // none: nothing listens
    std::optional<std::string> latest;
  };
  // Equal and older versions both count as nothing newer. A newer release needs an entry for this
  // target too: 0.4.0 with only a macOS tarball gives no latest version. A pre-release of a higher
  // major, 1.0.0-rc.1, does count as newer than 0.3.7.
  const std::vector<Case> cases = {
      {"refused", std::nullopt, std::nullopt},
      {"404", FakeResponse::text(404, "no"), std::nullopt},
      {"503", FakeResponse::text(503, "busy"), std::nullopt},
      {"not a manifest", FakeResponse::json(200, "<html>"), std::nullopt},
      {"equal", FakeResponse::json(200, manifest("0.3.7")), std::nullopt},
      {"older", FakeResponse::json(200, manifest("0.3.6")), std::nullopt},
      {"not a version", FakeResponse::json(200, manifest("latest")), std::nullopt},
      {"newer without this target", FakeResponse::json(200, manifest("0.4.0", "aarch64-apple-darwin")), std::nullopt},
      {"newer with a v", FakeResponse::json(200, manifest("v0.3.8")), "0.3.8"},
      {"newer major", FakeResponse::json(200, manifest("1.0.0-rc.1")), "1.0.0-rc.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count at one per check.
    FakeHttpServer server;
    std::string base = server.url("/releases/");
    if (c.reply) server.on("GET", "/releases/latest.json", {*c.reply});
    else base = "http://127.0.0.1:1/releases";
    const UpdateStatus s = update_status_from(update::new_updater(base), update::AutoUpdateMode::Check);
    EXPECT_EQ(s.current_version, "0.3.7");
    EXPECT_EQ(s.latest_version, c.latest);
    EXPECT_EQ(s.update_available, c.latest.has_value());
    EXPECT_EQ(s.mode, update::AutoUpdateMode::Check);
    EXPECT_EQ(s.target_triple, "x86_64-unknown-linux-gnu");
    if (c.reply) {
      ASSERT_EQ(server.request_count(), 1u);
      EXPECT_EQ(server.requests()[0].path, "/releases/latest.json") << "one slash between base and file";
    }
  }
}

// The build error is absorbed: the status still carries the version and target, with a null latest
// version.
TEST(UpdateStatus, AnUpdaterThatCannotBeBuiltStillAnswers) {
  const update::UpdateResult<update::Updater> broken =
      tl::unexpected(update::UpdateError::of(update::UpdateError::Kind::InvalidPubkey, "bad"));
  const UpdateStatus s = update_status_from(broken, update::AutoUpdateMode::Off);
  EXPECT_EQ(update_status_json(s),
            R"({"current_version":"0.3.7","latest_version":null,"update_available":false,"mode":"off",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
}

// With TAMROW_AUTO_UPDATE unset the mode is "apply". The base here has no closing slash, unlike
// the cases above, and still leads to /r/latest.json. The environment belongs to the whole
// process, so both variables are removed at the end for the tests that follow.
TEST(UpdateStatus, ProcessStatusReadsTheModeAndTheEndpointFromTheEnvironment) {
  FakeHttpServer server;
  server.on("GET", "/r/latest.json", {FakeResponse::json(200, manifest("0.3.9"))});
  ::setenv("TAMROW_UPDATE_URL", server.url("/r").c_str(), 1);
  ::unsetenv("TAMROW_AUTO_UPDATE");
  EXPECT_EQ(update_status_json(get_update_status()),
            R"({"current_version":"0.3.7","latest_version":"0.3.9","update_available":true,"mode":"apply",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
  ::setenv("TAMROW_AUTO_UPDATE", "off", 1);
  EXPECT_EQ(get_update_status().mode, update::AutoUpdateMode::Off);
  EXPECT_EQ(server.request_count(), 2u) << "mode off still asks the endpoint";
  ::unsetenv("TAMROW_UPDATE_URL");
  ::unsetenv("TAMROW_AUTO_UPDATE");
}

}  // namespace
}  // namespace tamrow::daemon
