// The install migration over fixture installs in temporary folders: what is
// copied and what is passed over, the environment files and profile hooks
// (read back by the real shells), paths that would turn a shell start file
// into code, and the `claude` registration against fake programs.
#include "cli/commands/migrate.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/fake_exe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tamrow::cli::commands {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeBin;
using testing::TempDir;

std::string slurp(const sfs::path& p) {
  auto t = fs::read_file(p);
  EXPECT_TRUE(t.has_value()) << p;
  return t ? *t : std::string();
}

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An unpacked release: the two programs, two companions, and one worker
// tree with its provisioned environment, a byte-code cache and a link.
struct Install {
  TempDir top;
  sfs::path src = top / "tamrow-1.0";
  sfs::path root = top / "data root";
  sfs::path home = top / "home";
  FakeBin bin;

  Install() {
    top.write("tamrow-1.0/tamrow", "program");
    top.write("tamrow-1.0/tamrow-daemon", "daemon");
    top.write("tamrow-1.0/manifest.json", "{}");
    top.write("tamrow-1.0/AGENTS.md", "agents");
    top.write("tamrow-1.0/README.txt", "not ours to copy");
    sfs::permissions(src / "tamrow", sfs::perms(0755));
    sfs::permissions(src / "tamrow-daemon", sfs::perms(0750));
    top.write("tamrow-1.0/tamrow-ml-worker/worker.py", "print()");
    top.write("tamrow-1.0/tamrow-ml-worker/pkg/mod.py", "x = 1");
    top.write("tamrow-1.0/tamrow-ml-worker/pkg/__pycache__/mod.pyc", "bytes");
    top.write("tamrow-1.0/tamrow-ml-worker/.venv/bin/python", "venv");
    top.write("tamrow-1.0/tamrow-ml-worker/pkg/.venv", "a file of that name is copied");
    sfs::create_symlink("worker.py", src / "tamrow-ml-worker" / "alias.py");
    sfs::create_directories(home);
  }

  MigrateSettings settings() const {
    MigrateSettings s;
    s.source_dir = src;
    s.data_root = root;
    s.home = home;
    s.path_value = bin.dir().string();
    s.client_timeout = 5s;
    return s;
  }
};

std::vector<MigrateStep> steps_of(const MigrateReport& r) { return r.steps; }

TEST(MigrateFiles, ListsRegularFilesOnlyAndSkipsEnvironmentsAndCaches) {
  Install in;
  std::vector<sfs::path> files;
  ASSERT_TRUE(list_files_for_migration(in.src, in.src / "tamrow-ml-worker", files).has_value());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<sfs::path>{"tamrow-ml-worker/pkg/.venv", "tamrow-ml-worker/pkg/mod.py",
                                           "tamrow-ml-worker/worker.py"}));
  auto missing = list_files_for_migration(in.src, in.src / "nope", files);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("reading " + (in.src / "nope").string() + ": ", 0), 0u)
      << missing.error().message();
}

// A dry run plans and touches nothing; the run copies, moves the .venv,
// writes the environment files and hooks the profiles that exist; a second
// run copies again but finds the .venv moved and the hooks in place.
TEST(MigrateUnpacked, DryRunThenRunThenRunAgain) {
  Install in;
  in.top.write("home/.profile", "export EDITOR=vi\n");
  in.top.write("home/.bashrc", "alias ll='ls -l'");  // no final newline
  const std::string recorded = (in.top / "claude.log").string();
  in.bin.add("claude", "#!/bin/sh\necho \"$* stdin=$(readlink /proc/self/fd/0)\" >> '" + recorded + "'\n");
  const std::string managed = (in.root / "bin").string();
  const std::string env = (in.root / "env").string();

  auto dry = migrate_install(MigrateArgs{true, false, false}, in.settings());
  ASSERT_TRUE(dry.has_value()) << dry.error().message();
  EXPECT_EQ(dry->kind, "unpacked");
  EXPECT_EQ(dry->reason, "an unpacked tarball");
  EXPECT_EQ(steps_of(*dry), (std::vector<MigrateStep>{
                                {"copy", "7 file(s) to " + managed, std::nullopt},
                                {"move", managed + "/tamrow-ml-worker/.venv", std::nullopt},
                                {"write", env, std::nullopt},
                                {"hook", "the shell profiles that exist", std::nullopt},
                                {"register", "tamrow at user scope, replacing any existing entry", std::nullopt},
                            }));
  EXPECT_TRUE(dry->notes.empty());
  EXPECT_FALSE(sfs::exists(in.root));
  EXPECT_FALSE(sfs::exists(recorded));
  EXPECT_EQ(slurp(in.home / ".profile"), "export EDITOR=vi\n");

  auto run = migrate_install(MigrateArgs{false, false, false}, in.settings());
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(steps_of(*run), (std::vector<MigrateStep>{
                                {"copy", "7 file(s) to " + managed, std::nullopt},
                                {"move", managed + "/tamrow-ml-worker/.venv", std::nullopt},
                                {"write", env, std::nullopt},
                                {"hook", ".profile, .bashrc", std::nullopt},
                                {"register", "tamrow at user scope", std::nullopt},
                            }));
  ASSERT_EQ(run->notes.size(), 1u);
  EXPECT_EQ(run->notes[0], "the Tamrow files in " + in.src.string() +
                               " are unused now. Nothing here removed them, and nothing else in that directory was "
                               "read or moved");
  EXPECT_EQ(slurp(in.root / "bin/tamrow"), "program");
  EXPECT_EQ(mode_of(in.root / "bin/tamrow"), 0755u);
  EXPECT_EQ(mode_of(in.root / "bin/tamrow-daemon"), 0750u);
  EXPECT_EQ(slurp(in.root / "bin/tamrow-ml-worker/pkg/.venv"), "a file of that name is copied");
  for (const char* absent : {"README.txt", "tamrow-ml-worker/alias.py", "tamrow-ml-worker/pkg/__pycache__",
                             "libonnxruntime.so.1"})
    EXPECT_FALSE(sfs::exists(in.root / "bin" / absent)) << absent;
  EXPECT_EQ(slurp(in.root / "bin/tamrow-ml-worker/.venv/bin/python"), "venv");
  EXPECT_FALSE(sfs::exists(in.src / "tamrow-ml-worker/.venv"));
  EXPECT_TRUE(sfs::exists(in.src / "tamrow"));  // copied, never moved

  const std::string hook = "if [ -f \"" + env + "\" ]; then . \"" + env + "\"; fi";
  EXPECT_EQ(slurp(in.root / "env"),
            "#!/bin/sh\n# Tamrow environment. Written by `tamrow migrate`; edits are overwritten.\n"
            "case \":${PATH}:\" in\n    *:\"" + managed + "\":*) ;;\n    *) export PATH=\"" + managed +
                ":$PATH\" ;;\nesac\n");
  EXPECT_EQ(slurp(in.root / "env.fish"),
            "# Tamrow environment. Written by `tamrow migrate`; edits are overwritten.\nif not contains -- \"" +
                managed + "\" $PATH\n    set -gx PATH \"" + managed + "\" $PATH\nend\n");
  EXPECT_EQ(slurp(in.home / ".profile"), "export EDITOR=vi\n\n" + hook + "\n");
  EXPECT_EQ(slurp(in.home / ".bashrc"), "alias ll='ls -l'\n" + hook + "\n");
  EXPECT_FALSE(sfs::exists(in.home / ".zshenv"));  // profiles are never created
  const std::string log = slurp(recorded);
  EXPECT_EQ(log, "mcp remove tamrow -s user stdin=/dev/null\nmcp remove tamrow -s local stdin=/dev/null\n"
                 "mcp add -s user tamrow -- tamrow-daemon --mcp stdin=/dev/null\n");

  in.top.write("tamrow-1.0/tamrow", "program, patched");
  auto again = migrate_install(MigrateArgs{false, true, false}, in.settings());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(steps_of(*again), (std::vector<MigrateStep>{
                                  {"copy", "7 file(s) to " + managed, std::nullopt},
                                  {"write", env, std::nullopt},
                                  {"hook", "every profile already sources it", std::nullopt},
                                  {"skip client", "--no-client", std::nullopt},
                              }));
  EXPECT_EQ(slurp(in.root / "bin/tamrow"), "program, patched");
  EXPECT_EQ(slurp(in.home / ".profile"), "export EDITOR=vi\n\n" + hook + "\n");
  EXPECT_EQ(slurp(recorded), log);

  // Run from the managed copy itself: nothing to copy.
  MigrateSettings from_managed = in.settings();
  from_managed.source_dir = in.root / "bin";
  auto managed_run = migrate_install(MigrateArgs{false, true, true}, from_managed);
  ASSERT_TRUE(managed_run.has_value()) << managed_run.error().message();
  EXPECT_EQ(managed_run->kind, "managed");
  EXPECT_EQ(steps_of(*managed_run), (std::vector<MigrateStep>{
                                        {"skip copy", "already at the managed prefix", std::nullopt},
                                        {"skip PATH", "--no-modify-path", std::nullopt},
                                        {"skip client", "--no-client", std::nullopt},
                                    }));
  EXPECT_TRUE(managed_run->notes.empty());
}

// The managed daemon is running while the new one is copied in: written in
// place its file would be busy ("text file busy") or torn under the running
// program; through a temporary and a rename the copy lands, and the running
// process keeps its old file.
TEST(MigrateUnpacked, ReplacesAManagedProgramThatIsRunning) {
  Install in;
  const sfs::path running = in.root / "bin/tamrow-daemon";
  sfs::create_directories(running.parent_path());
  sfs::copy_file("/bin/sleep", running);
  auto pid = proc::start_detached({running.string(), "30"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  auto r = migrate_install(MigrateArgs{false, true, true}, in.settings());
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(running), "daemon");
}

// A package manager's program stays where it is, and PATH gets its folder.
TEST(MigrateKinds, PackageManagersKeepTheirFiles) {
  struct Case {
    const char* folder;
    const char* kind;
    const char* reason;
  };
  const Case cases[] = {
      {"opt/homebrew/bin", "homebrew", "installed by Homebrew, which owns these files and updates them itself"},
      {"scoop/apps/bin", "scoop", "installed by Scoop, which owns these files and updates them itself"},
      {".cargo/bin", "cargo", "built by `cargo install`, which owns these files"},
  };
  for (const auto& c : cases) {
    Install in;
    MigrateSettings s = in.settings();
    s.source_dir = in.top / c.folder;
    sfs::create_directories(s.source_dir);
    s.home.reset();
    auto r = migrate_install(MigrateArgs{false, true, false}, s);
    ASSERT_TRUE(r.has_value()) << c.kind << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(steps_of(*r), (std::vector<MigrateStep>{
                                {"skip copy", c.reason, std::nullopt},
                                {"write", (in.root / "env").string(), std::nullopt},
                                {"skip hook", "HOME is unset", std::nullopt},
                                {"skip client", "--no-client", std::nullopt},
                            }))
        << c.kind;
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_EQ(r->notes[0], "the binaries stay at " + s.source_dir.string() +
                               "; `tamrow update apply` and the package manager both keep them current");
    EXPECT_NE(slurp(in.root / "env").find("export PATH=\"" + s.source_dir.string() + ":$PATH\""), std::string::npos);
    EXPECT_FALSE(sfs::exists(in.root / "bin"));
  }
}

// A data root whose path a shell would read as code is refused before
// anything is copied or written, in a dry run too; without PATH changes
// nothing of it is written into a shell file, so it is accepted.
TEST(MigrateSafety, RootsAShellWouldRunAreRefusedWritingNothing) {
  for (const char* name : {"a\"b", "cost$HOME", "run`id`", "back\\slash", "two\nlines", "tab\there"}) {
    Install in;
    in.top.write("home/.profile", "# mine\n");
    MigrateSettings s = in.settings();
    s.data_root = in.top / name;
    for (bool dry : {true, false}) {
      auto r = migrate_install(MigrateArgs{dry, true, false}, s);
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_NE(r.error().message().find("which a shell reading its start files would take as code"),
                std::string::npos)
          << r.error().message();
    }
    EXPECT_FALSE(sfs::exists(s.data_root)) << name;
    EXPECT_EQ(slurp(in.home / ".profile"), "# mine\n");
    EXPECT_TRUE(migrate_install(MigrateArgs{false, true, true}, s).has_value()) << name;
  }
}

// The real shells read the environment files and the hook: PATH gains the
// folder once, and a name with blanks and quotes stays a name.
TEST(MigrateShells, DashBashZshAndFishReadTheFilesAsWritten) {
  for (const char* name : {"data root", "it's; touch CANARY; '"}) {
    Install in;
    in.top.write("home/.profile", "");
    MigrateSettings s = in.settings();
    s.data_root = in.top / name;
    ASSERT_TRUE(migrate_install(MigrateArgs{false, true, false}, s).has_value()) << name;
    const std::string managed = (s.data_root / "bin").string();
    const std::string want = managed + ":/usr/bin:/bin";
    auto shell = [&](std::vector<std::string> argv) {
      proc::RunOptions o;
      o.argv = std::move(argv);
      o.cwd = in.top.path();
      o.env_replace = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + in.home.string(),
                                               "XDG_CONFIG_HOME=" + (in.top / "xdg").string(),
                                               "XDG_DATA_HOME=" + (in.top / "xdg").string()};
      o.timeout = 30s;
      auto r = proc::run(o);
      EXPECT_TRUE(r.has_value());
      return r ? *r : proc::RunResult{};
    };
    // Sourced twice: the second time finds the folder already there.
    for (const char* sh : {"/usr/bin/dash", "/usr/bin/bash", "/usr/bin/zsh"}) {
      auto r = shell({sh, "-c", ". \"$HOME/.profile\"; . \"$HOME/.profile\"; printf %s \"$PATH\""});
      EXPECT_EQ(r.out, want) << sh << " " << name << ": " << r.err;
    }
    auto fish = shell({"/usr/bin/fish", "--no-config", "-c",
                       "source $argv[1]; source $argv[1]; string join : -- $PATH", (s.data_root / "env.fish").string()});
    EXPECT_EQ(fish.out, want + "\n") << name << ": " << fish.err;
    EXPECT_FALSE(sfs::exists(in.top / "CANARY"));
  }
}

// A profile that is a link is written at its target, keeping its mode; one
// that is not UTF-8 is left as it is, with a note.
TEST(MigrateProfiles, LinksAreWrittenThroughAndForeignEncodingsLeftAlone) {
  Install in;
  in.top.write("dotfiles/bashrc", "# managed elsewhere\n");
  sfs::permissions(in.top / "dotfiles/bashrc", sfs::perms(0600));
  sfs::create_symlink(in.top / "dotfiles/bashrc", in.home / ".bashrc");
  in.top.write("home/.zshenv", std::string("caf\xe9\n"));
  auto r = migrate_install(MigrateArgs{false, true, false}, in.settings());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->steps[3], (MigrateStep{"hook", ".bashrc", std::nullopt}));
  EXPECT_TRUE(sfs::is_symlink(in.home / ".bashrc"));
  EXPECT_NE(slurp(in.top / "dotfiles/bashrc").find("# managed elsewhere\n\nif [ -f "), std::string::npos);
  EXPECT_EQ(mode_of(in.top / "dotfiles/bashrc"), 0600u);
  EXPECT_EQ(slurp(in.home / ".zshenv"), std::string("caf\xe9\n"));
  ASSERT_FALSE(r->notes.empty());
  EXPECT_NE(r->notes[0].find(".zshenv is not UTF-8 text, so it was left alone"), std::string::npos) << r->notes[0];
}

// `claude` that fails, hangs, sits only in a relative PATH entry, or is
// absent: a step and a note, never a failed command.
TEST(MigrateClient, FailuresBecomeStepsAndNotes) {
  struct Case {
    const char* name;
    std::string script;  // empty: no claude at all
    bool relative_path = false;
    MigrateStep want;
    bool by_hand_note = false;
  };
  const Case cases[] = {
      {"fails", "#!/bin/sh\ncase \"$*\" in *add*) echo '  MCP server exists  ' >&2; exit 3;; esac\n", false,
       {"skip register", "tamrow at user scope", "MCP server exists"}, true},
      {"hangs", "#!/bin/sh\ncase \"$*\" in *add*) exec sleep 60;; esac\n", false,
       {"skip register", "tamrow at user scope", "timed out"}, true},
      {"relative", "#!/bin/sh\nexit 0\n", true, {"skip client", "no `claude` on PATH", std::nullopt}},
      {"absent", "", false, {"skip client", "no `claude` on PATH", std::nullopt}},
  };
  for (const auto& c : cases) {
    Install in;
    MigrateSettings s = in.settings();
    s.client_timeout = 300ms;
    // Only the fake programs' folder: no `claude` of the machine's is ever run.
    s.path_value = in.bin.dir().string();
    // The relative entry names a folder of the current directory.
    const sfs::path here = sfs::current_path();
    if (c.relative_path) {
      sfs::create_directories(in.top / "bin-relative");
      testing::write_fake_exe(in.top / "bin-relative", "claude", c.script);
      s.path_value = "bin-relative:" + in.bin.dir().string();
      sfs::current_path(in.top.path());
    } else if (!c.script.empty()) {
      in.bin.add("claude", c.script);
    }
    auto r = migrate_install(MigrateArgs{false, false, true}, s);
    sfs::current_path(here);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->steps.back(), c.want) << c.name << ": " << r->steps.back().note.value_or("");
    const bool by_hand = std::find(r->notes.begin(), r->notes.end(),
                                   "register the MCP server by hand: `claude mcp add -s user tamrow -- tamrow-daemon "
                                   "--mcp`") != r->notes.end();
    EXPECT_EQ(by_hand, c.by_hand_note) << c.name;
  }
}

TEST(MigrateReport, HumanAndJsonForms) {
  MigrateReport r;
  r.dry_run = true;
  r.kind = "unpacked";
  r.reason = "an unpacked tarball";
  r.source_prefix = "/opt/t";
  r.managed_prefix = "/r/bin";
  r.steps = {{"copy", "2 file(s) to /r/bin", std::nullopt}, {"skip move", "/opt/t/x/.venv", "busy"}};
  r.notes = {"first"};
  EXPECT_EQ(migrate_report_text(r),
            "tamrow migrate (dry run: nothing was changed)\n  install: /opt/t (an unpacked tarball)\n\n"
            "  copy 2 file(s) to /r/bin\n  skip move /opt/t/x/.venv\n      busy\n\n  note: first\n\n"
            "  next: tamrow doctor\n");
  std::string data;
  json::Writer w(data);
  write_migrate_report(w, r);
  EXPECT_EQ(data,
            R"({"dry_run":true,"kind":"unpacked","managed_prefix":"/r/bin","notes":["first"],)"
            R"("reason":"an unpacked tarball","source_prefix":"/opt/t","steps":[{"action":"copy",)"
            R"("detail":"2 file(s) to /r/bin"},{"action":"skip move","detail":"/opt/t/x/.venv","note":"busy"}]})");
  r.dry_run = false;
  r.notes.clear();
  EXPECT_TRUE(migrate_report_text(r).starts_with("tamrow migrate\n"));
  EXPECT_EQ(migrate_report_text(r).find("note:"), std::string::npos);
}

}  // namespace
}  // namespace tamrow::cli::commands
