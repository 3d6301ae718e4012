/*
 * Reads .tamrow.toml from one project folder and reports one of three outcomes: an error, no
 * metadata, or metadata whose fields may each be unset. The result is therefore an optional inside
 * a result, and both layers must be checked before a field is read. A file under the legacy name
 * is used when the new one is absent. Each case builds its own folder, because the file names are
 * fixed and loading can change what is on disk.
 */
#include "cite/config/project_meta.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::cite::config {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;

TEST(ProjectMetaTest, ReadsBothSectionsInAnyForm) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> bibliography, lean_root;
  };
  // An unset value and an empty one stay apart: bibliography = "" gives an empty string, not
  // nullopt. Inline tables and dotted keys are other TOML spellings of the same sections. Values
  // are not trimmed and ~ is not expanded, so that is left to whoever uses them.
  const Case cases[] = {
      {"empty", "", std::nullopt, std::nullopt},
      {"other tables only", "[other]\nx = 1\n", std::nullopt, std::nullopt},
      {"empty bibliography is set", "[citation_audit]\nbibliography = \"\"\n", "", std::nullopt},
      {"inline table, extra key", "formalize = { lean_root = \"proof\", extra = 1 }\n", std::nullopt, "proof"},
      {"dotted keys", "citation_audit.bibliography = \"refs/main.bib\"\nformalize.lean_root = \"/abs\"\n",
       "refs/main.bib", "/abs"},
      {"values kept verbatim", "[formalize]\nlean_root = \" ~/x \"\n", std::nullopt, " ~/x "},
  };
  for (const auto& c : cases) {
    TempDir t;
    t.write(".tamrow.toml", c.text);
    auto got = load_project_meta(t.path());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // Even an empty file counts as metadata; the inner optional is empty when there is no file.
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ((*got)->citation_audit.bibliography, c.bibliography) << c.name;
    EXPECT_EQ((*got)->formalize.lean_root, c.lean_root) << c.name;
  }
}

TEST(ProjectMetaTest, NoFileMeansNoMetadataAndParentsAreNotConsulted) {
  TempDir t;
  t.write(".tamrow.toml", "[formalize]\nlean_root = \"up\"\n");
  fsys::create_directory(t.path() / "sub");
  // The parent folder holds a valid file, and the search must not climb to it.
  auto got = load_project_meta(t.path() / "sub");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(ProjectMetaTest, LegacyFileIsTakenOverOnlyWhenAlone) {
  TempDir alone;
  alone.write(".vorlane.toml", "[formalize]\nlean_root = \"old\"\n");
  auto got = load_project_meta(alone.path());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->formalize.lean_root, "old");
  // Loading is not read-only here: after its values are taken, the legacy file is gone from the
  // folder.
  EXPECT_FALSE(fsys::exists(alone.path() / ".vorlane.toml"));

  TempDir both;
  both.write(".tamrow.toml", "[formalize]\nlean_root = \"new\"\n");
  both.write(".vorlane.toml", "[formalize]\nlean_root = \"old\"\n");
  got = load_project_meta(both.path());
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->formalize.lean_root, "new");
  // With both present the new file wins, and the legacy one keeps its content.
  EXPECT_EQ(both.read(".vorlane.toml"), "[formalize]\nlean_root = \"old\"\n");
}

TEST(ProjectMetaTest, Failures) {
  struct Case {
    const char* name;
    const char* text;  // null: a directory named .tamrow.toml
    const char* prefix;
    const char* contains;
  };
  // The prefix tells the stage: "read" covers the directory and the byte FF, which never occurs in
  // UTF-8, and "parse" covers syntax, types and values. An absolute bibliography is refused,
  // though an absolute lean_root is accepted in the first test.
  const Case cases[] = {
      {"directory", nullptr, "read ", "Is a directory"},
      {"not UTF-8", "[formalize]\nlean_root = \"\xff\"\n", "read ", "valid UTF-8"},
      {"syntax", "[formalize\n", "parse ", "TOML parse error at line 1"},
      {"wrong type", "[formalize]\nlean_root = 3\n", "parse ", "expected a string"},
      {"duplicate key", "[formalize]\nlean_root = \"a\"\nlean_root = \"b\"\n", "parse ", "line 3"},
      {"absolute bibliography", "[citation_audit]\nbibliography = \"/etc/passwd\"\n", "parse ",
       "a path relative to the project"},
  };
  for (const auto& c : cases) {
    TempDir t;
    if (c.text)
      t.write(".tamrow.toml", c.text);
    else
      fsys::create_directory(t.path() / ".tamrow.toml");
    auto got = load_project_meta(t.path());
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string msg = got.error().message();
    // The message must open with the stage and the full path, so a user with several projects
    // knows which file to mend.
    EXPECT_EQ(msg.rfind(c.prefix + (t.path() / ".tamrow.toml").string() + ": ", 0), 0u) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << c.name << ": " << msg;
  }
}

}  // namespace
}  // namespace tamrow::cite::config
