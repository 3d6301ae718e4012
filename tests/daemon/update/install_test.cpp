// The installer: programs swapped with revert copies, worker trees written
// beside them (GNU tar extracting the same tarball is the oracle for what
// lands where), the release's manifest.json last, the refusals that leave
// everything as it was, the undo of a failure midway, the copies that are
// replaced, and the installers' lock.
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "daemon/update/install.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamrow::update {
namespace {

using testing::ManifestComponent;
using testing::TarEntry;
using testing::TempDir;
namespace fsys = std::filesystem;

// The tarball and signature names, the empty digest and the zero size are fixed filler, since
// these tests hand the tarball's bytes straight to apply_release. Only the version and the
// components vary.
std::string release_manifest(const std::string& version, const std::vector<ManifestComponent>& comps = {}) {
  return testing::manifest_json(version, "v/r.tar.gz", "v/r.tar.gz.sig", "", 0, comps);
}

// Uses lstat, so a link would be judged itself and not its target. The mask 07777 keeps the set-id
// and sticky bits: a file left at 04755 would then differ from the 0755 the tests expect.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that can't be read gives "<missing>", so an absent program shows up as a readable
// mismatch in the comparison instead of a dereferenced error.
std::string read(const fsys::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : "<missing>";
}

// Each test gets a fresh temporary directory whose bin subdirectory is the install directory, so a
// file written as bin/tamrow is install / "tamrow". It starts out empty: a test that needs an old
// program or manifest writes it first.
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.path() / "bin";
    fsys::create_directories(install);
  }
  // Describes an update from 0.3.7 to 0.3.8. An empty target list stands for both programs in the
  // install directory, so a request without targets can't be made through this helper.
  ApplyRequest request(const std::string& tarball, std::vector<BinaryTarget> targets = {}) {
    ApplyRequest r;
    r.tarball = tarball;
    r.version = *parse_semver("0.3.8");
    r.running = *parse_semver("0.3.7");
    r.install_dir = install;
    r.targets = targets.empty() ? std::vector<BinaryTarget>{{"tamrow", install / "tamrow"},
                                                            {"tamrow-daemon", install / "tamrow-daemon"}}
                                : std::move(targets);
    return r;
  }
  // The install directory's names, lock file aside: what a user would find.
  std::vector<std::string> names() const {
    // Only the lock file is filtered out. Staging directories, temporaries and revert copies stay
    // in the list, which is how the tests notice one that was left behind or should not have been
    // made.
    auto n = dir.names("bin");
    n.erase(std::remove(n.begin(), n.end(), ".tamrow-update.lock"), n.end());
    return n;
  }
  TempDir dir;
  fsys::path install;
};

TEST_F(Installer, BothProgramsSwapInWithRevertCopiesAndTheManifestLast) {
  dir.write("bin/tamrow", "old cli");
  ::chmod((install / "tamrow").c_str(), 0700);
  dir.write("bin/manifest.json", release_manifest("0.3.7"));
  // The programs sit below a top directory with another file between them, so they have to be
  // found by file name and not by place. The cli is packed as 0700 and the old one was 0700 too,
  // yet the installed mode must be 0755.
  const std::string tarball = testing::make_tar_gz({
      {"tamrow-0.3.8/", "", 0755, TarEntry::Type::Dir},
      TarEntry::file("tamrow-0.3.8/tamrow", testing::fake_program("cli 0.3.8"), 0700),
      TarEntry::file("tamrow-0.3.8/README.txt", "read me"),
      TarEntry::file("tamrow-0.3.8/tamrow-daemon", testing::fake_program("daemon 0.3.8"), 0755),
      TarEntry::file("tamrow-0.3.8/manifest.json", release_manifest("v0.3.8")),
  });
  auto r = apply_release(request(tarball));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->replaced, (std::vector<BinaryTarget>{{"tamrow", install / "tamrow"},
                                                    {"tamrow-daemon", install / "tamrow-daemon"}}));
  EXPECT_EQ(read(install / "tamrow"), testing::fake_program("cli 0.3.8"));
  EXPECT_EQ(read(install / "tamrow.bak"), "old cli");
  EXPECT_EQ(read(install / "tamrow-daemon"), testing::fake_program("daemon 0.3.8"));
  EXPECT_EQ(mode_of(install / "tamrow"), 0755u);
  EXPECT_EQ(mode_of(install / "tamrow-daemon"), 0755u);
  // The manifest is installed byte for byte, with its leading v, although the request's version
  // was parsed from "0.3.8": the two are compared as versions, not as text.
  EXPECT_EQ(read(install / "manifest.json"), release_manifest("v0.3.8"));
  EXPECT_EQ(r->release_manifest.version, "v0.3.8");
  // A first install of the daemon leaves no revert copy; no temporary or
  // staging directory survives.
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest.json", "tamrow", "tamrow-daemon", "tamrow.bak"}));
}

TEST_F(Installer, OnlyTheProgramsTheTarballHoldsAreSwapped) {
  dir.write("bin/tamrow", "old cli");
  dir.write("bin/tamrow-daemon.bak", "older daemon");
  dir.write("bin/tamrow-daemon", "old daemon");
  const std::string tarball = testing::make_tar_gz({
      {"tamrow", "", 0755, TarEntry::Type::Dir},            // a directory of the name is not a program
      {"x/tamrow", "", 0777, TarEntry::Type::Symlink, "/bin/sh"},  // nor is a link
      TarEntry::file("tamrow-daemon", testing::fake_program("daemon"), 0755),
      TarEntry::file("manifest.json", release_manifest("0.3.8")),
  });
  auto r = apply_release(request(tarball));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->replaced, (std::vector<BinaryTarget>{{"tamrow-daemon", install / "tamrow-daemon"}}));
  // The tarball has entries named tamrow but no regular file of that name, so the installed cli
  // stays as it was, and the update still succeeds with the daemon alone.
  EXPECT_EQ(read(install / "tamrow"), "old cli");
  // Only one generation is kept: the copy of the older daemon gives way to the daemon that was
  // just replaced.
  EXPECT_EQ(read(install / "tamrow-daemon.bak"), "old daemon");
}

TEST_F(Installer, RefusedTarballsChangeNothing) {
  using K = UpdateError::Kind;
  // One refused tarball: a label for failure messages, the bytes, and the kind of error expected.
  struct Case {
    std::string what;
    std::string tarball;
    K kind;
  };
  const std::string manifest = release_manifest("0.3.8");
  // Fills the program with pseudo-random bytes that gzip can hardly shrink, so cutting the archive
  // in half ends it inside the program's data. The unsigned arithmetic wraps by definition, which
  // makes the bytes the same on each run, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  std::string noise(100000, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string incompressible_tarball = testing::make_tar_gz(
      {TarEntry::file("tamrow", testing::fake_program(noise)), TarEntry::file("manifest.json", manifest)});
  // The kinds separate three failures: an archive that can't be unpacked, or that names a program
  // twice, is TarExtract; a readable one without a program is NoBinaryInTarball; one whose
  // manifest is missing, unreadable or for another version is ReleaseMismatch, whether that
  // version is older (0.3.6) or newer (0.3.9) than the announced 0.3.8.
  const std::vector<Case> cases = {
      {"not gzip", "plain bytes, not an archive", K::TarExtract},
      {"truncated", incompressible_tarball.substr(0, incompressible_tarball.size() / 2), K::TarExtract},
      {"no program", testing::make_tar_gz({TarEntry::file("README", "x"), TarEntry::file("manifest.json", manifest)}),
       K::NoBinaryInTarball},
      {"program twice",
       testing::make_tar_gz({TarEntry::file("a/tamrow", testing::fake_program("1")),
                             TarEntry::file("b/tamrow", testing::fake_program("2")),
                             TarEntry::file("manifest.json", manifest)}),
       K::TarExtract},
      {"no manifest", testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("1"))}), K::ReleaseMismatch},
      {"rolled back",
       testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("1")),
                             TarEntry::file("manifest.json", release_manifest("0.3.6"))}),
       K::ReleaseMismatch},
      {"another newer release",
       testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("1")),
                             TarEntry::file("manifest.json", release_manifest("0.3.9"))}),
       K::ReleaseMismatch},
      {"broken manifest",
       testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("1")),
                             TarEntry::file("manifest.json", "{\"version\":")}),
       K::ReleaseMismatch},
  };
  // Each round writes the old cli again, so one case can't disturb the next. Afterwards it must be
  // the only name there: no revert copy, no manifest and no staging directory.
  for (const auto& c : cases) {
    dir.write("bin/tamrow", "old cli");
    auto r = apply_release(request(c.tarball));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    EXPECT_EQ(read(install / "tamrow"), "old cli") << c.what;
    EXPECT_EQ(names(), std::vector<std::string>{"tamrow"}) << c.what;
  }
  // Index 5 is the "rolled back" row, so this number has to follow if rows are added or moved
  // above it.
  auto rolled = apply_release(request(cases[5].tarball));
  EXPECT_EQ(rolled.error().message(),
            "release tarball does not match the announced release: it carries version 0.3.6, the release manifest "
            "announced 0.3.8");
  // The announced version itself must be newer than the running one.
  const std::string same_tarball = testing::make_tar_gz(
      {TarEntry::file("tamrow", testing::fake_program("1")), TarEntry::file("manifest.json", release_manifest("0.3.7"))});
  // Request and tarball agree on 0.3.7 here, so the comparison with the running version, also
  // 0.3.7, is what refuses it. Equal is not newer.
  auto same = request(same_tarball);
  same.version = *parse_semver("0.3.7");
  EXPECT_EQ(apply_release(same).error().kind, K::ReleaseMismatch);
}

TEST_F(Installer, AFailureMidwayPutsBackEveryProgramSwappedInTheCall) {
  dir.write("bin/tamrow", "old cli");
  dir.write("bin/tamrow-daemon", "old daemon");
  const std::string tarball = testing::make_tar_gz({
      TarEntry::file("tamrow", testing::fake_program("cli")),
      TarEntry::file("tamrow-daemon", testing::fake_program("daemon")),
      TarEntry::file("manifest.json", release_manifest("0.3.8")),
  });
  // The second target's directory does not exist, so its temporary cannot
  // be made after the first program was swapped.
  auto r = apply_release(request(tarball, {{"tamrow", install / "tamrow"},
                                           {"tamrow-daemon", install / "gone/tamrow-daemon"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Install);
  EXPECT_NE(r.error().message().find("gone/tamrow-daemon"), std::string::npos) << r.error().message();
  EXPECT_EQ(read(install / "tamrow"), "old cli");
  EXPECT_EQ(read(install / "tamrow-daemon"), "old daemon");
  // The undo also removes the tamrow.bak made for the first swap, and the directory named gone is
  // not created for the sake of the second target.
  EXPECT_EQ(names(), (std::vector<std::string>{"tamrow", "tamrow-daemon"}));
}

// ---- worker trees -------------------------------------------------------------------------

class WorkerTrees : public Installer {
 protected:
  // A release whose manifest describes the ocr tree, with the entries of
  // the cases worth testing, for an installation whose manifest describes ml.
  std::string tarball_with(std::vector<TarEntry> entries, const std::string& x_py = "print('x')\n") {
    // Puts the program first and the manifest last around the given entries. The component's path
    // has no pkg/ prefix, as it is relative to the install directory. Its digest is taken from
    // x_py, whose default is the text that the tests pack as ocr/src/x.py; a test that packs other
    // text there should pass it here too.
    entries.insert(entries.begin(), TarEntry::file("pkg/tamrow", testing::fake_program("cli")));
    entries.push_back(TarEntry::file("pkg/manifest.json",
                                     release_manifest("0.3.8", {{"ocr-worker", "ocr/src/x.py", hash::sha256_hex(x_py)}})));
    return testing::make_tar_gz(entries);
  }
  // The cli is the only target, which leaves the daemon out of these tests. The ml tree is known
  // only from the installed manifest set here and the ocr tree only from the release's own, so
  // files landing in both show that the two manifests are combined.
  ApplyRequest with_installed_ml(const std::string& tarball) {
    auto r = request(tarball, {{"tamrow", install / "tamrow"}});
    r.installed_manifest = paths::Manifest{"0.3.7", "abc", {}, {{"ml-worker", "ml/main.py", "", paths::ComponentKind::PythonCrate, paths::ComponentSubsystem::Ml}}};
    return r;
  }
  // Of these eleven entries six are installed, dup.txt counting twice. The virtual environment,
  // the bytecode cache, the path with "..", the name that isn't UTF-8 and the directory that is no
  // tree are passed over without failing the release.
  std::vector<TarEntry> cases() {
    return {
        TarEntry::file("pkg/ocr/src/x.py", "print('x')\n"),
        TarEntry::file("pkg/ocr/ml/y.py", "y\n"),            // the first tree component wins: ocr
        TarEntry::file("/ml/a.py", "a\n"),                   // absolute: under the install directory
        TarEntry::file("pkg/ml/run.sh", "#!/bin/sh\n", 04755),  // set-id bits never survive
        TarEntry::file("pkg/ocr/.venv/lib/z.py", "venv"),
        TarEntry::file("pkg/ocr/src/__pycache__/x.pyc", "pyc"),
        TarEntry::file("pkg/../ocr/evil.py", "evil"),
        TarEntry::file(std::string("pkg/ocr/caf\xe9/n.py"), "latin-1 name"),
        TarEntry::file("pkg/ocr/dup.txt", "first"),
        TarEntry::file("pkg/ocr/dup.txt", "second"),
        TarEntry::file("pkg/notatree/q.py", "q"),
    };
  }
};

TEST_F(WorkerTrees, FilesLandWhereGnuTarPutsThemBelowTheirTree) {
  const std::string tarball = tarball_with(cases());
  auto r = apply_release(with_installed_ml(tarball));
  ASSERT_TRUE(r) << r.error().message();
  // The names come out sorted, not in the order of the archive, where ocr is met first.
  EXPECT_EQ(r->trees, (std::vector<std::string>{"ml", "ocr"}));

  std::vector<std::pair<std::string, std::string>> got;
  // The files, unlike the trees, are reported in archive order, with one record for each entry
  // written, so the repeated path appears twice.
  for (const auto& f : r->files) got.emplace_back(f.tree, fsys::relative(f.path, install).string());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"ocr", "ocr/src/x.py"},
                                                                   {"ocr", "ocr/ml/y.py"},
                                                                   {"ml", "ml/a.py"},
                                                                   {"ml", "ml/run.sh"},
                                                                   {"ocr", "ocr/dup.txt"},
                                                                   {"ocr", "ocr/dup.txt"}}));
  // Nothing was installed before, so each write is a change. That holds for the second dup.txt
  // too, because its bytes differ from those the first one just put there.
  for (const auto& f : r->files) EXPECT_TRUE(f.changed) << f.path;

  // GNU tar extracting the same archive is the oracle for contents.
  TempDir oracle;
  proc::RunOptions o;
  // GNU tar refuses the ".." entry outright and exits with a failure, so
  // the oracle leaves it out (the installer skips it as well).
  o.argv = {"tar", "xzf", "-", "-C", oracle.path().string(), "--exclude=*..*"};
  o.stdin_mode = proc::Input::Bytes;
  o.stdin_data = tarball;
  auto t = proc::run(o);
  ASSERT_TRUE(t && t->exit_code == 0) << (t ? t->err : "");
  // Each pair gives the path GNU tar extracts to and the path the installer uses. Tar keeps the
  // pkg/ prefix, which the installer drops, and takes the leading slash off /ml/a.py, so that file
  // has the same relative path in both.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"pkg/ocr/src/x.py", "ocr/src/x.py"}, {"pkg/ocr/ml/y.py", "ocr/ml/y.py"}, {"ml/a.py", "ml/a.py"},
           {"pkg/ml/run.sh", "ml/run.sh"}, {"pkg/ocr/dup.txt", "ocr/dup.txt"}}) {
    EXPECT_EQ(read(install / to), read(oracle.path() / from)) << to;
    // Tar only decides whether a file is executable; the installer then uses exactly 0755 or 0644.
    // For run.sh, packed as 04755, that means 0755.
    const bool exec_oracle = (mode_of(oracle.path() / from) & 0111) != 0;
    EXPECT_EQ(mode_of(install / to), exec_oracle ? 0755u : 0644u) << to;
  }
  EXPECT_EQ(read(install / "ocr/dup.txt"), "second");
  for (const char* never : {"ocr/.venv", "ocr/src/__pycache__", "ocr/evil.py", "evil.py", "notatree", "pkg"})
    EXPECT_FALSE(fs::link_exists(install / never)) << never;
  EXPECT_FALSE(fs::link_exists(install / std::string("ocr/caf\xe9"))) << "a non-UTF-8 name is skipped whole";
  EXPECT_FALSE(fs::link_exists(install / "ocr/n.py")) << "not re-rooted by dropping the bad component";

  // The installed manifest now describes the installed files: the next
  // apply's preflight passes, and a second run rewrites nothing.
  auto installed = paths::load_component_manifest(install / "tamrow");
  // The manifest is looked up from the program's path, as it lies beside it. Each component must
  // then match the file on disk, which ties the installed manifest to the installed tree.
  ASSERT_TRUE(installed);
  for (const auto& c : installed->components) EXPECT_TRUE(paths::check_component_file(c, install)) << c.path;
  struct stat before {};
  ::stat((install / "ocr/src/x.py").c_str(), &before);
  // The same release can be applied again because the request still names 0.3.7 as the running
  // version.
  auto again = apply_release(with_installed_ml(tarball));
  ASSERT_TRUE(again) << again.error().message();
  // The disk holds "second" when this run starts, so the entry "first" replaces it and the next
  // entry replaces that in turn. The other files already have the right bytes and must be reported
  // as unchanged.
  for (const auto& f : again->files)
    EXPECT_EQ(f.changed, f.path.filename() == "dup.txt") << f.path << ": only the repeated path changes, twice";
  struct stat after {};
  ::stat((install / "ocr/src/x.py").c_str(), &after);
  // A file swapped in by rename would have a new inode, so an equal number shows that x.py was
  // left in place and not replaced by an identical copy.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WorkerTrees, ALinkInsideTheInstallDirectoryIsNeverFollowed) {
  TempDir elsewhere;
  dir.write("bin/tamrow", "old cli");
  // The ocr tree's own directory is a link that leads out of the install directory. Writing
  // ocr/src/x.py through it would create src in the other directory, which is why that one must
  // still be empty at the end.
  fsys::create_directory_symlink(elsewhere.path(), install / "ocr");
  auto r = apply_release(with_installed_ml(tarball_with({TarEntry::file("pkg/ocr/src/x.py", "print('x')\n")})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Install) << r.error().message();
  EXPECT_TRUE(elsewhere.names().empty());
  // The program swapped before the failure is put back.
  EXPECT_EQ(read(install / "tamrow"), "old cli");
  // The manifest is installed last, so a failure in the trees must leave none behind: it would
  // describe files that are not there.
  EXPECT_FALSE(fs::link_exists(install / "manifest.json"));
}

TEST_F(WorkerTrees, AFailedTreeFileRestoresTheFilesAlreadyReplaced) {
  dir.write("bin/tamrow", "old cli");
  dir.write("bin/ocr/src/x.py", "old x");
  // A directory with something in it can't be replaced by renaming a file over it, so the entry
  // pkg/ocr/blocked is sure to fail.
  dir.write("bin/ocr/blocked/keep", "a directory where a file of the release belongs");
  // The blocked entry comes last on purpose: by then x.py has been replaced and new/n.py created,
  // so the undo has both an old file to restore and a new one to remove.
  auto r = apply_release(with_installed_ml(tarball_with({TarEntry::file("pkg/ocr/src/x.py", "print('x')\n"),
                                                         TarEntry::file("pkg/ocr/new/n.py", "n"),
                                                         TarEntry::file("pkg/ocr/blocked", "file")})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Install) << r.error().message();
  EXPECT_EQ(read(install / "ocr/src/x.py"), "old x");
  // The directory made for the new file has to go as well, not just the file in it.
  EXPECT_FALSE(fs::link_exists(install / "ocr/new"));
  EXPECT_EQ(read(install / "tamrow"), "old cli");
}

// ---- which copies are replaced ------------------------------------------------------------

TEST(BinaryTargets, EveryAbsoluteCopyOfThisProgramOnceEach) {
  TempDir d;
  const auto install = d / "install";
  const auto a = d / "a", b = d / "b", scripts = d / "scripts";
  for (const auto& p : {install, a, b, scripts}) fsys::create_directories(p);
  d.write("install/tamrow", testing::fake_program("running"));
  d.write("a/tamrow", testing::fake_program("a"));
  d.write("b/tamrow", testing::fake_program("b"));
  // This has the right name in an absolute directory but is a script, so it must be reported as
  // skipped and never overwritten.
  d.write("scripts/tamrow", "#!/bin/sh\necho not me\n");
  fsys::create_directory_symlink(a, d / "a-link");
  d.write("rel/tamrow", testing::fake_program("relative"));

  // The list holds a three times, twice by its own name and once through a-link, and all three
  // must give one target. The empty entry gives neither a target nor a report.
  const std::vector<fsys::path> dirs = {install, a, "", fsys::path("rel"), a, d / "a-link", b, scripts};
  const auto cwd = fsys::current_path();
  // The working directory is moved so that rel/tamrow really exists when looked up, which means it
  // is skipped for being relative and not for being absent. The setting belongs to the whole
  // process, so it is put back before the checks.
  fsys::current_path(d.path());
  const TargetPlan plan = collect_binary_targets(dirs, install);
  fsys::current_path(cwd);

  const auto canon = [](const fsys::path& p) { return fsys::canonical(p); };
  // Existing copies are listed by their canonical paths, in the order of the directories. The
  // daemon exists nowhere, yet it is planned for the install directory, so that a release can add
  // it; its path is not canonicalized here, as fsys::canonical fails on a file that doesn't exist.
  EXPECT_EQ(plan.targets, (std::vector<BinaryTarget>{{"tamrow", canon(install / "tamrow")},
                                                     {"tamrow", canon(a / "tamrow")},
                                                     {"tamrow", canon(b / "tamrow")},
                                                     {"tamrow-daemon", install / "tamrow-daemon"}}));
  ASSERT_EQ(plan.skipped.size(), 2u);
  EXPECT_EQ(plan.skipped[0].path, fsys::path("rel/tamrow"));
  EXPECT_EQ(plan.skipped[0].reason, "relative PATH entry");
  EXPECT_EQ(plan.skipped[1].path, canon(scripts / "tamrow"));
  EXPECT_EQ(plan.skipped[1].reason, "not an ELF executable");
}

TEST(BinaryTargets, CandidateDirectoriesKeepPathAsWritten) {
  // The values are copied into strings before setenv is called, since the pointers getenv returns
  // may not outlive a change to the environment.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("PATH", "/x::/y:", 1);
  ::setenv("HOME", "/home/me", 1);
  const auto dirs = candidate_binary_dirs(fsys::path("/opt/t/bin/tamrow"));
  ::setenv("PATH", saved.c_str(), 1);
  ::setenv("HOME", saved_home.c_str(), 1);
  // The program's own directory comes first and .local/bin under HOME last. Between them "/x::/y:"
  // splits into four entries, "/x", "", "/y" and "", so the empty ones, including that after the
  // final colon, are kept for the later step to judge.
  EXPECT_EQ(dirs, (std::vector<fsys::path>{"/opt/t/bin", "/x", "", "/y", "", "/home/me/.local/bin"}));
}

TEST(WorkerTreeNames, PlainFirstComponentsOfPythonCrates) {
  paths::Manifest m;
  using K = paths::ComponentKind;
  // The name is the first part of the path: ocr appears twice but is listed once, and ml sorts
  // before it. A binary's directory gives no tree, nor does a path that is absolute or begins with
  // ".." or ".". Each row has the Ocr subsystem, ml/b.py included, so the name can't come from
  // there.
  for (const auto& [path, kind] : std::vector<std::pair<std::string, K>>{{"ocr/a.py", K::PythonCrate},
                                                                          {"ml/b.py", K::PythonCrate},
                                                                          {"ocr/c.py", K::PythonCrate},
                                                                          {"bin/worker", K::Binary},
                                                                          {"/abs/x.py", K::PythonCrate},
                                                                          {"../up/x.py", K::PythonCrate},
                                                                          {"./here/x.py", K::PythonCrate}})
    m.components.push_back({"c", path, "", kind, paths::ComponentSubsystem::Ocr});
  EXPECT_EQ(worker_tree_names(m), (std::vector<std::string>{"ml", "ocr"}));
}

TEST_F(Installer, OneInstallerAtATime) {
  auto held = lock_installers(install);
  ASSERT_TRUE(held) << held.error().message();
  // The daemon re-executes itself after an install: its lock must not
  // survive into the new image.
  EXPECT_NE(::fcntl(held->fd(), F_GETFD) & FD_CLOEXEC, 0);
  // The second attempt comes from the same process and must still be refused, which fcntl record
  // locks would not do, as they belong to the process. This tarball has no manifest, yet the error
  // is Busy and not ReleaseMismatch, so the lock is taken before the contents are judged.
  auto r = apply_release(request(testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("x"))})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UpdateError::Kind::Busy);
  EXPECT_EQ(r.error().message(),
            "another update is being installed (lock " + fs::display(install / ".tamrow-update.lock") + " is held)");
}

TEST_F(Installer, LeftoversOfADeadInstallerAreSwept) {
  // Both kinds of leftover are covered, a staging directory with a file in it and a single
  // temporary file. names() hides only the lock file, so either would show in the final list if it
  // survived.
  dir.write("bin/.tamrow-update-AbC123/0", "staged by an installer that died");
  dir.write("bin/.tamrow-update-XyZ789.tmp", "a program temporary");
  dir.write("bin/tamrow", "old");
  const std::string tarball = testing::make_tar_gz({TarEntry::file("tamrow", testing::fake_program("new")),
                                                    TarEntry::file("manifest.json", release_manifest("0.3.8"))});
  ASSERT_TRUE(apply_release(request(tarball, {{"tamrow", install / "tamrow"}})));
  EXPECT_EQ(names(), (std::vector<std::string>{"manifest.json", "tamrow", "tamrow.bak"}));
}

}  // namespace
}  // namespace tamrow::update
