/*
 * Writes a small TOML file, names it in TAMROW_CONFIG and builds the registry clients from it,
 * then looks at the clients or at the error. The configuration has to be in place before each
 * build, since the builder takes no path and finds the file through that variable. One piece of
 * state outlives the fixture: the unknown-key warning is given once per process, which ties the
 * first test to its place in the file.
 */
#include "cite/clients/registry_clients.hpp"

#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::cite::clients {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Points the configuration at `text` written in a fresh folder.
class RegistryClientsTest : public ::testing::Test {
 protected:
  // A second call in one test overwrites the same config.toml, so the next build sees the new
  // text. The path is returned because the warning quotes it.
  std::filesystem::path use_config(const std::string& text) {
    const auto path = dir_.write("config.toml", text);
    env_.set("TAMROW_CONFIG", path.string());
    return path;
  }
  TempDir dir_;
  EnvGuard env_;
};

// The warning is given once per process, so this must be the first load of
// the program (tests run in the order written).
TEST_F(RegistryClientsTest, AMisspeltKeyIsNamedOnceWithItsLine) {
  const auto path = use_config("[endpoints]\ncrossref = \"http://127.0.0.1:9\"\ncrosref = \"http://127.0.0.1:8\"\n");
  ::testing::internal::CaptureStderr();
  auto first = build_registry_clients();
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The misspelt key stands on the third line of the text, hence :3. It is reported and skipped,
  // and the build still succeeds.
  EXPECT_NE(warned.find("warning: unknown key `endpoints.crosref` in " + path.string() + ":3 is ignored"),
            std::string::npos)
      << warned;

  ::testing::internal::CaptureStderr();
  // The file still holds the bad key, so silence here comes from the once-per-process rule.
  auto second = build_registry_clients();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(second.has_value());
}

TEST_F(RegistryClientsTest, ContactsAndEndpointsReachTheClients) {
  use_config(
      "[user.email]\n"
      "arxiv = \"a@example.org\"\n"
      "[endpoints]\n"
      "arxiv = \"http://127.0.0.1:9/\"\n");
  auto c = build_registry_clients();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->config.endpoints.arxiv, "http://127.0.0.1:9/");
  ASSERT_TRUE(c->arxiv_versions.has_value());
  // The configuration keeps the address as written, while the client drops the trailing slash.
  EXPECT_EQ(c->arxiv_versions->base_url, "http://127.0.0.1:9");
  EXPECT_NE(c->arxiv_versions->user_agent.find("mailto:a@example.org"), std::string::npos)
      << c->arxiv_versions->user_agent;
  EXPECT_TRUE(c->doi && c->arxiv && c->isbn);
  EXPECT_TRUE(c->crossref.has_value());
  EXPECT_TRUE(c->retraction.has_value());
  // No address of the user's own for Unpaywall: it is not asked at all.
  EXPECT_FALSE(c->unpaywall.has_value());

  // A default address alone is enough to switch Unpaywall on; the arXiv address above was not.
  use_config("[user.email]\ndefault = \"me@example.org\"\n");
  auto with_default = build_registry_clients();
  ASSERT_TRUE(with_default.has_value()) << with_default.error().message();
  EXPECT_TRUE(with_default->unpaywall.has_value());
}

TEST_F(RegistryClientsTest, AnUnreadableConfigurationIsNamedAndBuildsNothing) {
  use_config("[endpoints]\ncrossref = 5\n");
  auto config = load_cite_global_config();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message().rfind("read global config: ", 0), 0u) << config.error().message();
  auto c = build_registry_clients();
  ASSERT_FALSE(c.has_value());
  // The builder hands on the loader's error unchanged, with no prefix of its own.
  EXPECT_EQ(c.error().message(), config.error().message());
}

}  // namespace
}  // namespace tamrow::cite::clients
