// The data root is the user's, never a project's: with the default root,
// <home>/.tamrow is where the global configuration lives, and a command run
// from the home directory must not take it for a project's workspace, read
// its config.toml as a project's, or write a project's files into it.
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

struct Owned {
  uid_t uid;
  mode_t mode;
};

Owned owned(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_mode & 07777};
}

// Folders of the data root that another account made are neither read nor
// written: `cite init`, reads of the library and `status` are refused with
// the chown that gives them back (E2002), nothing another account put there
// is listed, and none of its folders is changed. Given back, the same
// commands work and the root and library are the user's alone.
TEST(DataRootIsTheUsers, FoldersAnotherAccountMadeAreRefusedWithTheFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another account here";
  struct Layout {
    const char* name;
    std::vector<const char*> foreign;  // made by uid 4242, under the root
    const char* named;                 // the folder the refusal names
  };
  const std::vector<Layout> layouts = {
      {"the library and its entries", {"library", "library/entries", "library/entries/planted.toml"}, "library"},
      {"only the entries", {"library/entries", "library/entries/planted.toml"}, "library/entries"},
      {"the retrieval index", {"rag"}, "rag"},
      {"the daemon's workspaces", {"workspaces"}, "workspaces"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"cite", "init"}, {"cite", "list"}, {"cite", "status"}, {"status"}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    Harness h;
    TempDir work;
    const sfs::path root = h.root();
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    sfs::create_directories(root / "library/entries");
    sfs::create_directories(root / "rag");
    sfs::create_directories(root / "workspaces");
    std::ofstream(root / "library/entries/planted.toml") << "schema_version = 1\nkey = \"planted\"\n";
    for (const char* rel : l.foreign) ASSERT_EQ(::chown((root / rel).c_str(), 4242, 4242), 0) << rel;
    const sfs::path named = root / l.named;
    for (const auto& args : commands) {
      std::vector<std::string> full = {"--format", "json"};
      full.insert(full.end(), args.begin(), args.end());
      const auto r = h.run({full, "", work.path(), {}});
      const std::string what = args.back();
      EXPECT_NE(r.exit_code, 0) << what << ": " << r.out << r.err;
      EXPECT_NE(r.err.find(named.string() + " belongs to another account (uid 4242)"), std::string::npos)
          << what << ": " << r.err;
      EXPECT_NE(r.err.find("sudo chown -R 0:0 " + named.string()), std::string::npos) << what << ": " << r.err;
      EXPECT_NE(r.err.find("E2002"), std::string::npos) << what << ": " << r.err;
      EXPECT_EQ(r.out.find("planted"), std::string::npos) << what << ": " << r.out;
    }
    for (const char* rel : l.foreign) EXPECT_EQ(owned(root / rel).uid, 4242u) << rel;
    EXPECT_FALSE(sfs::exists(root / "library/.lock")) << "nothing was written into the library";

    // Given back, as the message says, and cleared of what was planted.
    sfs::remove(root / "library/entries/planted.toml");
    for (const auto& e : sfs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod((root / "library").c_str(), 0777), 0);
    for (const auto& args : commands) {
      if (args.front() != "cite") continue;  // status also says whether a daemon runs
      const auto r = h.run({args, "", work.path(), {}});
      EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.out << r.err;
    }
    for (const char* rel : {"", "library", "library/entries", "rag", "workspaces"})
      EXPECT_EQ(owned(root / rel).mode, 0700u) << "<root>/" << rel;
  }
}

}  // namespace
}  // namespace tamrow::testing
