// The built tamrow-daemon's update and telemetry tasks, against fake
// services on 127.0.0.1, spoken to with curl over its Unix socket.
#include "daemon/daemon_child.hpp"
#include "support/fake_http.hpp"

#include <gtest/gtest.h>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

std::string newer_manifest(const std::string& version) {
  return R"({"version":")" + version +
         R"(","git_sha":"abc","targets":{"x86_64-unknown-linux-gnu":{"tarball":"r.tgz","sig":"r.sig","sha256":"ab","size":1}}})";
}

TEST(DaemonTasksBlackbox, UpdateStatusRouteAnswersTheStatusRecord) {
  Harness h;
  TempDir t;
  FakeHttpServer releases;
  releases.on("GET", "/releases/latest.json", {FakeResponse::json(200, newer_manifest("v0.3.8"))});
  auto env = healthy_env(t);
  env.emplace_back("TAMROW_UPDATE_URL", releases.url("/releases/"));
  env.emplace_back("TAMROW_AUTO_UPDATE", "check");
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const auto reply = unix_get(h.root() / "daemon.sock", "/api/update/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"current_version":"0.3.7","latest_version":"0.3.8","update_available":true,"mode":"check",)"
            R"("target_triple":"x86_64-unknown-linux-gnu"})");
}

}  // namespace
}  // namespace tamrow::testing
