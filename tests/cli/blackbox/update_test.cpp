// `tamrow update info|check|apply` as a user runs them, against a fake
// release endpoint on 127.0.0.1. The program is the build's second link of
// `tamrow` with the test keys (so releases signed with the test release key
// verify), placed in an installation directory of the test's own: `apply`
// replaces the copies of the program it finds, its own included.
#include "base/files.hpp"
#include "base/hash.hpp"
#include "support/fake_http.hpp"
#include "support/harness.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace tamrow::testing {
namespace {

namespace fsys = std::filesystem;

// Only the path is built here. `run` starts this file where the build put it, while
// `install_program` gives it a second name inside the test's installation, so `apply` finds a
// program it may replace there.
fsys::path test_keys_binary() { return fsys::path(TAMROW_BINARY_DIR) / "tests/cli/blackbox/tamrow-test-keys"; }

// A failed read yields the text "<missing>", whatever the cause. A comparison with the expected
// contents then fails with something readable, and the empty result is never dereferenced.
std::string read(const fsys::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : "<missing>";
}

// GoogleTest builds a new fixture for each test, so the server, its request count and the
// installation start empty. A test usually calls `install_program`, then `announce`, then
// `run_installed`. The order of the first two is free, but both must come before the program runs.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is only the base address. The program appends `/latest.json` to it, as the channel line
    // in the info test shows.
    h.set_env("TAMROW_UPDATE_URL", server.url("/releases"));
    // The tests compare whole outputs, so colour sequences must not appear in them.
    h.set_env("NO_COLOR", "1");
    bin = inst.path() / "bin";
    fsys::create_directories(bin);
    // `apply` also looks for copies along PATH. Limiting it to the system directories keeps the
    // PATH of whoever runs the tests out of the result.
    h.set_path("/usr/bin:/bin");
  }
  // Puts the program into the installation (a hard link when the file
  // system allows: the installer renames, it never writes into the file).
  void install_program() {
    // The name must go first, because a hard link cannot be created over an existing file.
    // Removing it drops just this name, so the build's own file stays. A later call thereby also
    // replaces the fake program that an earlier `apply` left here.
    std::error_code ec;
    fsys::remove(bin / "tamrow", ec);
    fsys::create_hard_link(test_keys_binary(), bin / "tamrow", ec);
    // `ec` now holds the result of the link, not of the remove. This copy serves file systems that
    // refuse the link, and because it takes no error code it throws if it fails too.
    if (ec) fsys::copy_file(test_keys_binary(), bin / "tamrow");
  }
  proc::RunResult run(std::vector<std::string> args) const { return h.run_program(test_keys_binary(), {args}); }
  // `cwd` matters to `apply` when PATH has an empty entry, since that entry means the current
  // directory.
  proc::RunResult run_installed(std::vector<std::string> args, std::optional<fsys::path> cwd = {}) const {
    return h.run_program(bin / "tamrow", {args, {}, cwd});
  }
  // `version` is what the release manifest announces and `carried` is what the tarball says it
  // contains. They are equal except in the "rolled back" case, which depends on their being
  // separate arguments.
  void announce(const std::string& version, std::vector<TarEntry> entries, const std::string& carried,
                const std::vector<ManifestComponent>& components = {}) {
    release = build_release(release_test_key(), version, std::move(entries), carried, components);
    serve_release(server, release);
  }

  Harness h;
  FakeHttpServer server;
  TempDir inst;
  fsys::path bin;
  // Kept after serving, so that a test can change the signature and call `serve_release` again
  // with the same release.
  FakeRelease release;
};

TEST_F(UpdateCommand, InfoShowsTheKeyAndTheChannelInEveryFormat) {
  // The three trailing slashes must not reach the channel line: `/releases///` has to be shown as
  // `/releases/latest.json`.
  h.set_env("TAMROW_UPDATE_URL", server.url("/releases///"));
  const auto key = release_test_key();
  const auto digest = hash::sha512(hash::ByteView(key.public_key.data(), key.public_key.size()));
  std::string fingerprint;
  // The fingerprint is the first 8 bytes of the SHA-512 of the raw public key, each as two hex
  // digits with colons between them. That makes 8 * 2 + 7 = 23 characters, the length checked
  // further down.
  for (std::size_t i = 0; i < 8; ++i) fingerprint += (i ? ":" : "") + hash::to_hex(hash::ByteView(&digest[i], 1));
  const std::string expected = "tamrow update info\n\n"
                               "  Current version  : 0.3.7\n"
                               "  Update pubkey    : " + fingerprint + "\n"
                               "  Target triple    : x86_64-unknown-linux-gnu\n"
                               "  Update channel   : " + server.url("/releases/latest.json") + "\n"
                               "  Auto-update      : patch + minor (major requires --allow-major)\n"
                               "  Check frequency  : daily (on daemon refresh tick)\n"
                               "  Kill-switch      : signed minimum_version manifest (stale-tolerant)\n";
  // The info text is the same under every `--format` value and is not wrapped in a JSON envelope.
  for (const char* format : {"human", "json", "ndjson"}) {
    auto r = run({"--format", format, "update", "info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << format;
  }
  EXPECT_EQ(fingerprint.size(), 23u);
  // Counted after all three runs: showing the channel must not contact it.
  EXPECT_EQ(server.request_count(), 0u);
  // A variable that is set but empty is used as it stands. The base is then the empty string, and
  // the channel becomes just `/latest.json`.
  h.set_env("TAMROW_UPDATE_URL", "");
  EXPECT_NE(run({"update", "info"}).out.find("  Update channel   : /latest.json\n"), std::string::npos);
}

TEST_F(UpdateCommand, CheckSaysWhatIsAvailable) {
  struct Case {
    std::string version;
    std::vector<std::string> args;
    std::string out;
  };
  const std::string up = "Checking for updates\u2026\nUp-to-date: 0.3.7 is the latest version.\n";
  // Builds the whole expected output. `v` is the version as printed, without a leading "v", and
  // only `last` depends on whether a plain `apply` would be allowed.
  auto available = [&](const std::string& v, const std::string& bump, const std::string& last) {
    return "Checking for updates\u2026\nUpdate available: 0.3.7 \u2192 " + v + "  (" + bump + ")\n  Artefact : " +
           server.url("/releases/v/release.tar.gz") + "\n  Signature: " + server.url("/releases/v/release.tar.gz.sig") +
           "\n\n" + last + "\n";
  };
  // The running program is 0.3.7. An announced 0.3.6 is older and counts as up to date, so a check
  // never offers a downgrade. The cases also show that `update` alone acts as `update check`, that
  // the JSON format prints the same text, and that "v1.0.0" is read as 1.0.0.
  const std::vector<Case> cases = {
      {"0.3.7", {"update", "check"}, up},
      {"0.3.6", {"update"}, up},
      {"0.3.8", {"update", "check"}, available("0.3.8", "patch", "Run `tamrow update apply` to install.")},
      {"0.4.0", {"--format", "json", "update"}, available("0.4.0", "minor", "Run `tamrow update apply` to install.")},
      {"v1.0.0", {"update", "check"},
       available("1.0.0", "major", "!  Major-version upgrades require `tamrow update apply --allow-major`.")},
  };
  for (const auto& c : cases) {
    // Each pass announces over the previous one on the same server, so the program must see the
    // newest manifest.
    announce(c.version, {TarEntry::file("tamrow", fake_program("x"))}, c.version);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.version << r.err;
    EXPECT_EQ(r.out, c.out) << c.version;
  }
  // Replaces the manifest route alone, so the failure happens before any version can be compared.
  server.on("GET", "/releases/latest.json", {FakeResponse::text(503, "down")});
  auto failed = run({"update", "check"});
  EXPECT_EQ(failed.exit_code, 1);
  // stderr must hold two messages, one with a capital U at its very start and one in lower case.
  // The search is case-sensitive, so the first cannot satisfy the second check.
  EXPECT_TRUE(failed.err.starts_with("Update check failed: network error: ")) << failed.err;
  EXPECT_NE(failed.err.find("update check failed: network error: "), std::string::npos) << failed.err;
}

TEST_F(UpdateCommand, ApplyReplacesEveryCopyAndTheWorkerTreesAndASecondApplyPassesItsPreflight) {
  install_program();
  // The installation's manifest describes its ocr worker tree.
  const std::string old_worker = "print('old')\n";
  inst.write("bin/ocr/worker.py", old_worker);
  // The digest is taken from the bytes just written, so the preflight passes. A digest that
  // differs from the file would end the run with status 61, as the preflight test further down
  // shows.
  inst.write("bin/manifest.json", manifest_json("0.3.7", "", "", "", 0, {{"ocr", "ocr/worker.py", hash::sha256_hex(old_worker)}}));
  // Another copy on PATH, one reached through a link, a script of the same
  // name, and an empty PATH entry in a directory that holds a copy.
  TempDir other, scripts, cwd;
  other.write("tamrow", fake_program("copy"));
  ::chmod((other / "tamrow").c_str(), 0755);
  // This link leads to the directory that PATH already names, so one copy is reachable by two
  // routes. The expected output lists it once.
  fsys::create_directory_symlink(other.path(), scripts.path() / "other-link");
  scripts.write("bin/tamrow", "#!/bin/sh\necho someone else's\n");
  cwd.write("tamrow", fake_program("in the current directory"));
  // The `::` forms the empty entry. The search order is the other copy, the link to it, the
  // script, the current directory, then the system directories.
  h.set_path(other.path().string() + ":" + (scripts.path() / "other-link").string() + ":" +
             (scripts.path() / "bin").string() + "::/usr/bin:/bin");

  const std::string new_worker = "print('new')\n";
  // The entries sit below a `tamrow-0.3.8/` directory that must not appear in the installation:
  // `tamrow-0.3.8/ocr/worker.py` becomes `bin/ocr/worker.py`. Other tests put `tamrow` at the top
  // of the tarball, and both layouts are accepted.
  announce("0.3.8",
           {TarEntry::file("tamrow-0.3.8/tamrow", fake_program("cli 0.3.8"), 0755),
            TarEntry::file("tamrow-0.3.8/tamrow-daemon", fake_program("daemon 0.3.8"), 0755),
            TarEntry::file("tamrow-0.3.8/ocr/worker.py", new_worker),
            TarEntry::file("tamrow-0.3.8/ocr/run.sh", "#!/bin/sh\n", 0755)},
           "0.3.8", {{"ocr", "ocr/worker.py", hash::sha256_hex(new_worker)}});

  auto r = run_installed({"update", "apply"}, cwd.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Replaced programs are reported by their resolved paths, while the daemon's line uses `bin` as
  // it stands. The two spellings differ when the temporary directory is itself reached through a
  // link.
  const std::string canon_bin = fsys::canonical(bin).string(), canon_other = fsys::canonical(other.path()).string();
  // "2 of 2" counts the changed `worker.py` and the new `run.sh`. `tamrow-daemon` is written and
  // listed although the installation had none before.
  EXPECT_EQ(r.out, "Checking for updates\u2026\n"
                   "Installing: 0.3.7 \u2192 0.3.8\n"
                   "  Downloading artefact and verifying Ed25519 signature\u2026\n"
                   "  Applying update\u2026\n"
                   "Done: Update to 0.3.8 applied.\n"
                   "  tamrow  " + canon_bin + "/tamrow\n"
                   "  tamrow  " + canon_other + "/tamrow\n"
                   "  tamrow-daemon  " + bin.string() + "/tamrow-daemon\n"
                   "  Not replaced: " + fsys::canonical(scripts.path() / "bin/tamrow").string() + " (not an ELF executable)\n"
                   "  Not replaced: tamrow (relative PATH entry)\n"
                   "  ocr  2 of 2 file(s) replaced\n"
                   "  A worker whose dependencies changed re-provisions on its next run (`tamrow pdf-ml provision`).\n"
                   "  Please restart the Tamrow daemon to activate the new version.\n"
                   "  (On Linux: `systemctl --user restart tamrow-daemon`)\n");
  EXPECT_EQ(read(bin / "tamrow"), fake_program("cli 0.3.8"));
  EXPECT_EQ(read(other / "tamrow"), fake_program("cli 0.3.8"));
  // The copy that was replaced stays next to the new one under the name `tamrow.bak`.
  EXPECT_EQ(read(other / "tamrow.bak"), fake_program("copy"));
  EXPECT_EQ(read(bin / "tamrow-daemon"), fake_program("daemon 0.3.8"));
  EXPECT_EQ(read(bin / "ocr/worker.py"), new_worker);
  EXPECT_EQ(read(scripts / "bin/tamrow"), "#!/bin/sh\necho someone else's\n");
  EXPECT_EQ(read(cwd / "tamrow"), fake_program("in the current directory"));
  EXPECT_EQ(nlohmann::json::parse(read(bin / "manifest.json"))["version"], "0.3.8");

  // The program that runs next is a real one again; its installation is
  // now described by the release's manifest, so the preflight passes.
  install_program();
  // The real binary still calls itself 0.3.7, so 0.3.8 is applied again. The two ocr files already
  // match the release, so they count as unchanged and the line about re-provisioning must not
  // appear.
  auto again = run_installed({"--format", "json", "update", "apply"}, cwd.path());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("  ocr  2 file(s), unchanged by this release\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("re-provisions"), std::string::npos) << again.out;
}

TEST_F(UpdateCommand, AMajorReleaseNeedsAllowMajor) {
  install_program();
  announce("1.0.0", {TarEntry::file("tamrow", fake_program("cli 1.0.0"))}, "1.0.0");
  auto refused = run_installed({"update", "apply"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("version 1.0.0 is a major-version upgrade; re-run with --allow-major to proceed"),
            std::string::npos)
      << refused.err;
  // The one request is for the release manifest: the refusal needs just the version number, so it
  // comes before the tarball and its signature are fetched.
  EXPECT_EQ(server.request_count(), 1u) << "nothing downloaded";
  auto allowed = run_installed({"update", "apply", "--allow-major"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(read(bin / "tamrow"), fake_program("cli 1.0.0"));
}

TEST_F(UpdateCommand, RefusedReleasesChangeNothing) {
  struct Case {
    std::string what;
    // Called after `install_program` in each pass. It sets up what the server offers, including
    // any damage to the release.
    std::function<void()> serve;
    // Empty means that the run is expected to succeed and report the program as up to date.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"up to date", [&] { announce("0.3.7", {TarEntry::file("tamrow", fake_program("x"))}, "0.3.7"); }, ""},
      {"rolled back",
       [&] { announce("0.3.9", {TarEntry::file("tamrow", fake_program("old signed release"))}, "0.3.6"); },
       "apply update: release tarball does not match the announced release: it carries version 0.3.6, the release "
       "manifest announced 0.3.9"},
      {"bad signature",
       [&] {
         // `announce` has already served the good release. The signature is changed by one bit
         // after signing, and the release has to be served a second time for the program to see
         // it.
         announce("0.3.8", {TarEntry::file("tamrow", fake_program("x"))}, "0.3.8");
         release.signature[0] ^= 1;
         serve_release(server, release);
       },
       "download/verify artefact: signature verification failed: signature error"},
      {"hex signature",
       [&] {
         // The signature is the right one, but written as text: 64 bytes become 128 hex digits, so
         // the length check must refuse it before any verification.
         announce("0.3.8", {TarEntry::file("tamrow", fake_program("x"))}, "0.3.8");
         release.signature = hash::to_hex(hash::bytes_of(release.signature));
         serve_release(server, release);
       },
       "download/verify artefact: signature has wrong length: expected 64 bytes, got 128"},
  };
  for (const auto& c : cases) {
    // Puts the real program back, so that no case starts from what the one before it left.
    install_program();
    c.serve();
    auto r = run_installed({"update", "apply"});
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "Checking for updates\u2026\nUp-to-date: 0.3.7 is already the latest version.\n");
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.what;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    }
    // The installers' lock file may stay; nothing else is left.
    auto names = inst.names("bin");
    names.erase(std::remove(names.begin(), names.end(), ".tamrow-update.lock"), names.end());
    // With the lock file's name taken out, the directory must list the program alone: no backup,
    // no partial download and no new manifest.
    EXPECT_EQ(names, (std::vector<std::string>{"tamrow"})) << c.what;
  }
}

TEST_F(UpdateCommand, AFailedPreflightStopsBeforeAnyRequestInEveryFormat) {
  install_program();
  // Both components are faulty: `ocr/worker.py` has other contents than its digest says, and
  // `ml/gone.py` does not exist. The report names only `ocr`, the first one listed.
  inst.write("bin/manifest.json", manifest_json("0.3.7", "", "", "", 0,
                                                {{"ocr", "ocr/worker.py", std::string(64, '0')},
                                                 {"ml", "ml/gone.py", std::string(64, '0')}}));
  inst.write("bin/ocr/worker.py", "changed by hand");
  // A newer release is on offer, so a run that went past the preflight would show up in the
  // request count.
  announce("0.3.8", {TarEntry::file("tamrow", fake_program("x"))}, "0.3.8");
  const std::string path = (bin / "ocr/worker.py").string();
  const std::string remedy = "run `tamrow update` again after reinstalling, or reinstall from a fresh tarball";

  // In the human format the failure goes to stderr and stdout stays empty. The two JSON formats
  // put a one-line envelope on stdout instead.
  auto human = run_installed({"--format", "human", "update", "apply"});
  EXPECT_EQ(human.exit_code, 61);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err, "Preflight failed: component `ocr` hash_mismatch: " + path + "\n  remedy: " + remedy + "\n");
  for (const char* format : {"json", "ndjson"}) {
    auto r = run_installed({"--format", format, "update", "apply"});
    EXPECT_EQ(r.exit_code, 61) << format;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto doc = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(doc["ok"], false);
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(doc["data"].dump(), nlohmann::ordered_json({{"component", "ocr"}, {"path", path}, {"reason", "hash_mismatch"},
                                                          {"remedy", remedy}})
                                      .dump());
    EXPECT_EQ(doc["meta"]["command"], "update.apply");
  }
  fsys::remove(bin / "ocr/worker.py");
  auto missing = run_installed({"--format", "human", "update", "apply"});
  EXPECT_EQ(missing.exit_code, 61);
  EXPECT_NE(missing.err.find("component `ocr` missing: " + path), std::string::npos) << missing.err;
  // Covers all four runs of this test, one of them with the worker file deleted.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace tamrow::testing
