/*
 * Loads the global configuration from a given path, works out contact and service addresses from
 * it and renders it back to TOML. A missing file is created with the defaults, whereas an existing
 * one is read with defaults filling its gaps and is left as it was. The rendered default text is
 * shared by the first-load and endpoint tests, so a change to a default or to the layout shows up
 * in both. Empty strings stand for unset addresses in the lookups.
 */
#include "cite/config/global_config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace tamrow::cite::config {
namespace {

namespace fsys = std::filesystem;
using testing::TempDir;

// The exact bytes of a new file, including order and blank lines. There is no [endpoints] table
// here although the loader accepts one.
constexpr const char* kDefaultFile =
    "schema_version = 1\n"
    "\n"
    "[user]\n"
    "name = \"\"\n"
    "\n"
    "[user.email]\n"
    "default = \"\"\n"
    "crossref = \"\"\n"
    "openalex = \"\"\n"
    "arxiv = \"\"\n"
    "unpaywall = \"\"\n"
    "zotero = \"\"\n"
    "openlibrary = \"\"\n"
    "google_books = \"\"\n"
    "\n"
    "[user.defaults]\n"
    "auto_push_agent_finds_to_zotero = false\n"
    "audit_required_sources = [\"crossref\"]\n"
    "audit_freshness_window_days = 90\n";

TEST(GlobalConfigTest, FirstLoadWritesEveryDefaultAndReadsItBack) {
  TempDir t;
  // Neither deep nor er exists yet, so the load has to create the folders as well as the file.
  const auto path = t.path() / "deep/er/config.toml";
  auto first = load_global_config(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, GlobalConfig{});
  EXPECT_EQ(t.read("deep/er/config.toml"), kDefaultFile);
  auto second = load_global_config(path);
  ASSERT_TRUE(second.has_value());
  // The second load reads the file just written, which shows that writing and reading agree on
  // each default.
  EXPECT_EQ(*second, *first);
}

TEST(GlobalConfigTest, AbsentKeysTakeTheirDefaults) {
  struct Case {
    const char* name;
    const char* text;
    // Each case states its difference from the defaults, so fields it does not name are checked to
    // have kept theirs.
    std::function<void(GlobalConfig&)> expect;  // changes from the defaults
  };
  // A partly filled table keeps the defaults of its other keys. An absent list and an empty one
  // differ: without the key the sources are crossref, with [] there are none. Unknown keys are
  // accepted at each level, and a known key beside them is still read.
  const Case cases[] = {
      {"empty file", "", [](GlobalConfig&) {}},
      {"only a version", "schema_version = 2\n", [](GlobalConfig& c) { c.schema_version = 2; }},
      {"user without defaults", "[user]\nname = \"Ada\"\n", [](GlobalConfig& c) { c.user.name = "Ada"; }},
      {"one default set", "[user.defaults]\naudit_freshness_window_days = 30\n",
       [](GlobalConfig& c) { c.user.defaults.audit_freshness_window_days = 30; }},
      {"empty source list stays empty", "[user.defaults]\naudit_required_sources = []\n",
       [](GlobalConfig& c) { c.user.defaults.audit_required_sources.clear(); }},
      {"unknown keys everywhere",
       "x = 1\n[user]\ny = 2\n[user.email]\nz = 3\ncrossref = \"a@b\"\n[user.defaults]\nw = []\n",
       [](GlobalConfig& c) { c.user.email.crossref = "a@b"; }},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto path = t.write("config.toml", c.text);
    GlobalConfig want;
    c.expect(want);
    auto got = load_global_config(path);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, want) << c.name;
    EXPECT_EQ(t.read("config.toml"), c.text) << c.name << ": an existing file is never rewritten";
  }
}

TEST(GlobalConfigTest, FailuresByVariant) {
  TempDir t;
  t.write("neg.toml", "[user.defaults]\naudit_freshness_window_days = -1\n");
  t.write("str.toml", "user = \"me\"\n");
  t.write("dup.toml", "schema_version = 1\nschema_version = 2\n");
  // The byte E9 followed by a quote is not valid UTF-8. The file fails while being read as text,
  // before TOML parsing, so the error kind is Io.
  t.write("latin1.toml", "[user]\nname = \"\xe9\"\n");
  // Opening a directory is not the same as finding no file: no default may be written in its
  // place.
  fsys::create_directory(t.path() / "dir.toml");
  t.write("plain", "");
  struct Case {
    const char* file;
    CiteErrorKind kind;
    const char* contains;
  };
  const Case cases[] = {
      {"neg.toml", CiteErrorKind::TomlParse, "invalid value: integer `-1`, expected u32"},
      {"str.toml", CiteErrorKind::TomlParse, "expected struct User"},
      {"dup.toml", CiteErrorKind::TomlParse, "TOML parse error at line 2"},
      {"latin1.toml", CiteErrorKind::Io, "library I/O error: "},
      {"dir.toml", CiteErrorKind::Io, "library I/O error: Is a directory"},
      // The parent "directory" is a file, so the default cannot be written.
      {"plain/config.toml", CiteErrorKind::Io, "library I/O error: "},
  };
  for (const auto& c : cases) {
    const auto path = t.path() / c.file;
    auto got = load_global_config(path);
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_EQ(got.error().kind(), c.kind) << c.file;
    const std::string msg = got.error().message();
    EXPECT_NE(msg.find(c.contains), std::string::npos) << c.file << ": " << msg;
    // The path at the start of the message is required for parse errors; the I/O rows are held
    // just to their own opening.
    if (c.kind == CiteErrorKind::TomlParse) {
      EXPECT_EQ(msg.rfind("TOML parse error in " + path.string() + ": ", 0), 0u) << msg;
    }
  }
}

TEST(GlobalConfigTest, ContactAddressFallsBackToDefault) {
  GlobalConfig c;
  // A fresh configuration holds empty strings, and those give no address instead of an empty one.
  EXPECT_EQ(contact_email_for(c, EmailService::Crossref), std::nullopt);
  c.user.email.default_ = "d@x";
  EXPECT_EQ(contact_email_for(c, EmailService::Crossref), "d@x");
  c.user.email.crossref = "c@x";
  // The service's own address wins over the default, and the lookup is made per service: Google
  // Books still gets d@x after Crossref has its own.
  EXPECT_EQ(contact_email_for(c, EmailService::Crossref), "c@x");
  EXPECT_EQ(contact_email_for(c, EmailService::GoogleBooks), "d@x");
  c.user.email.google_books = "g@x";
  EXPECT_EQ(contact_email_for(c, EmailService::GoogleBooks), "g@x");
}

TEST(GlobalConfigTest, EndpointsPointClientsElsewhereAndStayOutOfNewFiles) {
  TempDir t;
  const auto path = t.write("config.toml",
                            "[endpoints]\n"
                            "crossref = \"http://127.0.0.1:9/\"\n"
                            "arxiv = \"\"\n"
                            "hudoc = \"http://127.0.0.1:8\"\n");
  auto cfg = load_global_config(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // The third argument is the built-in address, used when the file gives none. The trailing slash
  // is removed so that paths can be joined to the result.
  EXPECT_EQ(service_base_url(*cfg, EndpointService::Crossref, "https://api.crossref.org"),
            "http://127.0.0.1:9");
  // An empty value means "not set", like the contact addresses.
  EXPECT_EQ(service_base_url(*cfg, EndpointService::Arxiv, "https://export.arxiv.org"),
            "https://export.arxiv.org");
  // Orcid has no key in the table at all and falls back just as the empty arxiv value does.
  EXPECT_EQ(service_base_url(*cfg, EndpointService::Orcid, "https://pub.orcid.org"), "https://pub.orcid.org");
  EXPECT_EQ(service_base_url(*cfg, EndpointService::Hudoc, "https://hudoc.echr.coe.int"), "http://127.0.0.1:8");

  // Written back, the table survives; the default document never has it.
  auto text = render_global_config(*cfg);
  ASSERT_TRUE(text.has_value());
  // The slash is still there: trimming happens on lookup, and the stored value is written back as
  // the user typed it.
  EXPECT_NE(text->find("[endpoints]\ncrossref = \"http://127.0.0.1:9/\""), std::string::npos) << *text;
  auto plain = render_global_config(GlobalConfig{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, kDefaultFile);
}

TEST(GlobalConfigTest, EndpointOfTheWrongTypeFails) {
  TempDir t;
  // Unlike an empty string, a number is not taken as unset; one such value fails the whole load.
  const auto path = t.write("config.toml", "[endpoints]\ncrossref = 5\n");
  auto cfg = load_global_config(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_NE(cfg.error().message().find("invalid type: integer `5`"), std::string::npos) << cfg.error().message();
}

}  // namespace
}  // namespace tamrow::cite::config
