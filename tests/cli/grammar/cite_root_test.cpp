// The library root a cite command runs against, and the sources of the
// Zotero API key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cite/config/workspace_config.hpp"
#include "cli/grammar/cite_library_root.hpp"
#include "cli/grammar/cite_secret_input.hpp"
#include "support/temp_dir.hpp"

namespace tamrow::cli {
namespace {

namespace fs = std::filesystem;
using tamrow::testing::TempDir;

// Sets (or, with nullopt, unsets) a variable for one test.
class ScopedEnv {
 public:
  // Reads the old value before writing the new one and copies it into a string, because setenv and
  // unsetenv may invalidate the pointer that getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // A null result leaves old_ empty, which keeps "was not set" apart from "was set to an empty
    // string".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back exactly what the constructor found, so a variable that was unset is unset again, not
  // left empty. Guards on the same name nest correctly because C++ destroys them in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not owned: the string must outlive the guard, which holds here because callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Starts from the default configuration and changes only the library path, so the text has every
// other field the loader may require. The path goes in untouched, spaces included. A render
// failure fails the test but still returns an empty string.
std::string config_naming(const std::string& library_path) {
  cite::config::WorkspaceConfig config = cite::config::default_workspace_config();
  config.library.path = library_path;
  auto text = cite::config::render_workspace_config(config);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Member order matters: dir comes first because the guards below it build their values from it,
// and reverse destruction restores the environment while dir still exists.
class LibraryRoot : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  // Sets the default library used when nothing else names one: data/library under the temporary
  // directory.
  ScopedEnv root{"TAMROW_ROOT", (dir / "data").string()};
  // Unset, together with the two legacy names below, so that a value in the developer's own shell
  // cannot decide a result.
  ScopedEnv library{"TAMROW_LIBRARY", std::nullopt};
  ScopedEnv legacy_library{"VORLANE_LIBRARY", std::nullopt};
  ScopedEnv legacy_root{"VORLANE_ROOT", std::nullopt};

  // For lookups that must succeed. The streamed r.error() is evaluated only when the check fails,
  // so it is never read from a successful result. A failure returns an empty path, which no
  // expected value in these tests equals.
  fs::path settle(const std::optional<fs::path>& given, const fs::path& start) {
    auto r = find_cite_library_root(given, start);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or("");
  }
};

TEST_F(LibraryRoot, TakesTheFirstSourceThatNamesOne) {
  // The spaces around the path must be trimmed, and the relative result is expected as written,
  // not joined to proj.
  dir.write("proj/.tamrow/config.toml", config_naming("  shelf/lib  "));
  fs::create_directories(dir / "proj/paper/sections");
  // A path of spaces alone counts as naming no library, so this project gets the default.
  dir.write("blank/.tamrow/config.toml", config_naming("   "));
  // The tilde expands through HOME, which the fixture points at home in the temporary directory.
  dir.write("home-rel/.tamrow/config.toml", config_naming("~/lib"));
  dir.write("broken/.tamrow/config.toml", "schema_version = 1\n[library]\n");
  dir.write("legacy/.vorlane/config.toml", config_naming("/srv/legacy-lib"));
  fs::create_directories(dir / "bare/.tamrow");
  fs::create_directories(dir / "plain/sub");
  // A nested project without configuration hides the one above it.
  fs::create_directories(dir / "proj/inner/.tamrow");

  const fs::path fallback = dir / "data/library";
  struct Case {
    std::optional<fs::path> given;
    std::string start;
    fs::path expected;
  };
  const Case cases[] = {
      {fs::path("rel/lib"), "proj", "rel/lib"},  // as given, never resolved
      {std::nullopt, "proj", "shelf/lib"},
      {std::nullopt, "proj/paper/sections", "shelf/lib"},
      {std::nullopt, "proj/inner", fallback},
      {std::nullopt, "blank", fallback},
      {std::nullopt, "home-rel", dir / "home/lib"},
      {std::nullopt, "legacy", "/srv/legacy-lib"},
      {std::nullopt, "bare", fallback},
      {std::nullopt, "plain/sub", fallback},
  };
  for (const Case& c : cases) EXPECT_EQ(settle(c.given, dir / c.start), c.expected) << c.start;
}

// A configuration that is there but does not load stops the command with
// the file and the reason; it never sends the command to another library.
// One whose bibliography climbs out of the project (a monorepo's shared
// file) loads.
TEST_F(LibraryRoot, ConfigThatDoesNotLoadIsAnErrorNotAnotherLibrary) {
  // The [library] table is there but has no path, so loading gets as far as the missing field that
  // the message must name.
  dir.write("broken/.tamrow/config.toml", "schema_version = 1\n[library]\n");
  auto broken = find_cite_library_root(std::nullopt, dir / "broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find((dir / "broken/.tamrow/config.toml").string()), std::string::npos)
      << broken.error().message();
  EXPECT_NE(broken.error().message().find("missing field `path`"), std::string::npos) << broken.error().message();
  // The failed lookup must not have created the default library on its way out.
  EXPECT_FALSE(fs::exists(dir / "data/library"));

  cite::config::WorkspaceConfig config = cite::config::default_workspace_config();
  config.library.path = "shelf";
  config.render.bibliography_path = "../shared/refs.bib";
  auto text = cite::config::render_workspace_config(config);
  ASSERT_TRUE(text.has_value());
  dir.write("mono/paper/.tamrow/config.toml", *text);
  EXPECT_EQ(settle(std::nullopt, dir / "mono/paper"), "shelf");
}

TEST_F(LibraryRoot, DefaultFollowsTheLibraryVariable) {
  // Covers the fixture's guard on the same variable. This one ends first and unsets it again, then
  // the fixture restores the original.
  ScopedEnv lib{"TAMROW_LIBRARY", (dir / "elsewhere").string()};
  fs::create_directories(dir / "plain");
  dir.write("proj/.tamrow/config.toml", config_naming("shelf"));
  // The variable names the library itself, so no "library" is appended, and it wins over
  // TAMROW_ROOT, which is still set.
  EXPECT_EQ(settle(std::nullopt, dir / "plain"), dir / "elsewhere");
  // The variable moves only the default: a configured project and
  // --library still come first.
  EXPECT_EQ(settle(std::nullopt, dir / "proj"), "shelf");
  EXPECT_EQ(settle(fs::path("L"), dir / "proj"), "L");
}

TEST_F(LibraryRoot, AnEntryOfAnyKindMarksTheProject) {
  // A file named .tamrow stops the walk as a directory would; its
  // configuration then cannot load, so the default applies.
  dir.write("outer/.tamrow/config.toml", config_naming("outer-lib"));
  // The parent holds a loadable configuration, so getting the default here and not outer-lib shows
  // that the search stopped at the file.
  dir.write("outer/file-marked/.tamrow", "");
  EXPECT_EQ(settle(std::nullopt, dir / "outer/file-marked"), dir / "data/library");
  EXPECT_EQ(settle(std::nullopt, dir / "outer"), "outer-lib");
}

// ---- the Zotero API key ------------------------------------------------------

using Login = args::cite::zotero::Login;

Login typed(std::string key) {
  Login l;
  l.api_key = std::move(key);
  return l;
}
Login from_stdin(std::optional<std::string> user_id = std::nullopt) {
  Login l;
  l.user_id = std::move(user_id);
  l.api_key_stdin = true;
  return l;
}
Login from_env(std::string var) {
  Login l;
  l.api_key_env = std::move(var);
  return l;
}

// Replaces the process environment with a fixed lookup covering the three outcomes: set, set but
// empty, and not set. The stream is only borrowed, so it must outlive the returned value.
SecretSources sources(std::istream* in, bool terminal = false) {
  SecretSources s;
  s.in = in;
  s.in_is_terminal = terminal;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    if (name == "ZOTERO_API_KEY") return "env-secret";
    if (name == "EMPTY") return "";
    return std::nullopt;
  };
  return s;
}

TEST(ZoteroKey, ComesFromTheChosenSource) {
  struct Case {
    Login login;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {typed("typed"), "piped\n", "typed"},
      {Login{}, "piped\n", std::nullopt},  // no source: the login prompts
      {from_stdin("u"), "piped-secret\nsecond line\n", "piped-secret"},
      {from_stdin("u"), "crlf-secret\r\n", "crlf-secret"},
      {from_stdin("u"), "no-newline", "no-newline"},
      {from_env("ZOTERO_API_KEY"), "", "env-secret"},
      {from_env("EMPTY"), "", ""},  // refused later as empty
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    // Works on a copy because the call fills in the login it is given, while the table stays const
    // for the user_id comparison.
    Login login = c.login;
    auto r = take_login_api_key(login, sources(&in));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(login.api_key, c.expected) << c.input;
    EXPECT_EQ(login.user_id, c.login.user_id);
  }
}

TEST(ZoteroKey, RefusalsNeverHoldTheKey) {
  struct Case {
    Login login;
    std::string input;
    bool terminal;
    std::string contains;
  };
  const Case cases[] = {
      {from_stdin(), "", false, "standard input held no API key"},
      {from_stdin(), "typed-on-tty\n", true, "standard input is a terminal"},
      {from_env("MISSING"), "", false, "environment variable MISSING is not set"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    Login login = c.login;
    auto r = take_login_api_key(login, sources(&in, c.terminal));
    ASSERT_FALSE(r.has_value()) << c.contains;
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("typed-on-tty"), std::string::npos);
    // A refusal must leave the login without a key, not with an empty one.
    EXPECT_EQ(login.api_key, std::nullopt);
  }
  // A terminal is not read at all: the key stays there for the prompt.
  std::istringstream in("typed-on-tty\n");
  Login login = from_stdin();
  ASSERT_FALSE(take_login_api_key(login, sources(&in, true)).has_value());
  std::string left;
  // Reading the full line back proves that the refused call consumed none of it.
  std::getline(in, left);
  EXPECT_EQ(left, "typed-on-tty");
}

}  // namespace
}  // namespace tamrow::cli
