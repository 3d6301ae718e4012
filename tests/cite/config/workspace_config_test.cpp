/*
 * Checks that workspace settings survive being rendered, written as TOML and loaded back, and that
 * bad input is refused with an exact message. Most tests take the same path: write text to
 * .tamrow/config.toml under a fresh TempDir, call load_workspace_config on that folder, then
 * compare the parsed value or the error's kind and text. The last test needs no file: it hands
 * library sections straight to effective_library_path, with HOME set first so that the tilde cases
 * have one answer.
 */
#include "cite/config/workspace_config.hpp"

#include "paths/env_guard.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::cite::config {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;

// Complete except for the [render] table, so a test must append its own to get a loadable file.
// The window, 4294967295, is the largest number a u32 holds; one more is refused in Failures.
constexpr const char* kValidHead =
    "schema_version = 7\n"
    "[library]\npath = \"  \"\n"
    "[zotero]\n"
    "[audit]\nrequired_sources = [\"crossref\", \"arxiv\"]\nfreshness_window_days = 4294967295\n";

TEST(WorkspaceConfigTest, DefaultConfigRoundTrips) {
  TempDir t;
  auto text = render_workspace_config(default_workspace_config());
  ASSERT_TRUE(text.has_value());
  t.write(".tamrow/config.toml", *text);
  auto got = load_workspace_config(t.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, default_workspace_config());
}

TEST(WorkspaceConfigTest, OptionalKeysTakeDefaultsAndValuesAreKept) {
  TempDir t;
  t.write(".tamrow/config.toml", std::string(kValidHead) +
                                     "[render]\nbibliography_path = \"b.bib\"\nliterature_dir = \"/lit\"\n"
                                     "summaries_dir = \"s\"\nunknown = 1\n");
  auto got = load_workspace_config(t.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->schema_version, 7u);
  // The loader keeps a blank path as written. Treating blank as unset is left to
  // effective_library_path.
  EXPECT_EQ(got->library.path, "  ");
  EXPECT_EQ(got->zotero, ZoteroSection{});
  EXPECT_EQ(got->audit.freshness_window_days, 4294967295u);
  // The text above gives no scan_dir, so this value can only be the default.
  EXPECT_EQ(got->render.scan_dir, "latex");
}

TEST(WorkspaceConfigTest, Failures) {
  struct Case {
    const char* name;
    std::string text;
    const char* contains;
  };
  // Each text stops at one particular error, and which one wins matters. "empty tables" lacks keys
  // in several tables, yet the missing `path` of the first is reported. "window too large" has no
  // [library] at all, yet its bad number is reported, so a wrong value comes ahead of a missing
  // table.
  const Case cases[] = {
      {"empty", "", "missing field `schema_version`"},
      {"empty tables", "schema_version = 1\n[library]\n[zotero]\n[audit]\n[render]\n", "missing field `path`"},
      {"then audit", "schema_version = 1\n[library]\npath = \"p\"\n[zotero]\n[audit]\n[render]\n",
       "missing field `required_sources`"},
      {"missing table", "schema_version = 1\n[library]\npath = \"p\"\n[zotero]\n[audit]\n"
                        "required_sources = []\nfreshness_window_days = 1\n",
       "missing field `render`"},
      {"negative version", "schema_version = -1\n", "invalid value: integer `-1`, expected u32"},
      {"window too large", "schema_version = 1\n[audit]\nrequired_sources = []\nfreshness_window_days = 4294967296\n",
       "expected u32"},
      {"string for a boolean", "schema_version = 1\n[library]\npath = \"p\"\n[zotero]\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"absolute bibliography", std::string(kValidHead) +
                                    "[render]\nbibliography_path = \"/etc/x\"\nliterature_dir = \"l\"\nsummaries_dir = \"s\"\n",
       "a path relative to the project"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto path = t.write(".tamrow/config.toml", c.text);
    auto got = load_workspace_config(t.path());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse) << c.name;
    const std::string msg = got.error().message();
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this prefix, full file path included.
    EXPECT_EQ(msg.rfind("TOML parse error in " + path.string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(WorkspaceConfigTest, MissingFileIsEntryNotFoundAndUnreadableIsIo) {
  TempDir none;
  auto got = load_workspace_config(none.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "entry not found: .tamrow/config.toml in " + none.path().string());

  // A workspace folder without the file gives the same error kind as no folder at all.
  TempDir bare;
  fsys::create_directory(bare.path() / ".tamrow");
  EXPECT_EQ(load_workspace_config(bare.path()).error().kind(), CiteErrorKind::EntryNotFound);

  // A directory standing where the file should be does exist, so the failure is an I/O error and
  // not a missing entry.
  TempDir dir;
  fsys::create_directories(dir.path() / ".tamrow/config.toml");
  got = load_workspace_config(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "library I/O error: Is a directory");
}

TEST(WorkspaceConfigTest, LegacyWorkspaceDirectoryIsRead) {
  TempDir t;
  t.write(".vorlane/config.toml", *render_workspace_config(default_workspace_config()));
  auto got = load_workspace_config(t.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Nothing here wrote this path, so loading from the old folder also leaves a config under the
  // new one.
  EXPECT_TRUE(fsys::exists(t.path() / ".tamrow/config.toml"));
}

TEST(WorkspaceConfigTest, EffectiveLibraryPath) {
  testing::EnvGuard env;
  env.set("HOME", "/home/u");
  struct Case {
    const char* path;
    std::optional<fsys::path> want;
  };
  // Blanks around the path are trimmed first, then only a leading "~/" is expanded: " ~/lib "
  // becomes /home/u/lib, while "~" and "~lib" come back as they are.
  const Case cases[] = {
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {" ~/lib ", "/home/u/lib"},
      {"~", "~"},
      {"~lib", "~lib"},
      {"rel/lib", "rel/lib"},
  };
  for (const auto& c : cases) {
    LibrarySection s;
    s.path = c.path;
    EXPECT_EQ(effective_library_path(s), c.want) << "'" << c.path << "'";
  }
}

}  // namespace
}  // namespace tamrow::cite::config
