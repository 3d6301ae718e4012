// The data root is the user's, never a project's: with the default root,
// <home>/.tamrow is where the global configuration lives, and a command run
// from the home directory must not take it for a project's workspace, read
// its config.toml as a project's, or write a project's files into it.
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DataRootIsNoProject, CommandsFromHomeNeitherReadNorWriteItAsAProject) {
  Harness h;
  // The default root: <home>/.tamrow, holding the global configuration.
  h.set_env("TAMROW_ROOT", "");
  const sfs::path home = h.home();
  const sfs::path global = home / ".tamrow/config.toml";
  const std::string global_text = "[endpoints]\ncrossref = \"http://127.0.0.1:9\"\n";
  sfs::create_directories(global.parent_path());
  std::ofstream(global) << global_text;
  sfs::create_directories(home / "notes");
  // A project of its own below the home directory, whose file is broken.
  sfs::create_directories(home / "paper/.tamrow");
  std::ofstream(home / "paper/.tamrow/config.toml") << "schema_version = \n";

  struct Case {
    std::string name;
    sfs::path cwd;
    std::vector<std::string> args;
    bool ok;
    std::string err_has;  // empty: nothing to look for
  };
  const std::vector<Case> cases = {
      {"init the library from home", home, {"cite", "init"}, true, ""},
      {"list from home", home, {"cite", "list"}, true, ""},
      {"list below home", home / "notes", {"cite", "list"}, true, ""},
      {"status from home", home, {"cite", "status"}, true, ""},
      {"a project's broken file is said", home / "paper", {"cite", "list"}, false,
       "workspace config of " + (home / "paper").string()},
      {"render from home", home, {"cite", "render"}, false, "data root"},
      {"render naming home", home / "notes", {"cite", "render", "--project", home.string()}, false, "data root"},
      {"init from home", home, {"init", "mine"}, false, "data root"},
  };
  for (const auto& c : cases) {
    auto r = h.run({c.args, "", c.cwd, {}});
    ASSERT_TRUE(r.exit_code.has_value()) << c.name;
    EXPECT_EQ(*r.exit_code == 0, c.ok) << c.name << "\n" << r.out << r.err;
    if (c.ok) EXPECT_EQ(r.err.find("workspace config"), std::string::npos) << c.name << ": " << r.err;
    if (!c.err_has.empty()) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(slurp(global), global_text) << c.name;
    EXPECT_FALSE(sfs::exists(home / ".tamrow/workspace.json")) << c.name;
  }
}

}  // namespace
}  // namespace tamrow::testing
