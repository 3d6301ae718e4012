/*
 * Loads collections.toml from a library folder into a registry, queries or changes the registry in
 * memory, and saves it again. Loading tolerates disorder and foreign keys, while saving writes one
 * fixed form, so a load and save may change the text but not the collections. Each case uses its
 * own temporary folder and the file on disk is the one link between load and save.
 */
#include "cite/config/collections.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrow::cite::config {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;

TEST(CollectionsTest, LoadsLenientlyAndSavesCanonically) {
  TempDir lib;
  lib.write("collections.toml",
            "other = 1\n"
            "[collections]\n"
            "a = [\"k2\", \"k1\", \"k2\"]\n"
            "\"author:A1\" = [\"x\"]\n"
            "Z = []\n");
  auto reg = load_collections(lib.path());
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  // The file lists k2, k1, k2; members come back sorted and without the repeat.
  EXPECT_EQ(collection_members(*reg, "a"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(reg->collections.count("Z"));
  // Names are case-sensitive, and asking for an unknown collection gives an empty list, not an
  // error.
  EXPECT_TRUE(collection_members(*reg, "A").empty());

  ASSERT_TRUE(save_collections(*reg, lib.path()).has_value());
  // Names sort by byte value, so Z comes before a. A name with a colon needs quotes in TOML. Two
  // members are spread over lines while one stays inline, and the foreign key is gone.
  EXPECT_EQ(lib.read("collections.toml"),
            "[collections]\n"
            "Z = []\n"
            "a = [\n"
            "    \"k1\",\n"
            "    \"k2\",\n"
            "]\n"
            "\"author:A1\" = [\"x\"]\n");
  auto back = load_collections(lib.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *reg);
}

TEST(CollectionsTest, EmptyOrAbsentFile) {
  TempDir lib;
  for (const char* text : {"", "title = \"x\"\n"}) {
    lib.write("collections.toml", text);
    auto reg = load_collections(lib.path());
    ASSERT_TRUE(reg.has_value());
    EXPECT_TRUE(reg->collections.empty());
  }
  TempDir none;
  // Loading a library without the file succeeds and creates nothing; the file appears at the first
  // save, with its table header even when empty.
  auto reg = load_collections(none.path());
  ASSERT_TRUE(reg.has_value());
  EXPECT_TRUE(reg->collections.empty());
  EXPECT_FALSE(fsys::exists(none.path() / "collections.toml"));
  ASSERT_TRUE(save_collections(*reg, none.path()).has_value());
  EXPECT_EQ(none.read("collections.toml"), "[collections]\n");
}

TEST(CollectionsTest, AddMember) {
  CollectionRegistry reg;
  EXPECT_TRUE(add_collection_member(reg, "author:1", "k"));
  // The result tells whether the registry changed, so a repeated member gives false.
  EXPECT_FALSE(add_collection_member(reg, "author:1", "k"));
  EXPECT_EQ(collection_members(reg, "author:1"), std::vector<std::string>{"k"});
}

TEST(CollectionsTest, Failures) {
  struct Case {
    const char* text;
    const char* contains;
  };
  const Case cases[] = {
      {"[collections]\na = \"k\"\n", "expected a sequence"},
      {"collections = 3\n", "expected a map"},
      {"[collections]\na = [1]\n", "expected a string"},
      {"[collections]\na = []\na = []\n", "TOML parse error at line 3"},
  };
  for (const auto& c : cases) {
    TempDir lib;
    const auto path = lib.write("collections.toml", c.text);
    auto got = load_collections(lib.path());
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), CiteErrorKind::TomlParse);
    const std::string msg = got.error().message();
    EXPECT_EQ(msg.rfind("TOML parse error in " + path.string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
  }

  TempDir t;
  // Saving does not create a missing library folder: it fails and leaves nothing behind.
  auto missing_root = save_collections(CollectionRegistry{}, t.path() / "nope");
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error().kind(), CiteErrorKind::Io);
  EXPECT_FALSE(fsys::exists(t.path() / "nope"));
}

}  // namespace
}  // namespace tamrow::cite::config
