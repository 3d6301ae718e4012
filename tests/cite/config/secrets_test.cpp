/*
 * Loads and saves the secrets file and resolves the Zotero key and user id from environment
 * variables and that file. The fixture clears the variables, gives each test a private folder and
 * routes log lines into a shared list, because permission warnings go to the logger and not into
 * the result. That list lives as long as the process, so it has to be emptied before a test counts
 * lines. Several tests also check that error and log text never carries a credential.
 */
#include "cite/config/secrets.hpp"

#include "base/log.hpp"
#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

namespace tamrow::cite::config {
namespace {

namespace fsys = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// The process-wide logger can be installed once; this test program installs
// one that keeps standard-error lines in memory.
std::mutex g_lines_mu;
// Shared by the logger's sink and the tests; hold g_lines_mu for each access.
std::vector<std::string> g_lines;

void install_capturing_logger() {
  // A static local runs its initialiser once, so later calls from SetUp skip the install and just
  // check its stored result.
  static const bool installed = [] {
    log::LoggerConfig cfg;
    cfg.file_filter = *log::Filter::parse("warn");
    cfg.stderr_filter = *log::Filter::parse("warn");
    cfg.stderr_color = false;
    cfg.stderr_sink = [](std::string_view line) {
      std::lock_guard<std::mutex> lock(g_lines_mu);
      g_lines.emplace_back(line);
    };
    return log::install(std::make_unique<log::Logger>(std::move(cfg)));
  }();
  ASSERT_TRUE(installed);
}

std::vector<std::string> take_lines() {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  // Hands over the lines and leaves the list empty under one lock, so no line is seen twice or
  // lost between the two steps.
  return std::exchange(g_lines, {});
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_capturing_logger();
    // Drops lines left by earlier tests, which would otherwise upset the counts.
    take_lines();
    // Variables set in the shell that runs the tests would win over the file.
    for (const char* n : {"ZOTERO_API_KEY", "ZOTERO_USER_ID", "MY_KEY"}) env_.unset(n);
  }
  fsys::path write_secrets(const std::string& text, mode_t mode = 0600) {
    auto p = dir_.write("secrets.toml", text);
    // The mode is set explicitly, so it does not depend on the umask. The default 0600 keeps tests
    // about content free of permission warnings.
    fsys::permissions(p, static_cast<fsys::perms>(mode));
    return p;
  }
  TempDir dir_;
  EnvGuard env_;
};

constexpr const char* kBoth = "schema_version = 1\n[zotero]\napi_key = \"file-key\"\nuser_id = \"file-id\"\n";

TEST_F(SecretsTest, EachCredentialFromItsVariableElseTheFile) {
  struct Case {
    const char* name;
    std::optional<const char*> file;  // none: no file
    std::optional<const char*> key_env, id_env;
    const char* want_key;
    const char* want_id;
  };
  // Key and id are resolved separately, so they may come from different places. An empty variable
  // counts as unset and the file is asked, but an empty value in the file is accepted as the
  // answer.
  const Case cases[] = {
      {"both variables, no file", std::nullopt, "env-key", "env-id", "env-key", "env-id"},
      {"key from env, id from file", kBoth, "env-key", std::nullopt, "env-key", "file-id"},
      {"id from env, key from file", kBoth, std::nullopt, "env-id", "file-key", "env-id"},
      {"empty variable is unset", kBoth, "", "", "file-key", "file-id"},
      {"empty key in the file counts",
       "schema_version = 1\n[zotero]\napi_key = \"\"\nuser_id = \"u\"\n", std::nullopt, std::nullopt, "", "u"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Variables must not carry over between passes: the second row expects file-id although the
    // first row set ZOTERO_USER_ID.
    EnvGuard local;
    const auto path = d.path() / "secrets.toml";
    if (c.file) d.write("secrets.toml", *c.file);
    if (c.key_env) local.set("ZOTERO_API_KEY", *c.key_env);
    if (c.id_env) local.set("ZOTERO_USER_ID", *c.id_env);
    auto got = resolve_zotero_credentials(path, std::nullopt);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->api_key, c.want_key) << c.name;
    EXPECT_EQ(got->user_id, c.want_id) << c.name;
  }
}

TEST_F(SecretsTest, SectionRenamesTheVariablesAndTheFailureNamesThem) {
  const auto path = write_secrets("schema_version = 1\n");
  // Once the section names another variable, the usual one is no longer consulted.
  env_.set("ZOTERO_API_KEY", "ignored");
  env_.set("MY_KEY", "k");
  ZoteroSection section;
  section.api_key_env = "MY_KEY";
  section.user_id_env = "MY_ID";
  auto got = resolve_zotero_credentials(path, section);
  ASSERT_FALSE(got.has_value());
  // The key was found in MY_KEY and just the id is missing, yet the message names both variables
  // and the file. One missing half fails the whole lookup.
  EXPECT_EQ(got.error().message(),
            "Zotero credentials missing. Checked env vars MY_KEY and MY_ID, and secrets file " +
                path.string() + ". Run `tamrow cite zotero login` to set them, or export the env vars.");
}

TEST_F(SecretsTest, BrokenFileFailsEvenWithBothVariables) {
  env_.set("ZOTERO_API_KEY", "k");
  env_.set("ZOTERO_USER_ID", "u");
  // The string is never closed. The file is parsed even though the variables would suffice, so a
  // damaged file is reported instead of being hidden by the environment.
  const auto path = write_secrets("schema_version = 1\n[zotero]\napi_key = \"s3cr3t-value\n");
  auto got = resolve_zotero_credentials(path, std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse);
  // The report locates the problem but never shows the credential's line.
  EXPECT_EQ(got.error().message().find("s3cr3t"), std::string::npos) << got.error().message();
}

TEST_F(SecretsTest, ShapeErrors) {
  struct Case {
    const char* text;
    const char* contains;
  };
  // The zotero table may be absent, but once present it needs both fields. The schema version is
  // required, and "1" in quotes is not taken as a number.
  const Case cases[] = {
      {"schema_version = 1\n[zotero]\napi_key = \"k\"\n", "missing field `user_id`"},
      {"[zotero]\napi_key = \"k\"\nuser_id = \"u\"\n", "missing field `schema_version`"},
      {"schema_version = \"1\"\n", "expected u32"},
  };
  for (const auto& c : cases) {
    auto got = load_secrets(write_secrets(c.text));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse);
    EXPECT_NE(got.error().message().find(c.contains), std::string::npos) << got.error().message();
  }
}

TEST_F(SecretsTest, ShapeErrorsNeverRepeatWhatTheFileHolds) {
  // Each file puts a would-be credential where the reader fails on it.
  const char* const texts[] = {
      "schema_version = \"hunter2-token\"\n",
      "schema_version = 1\n[zotero]\napi_key = 42\nuser_id = \"hunter2-token\"\nhunter2-token = 1\n",
      "schema_version = 1\n[zotero]\napi_key = [\"hunter2-token\"]\nuser_id = \"u\"\n",
      "schema_version = 1\n[zotero]\napi_key = hunter2-token\n",
  };
  for (const char* text : texts) {
    auto got = load_secrets(write_secrets(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse) << text;
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos) << got.error().message();
    // Hiding the content must not cost the location: the line number is still needed to find the
    // mistake.
    EXPECT_NE(got.error().message().find("line "), std::string::npos) << got.error().message();
  }
}

TEST_F(SecretsTest, PermissionWarningGoesToTheLogWithoutValues) {
  struct Case {
    mode_t mode;
    bool warns;
  };
  // Read access for the group (0640) or for others (0604) warns; modes that admit just the owner
  // do not.
  for (const Case c : {Case{0640, true}, Case{0604, true}, Case{0600, false}, Case{0400, false}}) {
    const auto path = write_secrets(kBoth, c.mode);
    auto got = load_secrets(path);
    // Loose permissions do not stop the load: the warning comes beside a normal result.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->zotero, (ZoteroSecret{"file-key", "file-id"}));
    // Taking the lines on each pass limits the count below to this one load.
    const auto lines = take_lines();
    if (!c.warns) {
      EXPECT_TRUE(lines.empty()) << std::oct << c.mode;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << std::oct << c.mode;
    const std::string& line = lines[0];
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(kSecretsLogTarget)), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(kSecretsModeWarning)), std::string::npos) << line;
    // The mode is logged in octal, so 0640 reads mode=640 and not the decimal 416.
    EXPECT_NE(line.find(fmt::format("mode={:o}", c.mode)), std::string::npos) << line;
    EXPECT_NE(line.find(path.string()), std::string::npos) << line;
    EXPECT_EQ(line.find("file-key"), std::string::npos) << line;
  }
}

TEST_F(SecretsTest, MissingFileIsTheDefault) {
  auto got = load_secrets(dir_.path() / "none.toml");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Secrets{});
  EXPECT_TRUE(take_lines().empty());
  // Loading a missing file is not an error; the failure comes when credentials are asked for and
  // the variables are unset too.
  EXPECT_EQ(resolve_zotero_credentials(dir_.path() / "none.toml", std::nullopt).error().kind(),
            CiteErrorKind::ZoteroCredentialsMissing);
}

TEST_F(SecretsTest, SaveWritesPrivateFileThroughATemporary) {
  const auto path = dir_.path() / "root/secrets.toml";
  // A world-readable file of the user's under the name a fixed temporary
  // would take: the save neither reuses nor removes it.
  dir_.write("root/secrets.toml.tmp", "old");
  fsys::permissions(dir_.path() / "root/secrets.toml.tmp", static_cast<fsys::perms>(0666));
  Secrets s;
  s.schema_version = 3;
  s.zotero = ZoteroSecret{"k", "u"};
  ASSERT_TRUE(save_secrets(path, s).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. The new file must be private from
  // the save itself, with no later chmod by the caller.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir_.read("root/secrets.toml.tmp"), "old");
  // The folder holds just the two expected names, so the save's own temporary is gone.
  EXPECT_EQ(dir_.names("root"), (std::vector<std::string>{"secrets.toml", "secrets.toml.tmp"}));
  EXPECT_EQ(dir_.read("root/secrets.toml"),
            "schema_version = 3\n\n[zotero]\napi_key = \"k\"\nuser_id = \"u\"\n");
  auto back = load_secrets(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
  // Reading the saved file back raises no permission warning, so save and load agree on what
  // counts as private.
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(SecretsTest, UnknownTablesAreReadAndDroppedOnSave) {
  const auto path = write_secrets(std::string(kBoth) + "[other]\nx = 1\n");
  auto got = load_secrets(path);
  ASSERT_TRUE(got.has_value());
  // The save writes out the Secrets value and does not merge it into the old file, so a table that
  // Secrets does not model is lost.
  ASSERT_TRUE(save_secrets(path, *got).has_value());
  EXPECT_EQ(dir_.read("secrets.toml").find("other"), std::string::npos);
}

}  // namespace
}  // namespace tamrow::cite::config
