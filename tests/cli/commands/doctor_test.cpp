// `tamrow doctor`: the write probe, the search for hand-made binary
// backups, the loopback probe against a scripted daemon, the notes and both
// printed forms.
#include "cli/commands/doctor.hpp"

#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tamrow::cli::commands {
namespace {

using testing::FakeResponse;
using testing::TempDir;

TEST(DoctorWriteProbe, CreatesAndRemovesItsOwnFileOnly) {
  TempDir root;
  EXPECT_TRUE(probe_root_writable(root.path()));
  // The probe has to create a file to learn the answer, so an empty listing shows that it also
  // removed it.
  EXPECT_TRUE(root.names().empty());
  EXPECT_FALSE(probe_root_writable(root.path() / "absent"));

  // A link planted under the probe's name is neither followed, truncated
  // nor removed, and does not hide that the root is writable.
  TempDir elsewhere;
  const auto target = elsewhere.write("precious", "keep me");
  // The probe's file name ends in the process id, and the probe runs inside this process, so the
  // test can take that name beforehand.
  const auto link = root.path() / (".tamrow-write-probe-" + std::to_string(::getpid()));
  std::filesystem::create_symlink(target, link);
  EXPECT_TRUE(probe_root_writable(root.path()));
  EXPECT_EQ(elsewhere.read("precious"), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link is the sole entry left, so whatever the probe made to reach its answer is gone again.
  EXPECT_EQ(root.names(), std::vector<std::string>{link.filename().string()});
}

// A root that does not exist yet is judged by where it would be made:
// fine under a directory this user can write to, hopeless under a file.
TEST(DoctorAbsentRoot, JudgedByTheNearestPathThatExists) {
  TempDir place;
  place.write("a-file", "x");
  struct Case {
    std::filesystem::path root;
    std::filesystem::path ancestor;
    bool creatable;
  };
  // The search climbs past each missing level: "deep/er/still" passes three of them and ends at
  // the temporary directory. For "a-file/sub" it ends at a regular file, which can hold no
  // directory.
  const Case cases[] = {
      {place / "nowhere", place.path(), true},
      {place / "deep/er/still", place.path(), true},
      {place / "a-file/sub", place / "a-file", false},
  };
  for (const auto& c : cases) {
    const auto got = inspect_absent_root(c.root);
    EXPECT_EQ(got.ancestor, c.ancestor) << c.root;
    EXPECT_EQ(got.creatable, c.creatable) << c.root;
  }
  EXPECT_EQ(place.names(), std::vector<std::string>{"a-file"}) << "nothing is made to find out";

  if (::geteuid() == 0) return;  // permissions do not bind the superuser
  std::filesystem::create_directory(place / "ro");
  // Read and execute without write lets the directory be entered but nothing be made in it. Full
  // rights return afterwards so that the temporary tree can be deleted.
  std::filesystem::permissions(place / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_FALSE(inspect_absent_root(place / "ro/root").creatable);
  std::filesystem::permissions(place / "ro", std::filesystem::perms::owner_all);
}

// The Unix socket is asked as the loopback port is, and what the daemon
// says of its failing subsystem is kept.
TEST(DoctorSocket, ProbesTheSocketAndKeepsTheFailingSubsystemsDetail) {
  TempDir root;
  const auto socket = root / "daemon.sock";
  const DaemonSocketReport none = probe_daemon_socket(socket);
  EXPECT_FALSE(none.present);
  // An empty optional means that nobody was asked, while false means that the daemon was asked and
  // gave no usable answer. The stale socket below gives false.
  EXPECT_EQ(none.reachable, std::nullopt);

  {
    // The inner scope ends the server before a plain file is written at the same path, so nothing
    // can be listening there for the last probe.
    testing::FakeUnixHttpServer daemon(socket);
    // Status 503 still counts as reachable, because the daemon did answer. The healthy index is
    // passed over and the first unhealthy subsystem supplies both name and detail.
    daemon.on("GET", "/healthz",
              {FakeResponse::json(503, R"({"version":"0.3.7","ok":false,"subsystems":{"index":{"ok":true},)"
                                       R"("pdf_worker":{"ok":false,"detail":"missing at /w/tamrow-pdf-worker"}}})")});
    const DaemonSocketReport got = probe_daemon_socket(socket, std::chrono::milliseconds(2000));
    EXPECT_TRUE(got.present);
    EXPECT_EQ(got.reachable, true);
    EXPECT_EQ(got.version, "0.3.7");
    EXPECT_EQ(got.version_skew, false);
    EXPECT_EQ(got.failing_subsystem, "pdf_worker");
    EXPECT_EQ(got.failing_detail, "missing at /w/tamrow-pdf-worker");
  }
  // A socket file left by a daemon that has gone: nobody answers.
  root.write("daemon.sock", "");
  const DaemonSocketReport stale = probe_daemon_socket(socket, std::chrono::milliseconds(500));
  // Presence is judged by the path alone, so a regular file is enough; only the connection attempt
  // tells that no daemon is behind it.
  EXPECT_TRUE(stale.present);
  EXPECT_EQ(stale.reachable, false);
  EXPECT_EQ(stale.failing_subsystem, std::nullopt);
}

TEST(DoctorStaleBackups, CountsHandMadeCopiesOnceEach) {
  TempDir bin;
  // The two sizes, 1.5 MiB and 0.5 MiB, add up to exactly 2097152 bytes. Counting a file twice or
  // including one of the small decoys would change the sum.
  bin.write("tamrow.bak.1", std::string(1572864, 'x'));
  bin.write("tamrow-daemon.bak-old", std::string(524288, 'y'));
  // Plain ".bak" is the single name the updater overwrites, so it is not stale. A match needs a
  // program's name at the start, then ".bak" and something more.
  bin.write("tamrow.bak", "the updater's own copy");
  bin.write("tamrow-daemon.bak", "the updater's own copy");
  bin.write("tamrow", "the program");
  bin.write("tamrowbak1", "no dot");
  bin.write("my-tamrow.bak.2", "not a program's name");
  TempDir other;
  // A second route to the same directory, so that comparing path strings alone would count its
  // files again.
  std::filesystem::create_directory_symlink(bin.path(), other.path() / "link");

  // Reached three times: directly, twice through PATH, through a link.
  auto found = find_stale_backups({bin.path(), "", other.path() / "link", bin.path(), other.path() / "missing"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->count, 2u);
  EXPECT_EQ(found->bytes, 2097152u);
  // The paths come sorted, and "-" orders before ".", which puts the daemon's copy first. They are
  // spelled through the real directory, not through the link.
  EXPECT_EQ(found->paths, (std::vector<std::string>{(bin.path() / "tamrow-daemon.bak-old").string(),
                                                     (bin.path() / "tamrow.bak.1").string()}));

  TempDir clean;
  clean.write("tamrow.bak", "x");
  // With nothing to report the result is empty, not a report with a count of 0.
  EXPECT_FALSE(find_stale_backups({clean.path()}).has_value());
}

// The loopback probe: both files needed, the bearer token sent, the reply
// read for version and failing subsystem, every failure unreachable.
TEST(DoctorTransport, ProbesLoopbackWithTheTokenFromTheFiles) {
  TempDir root;
  const auto port = root / "daemon.port";
  const auto token = root / "daemon.token";

  const DaemonTransportReport nothing = probe_daemon_transport(port, token);
  EXPECT_FALSE(nothing.port_present);
  EXPECT_FALSE(nothing.token_present);
  EXPECT_EQ(nothing.reachable, std::nullopt);

  testing::FakeHttpServer daemon;
  // The line feed is part of the test: both files may end in one, and the number and the token
  // must be read without it.
  root.write("daemon.port", std::to_string(daemon.port()) + "\n");
  const DaemonTransportReport port_only = probe_daemon_transport(port, token);
  EXPECT_TRUE(port_only.port_present);
  EXPECT_FALSE(port_only.token_present);
  EXPECT_EQ(port_only.reachable, std::nullopt);
  // Without a token no request goes out at all, which is why reachable stays empty and does not
  // turn false.
  EXPECT_EQ(daemon.request_count(), 0u);

  root.write("daemon.token", "s3cret\n");
  struct Case {
    const char* name;
    FakeResponse reply;
    std::optional<bool> reachable;
    std::optional<std::string> version;
    std::optional<bool> skew;
    std::optional<std::string> failing;
  };
  // An answer that is not JSON or names no version is still reachable, with skew left empty
  // because there is nothing to compare. In the second case "index" is reported although
  // pdf_worker comes first in the body and the top-level "ok" is true.
  const Case cases[] = {
      {"same version", FakeResponse::json(200, R"({"version":"0.3.7","ok":true})"), true, "0.3.7", false, std::nullopt},
      {"another version, pdf_worker and index failing",
       FakeResponse::json(503, R"({"version":"0.2.0","ok":true,"subsystems":{"pdf_worker":{"ok":false},"index":{"ok":false}}})"),
       true, "0.2.0", true, "index"},
      {"no version", FakeResponse::json(200, R"({"ok":true})"), true, std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", FakeResponse::text(200, "hello"), true, std::nullopt, std::nullopt, std::nullopt},
      {"trickles its body", FakeResponse::stall_mid_body(R"({"version":)"), false, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    daemon.on("GET", "/healthz", {c.reply});
    // The stalled body never completes, so this 200 ms limit is what ends that case. Headers that
    // arrived in time do not make the daemon reachable.
    const DaemonTransportReport got = probe_daemon_transport(port, token, std::chrono::milliseconds(200));
    EXPECT_EQ(got.reachable, c.reachable) << c.name;
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.version_skew, c.skew) << c.name;
    EXPECT_EQ(got.failing_subsystem, c.failing) << c.name;
  }
  EXPECT_EQ(daemon.requests().at(0).header("Authorization"), "Bearer s3cret");

  // Port numbers end at 65535. Both files are present, so an unusable number counts as a failed
  // attempt and gives false, not an empty value.
  root.write("daemon.port", "70000");
  EXPECT_EQ(probe_daemon_transport(port, token).reachable, false);
}

// A report without findings, which the tests below alter one member at a time or in groups. The
// paths and their exists flags are plain data, so the results do not depend on this machine's
// disk.
DoctorReport plain_report() {
  DoctorReport r;
  r.version = "0.3.7";
  r.root = "/home/u/.tamrow";
  r.root_writable = true;
  r.paths = {{"config", "/home/u/.tamrow/config.toml", false}, {"library", "/home/u/.tamrow/library", true},
             {"cache", "/home/u/.tamrow/cache", false},         {"graph_db", "/home/u/.tamrow/graph.sqlite", false},
             {"logs", "/home/u/.tamrow/logs", true},            {"secrets", "/home/u/.tamrow/secrets.toml", false},
             {"pid_file", "/home/u/.tamrow/daemon.pid", false}};
  return r;
}

TEST(DoctorNotes, EachFindingInItsPlace) {
  DoctorReport r = plain_report();
  // The baseline must give no notes, otherwise the indexes and counts below would include
  // something the test did not set.
  EXPECT_TRUE(collect_doctor_notes(r, "/home/u/.tamrow/logs").empty());

  r.root_writable = false;
  r.install_method = paths::InstallMethod::Unpacked;
  r.recent_panic_log = true;
  r.legacy_home = true;
  r.legacy_project = true;
  r.sync_service = "Dropbox";
  // This one probe leads to two notes, the version skew at 7 and the unhealthy subsystem at 9,
  // with the backups between them.
  r.transport = {.port_present = true, .token_present = true, .reachable = true, .version = "0.2.0",
                 .version_skew = true, .failing_subsystem = "index"};
  r.backups = StaleBackups{2, 1572864 + 524288, {"/b/tamrow.bak.1", "/b/tamrow.bak.2"}};
  r.disk_full = "no space left on the disk holding /home/u/.tamrow (12 KiB free)";
  const auto notes = collect_doctor_notes(r, "/home/u/.tamrow/logs");
  // ASSERT stops the test here, because indexing a shorter vector below would read past its end.
  ASSERT_EQ(notes.size(), 10u);
  EXPECT_EQ(notes[0], "tamrow data dir is not writable: /home/u/.tamrow. Set TAMROW_ROOT to a writable path.");
  EXPECT_EQ(notes[1], "disk full: no space left on the disk holding /home/u/.tamrow (12 KiB free); claims, entries "
                      "and indexes cannot be written until space is freed");
  EXPECT_TRUE(notes[2].starts_with("this install sits in a folder unpacked by hand")) << notes[2];
  EXPECT_EQ(notes[3], "a crash log is present in /home/u/.tamrow/logs; include it when reporting a bug");
  EXPECT_TRUE(notes[4].starts_with("a legacy ~/.vorlane home dir")) << notes[4];
  EXPECT_TRUE(notes[5].starts_with("the current directory has a leftover .vorlane")) << notes[5];
  EXPECT_TRUE(notes[6].starts_with("the citation library is inside Dropbox. index.sqlite")) << notes[6];
  EXPECT_EQ(notes[7], "CLI/daemon version skew: CLI is 0.3.7, daemon is 0.2.0; restart the daemon or reinstall to match");
  EXPECT_EQ(notes[8],
            "2 old binary backup(s) beside the Tamrow binaries, 2 MiB: /b/tamrow.bak.1, /b/tamrow.bak.2. The updater "
            "keeps one `<binary>.bak` and overwrites it, so these are manual copies; remove them when you no longer "
            "need them.");
  EXPECT_EQ(notes[9],
            "daemon subsystem `index` is unhealthy; `tamrow daemon logs` shows why; `tamrow daemon restart` opens it "
            "afresh");

  // The socket's answer, with what the daemon says of the subsystem, wins
  // over the loopback one.
  r.socket = {.present = true, .reachable = true, .version = "0.3.7", .version_skew = false,
              .failing_subsystem = "pdf_worker", .failing_detail = "missing at /w/tamrow-pdf-worker"};
  const auto by_socket = collect_doctor_notes(r, "/home/u/.tamrow/logs");
  // One note fewer: the socket reports the CLI's own version, so the skew note from the loopback
  // probe goes away, and pdf_worker takes the place of index.
  ASSERT_EQ(by_socket.size(), 9u);
  EXPECT_EQ(by_socket.back(),
            "daemon subsystem `pdf_worker` is unhealthy: missing at /w/tamrow-pdf-worker; put `tamrow-pdf-worker` "
            "beside `tamrow-daemon` (`tamrow update` does for a managed install) or set TAMROW_PDF_WORKER for the "
            "daemon, then `tamrow daemon restart`");

  // An absent root that can be made needs no note; one that cannot says why.
  DoctorReport absent = plain_report();
  absent.absent_root = AbsentRoot{"/home/u", true};
  EXPECT_TRUE(collect_doctor_notes(absent, "/l").empty());
  absent.absent_root = AbsentRoot{"/home/u/a-file", false};
  // Both conditions now hold, an absent root and one that is not writable, yet one note is
  // expected. The absent-root text replaces the general one and names the path that stands in the
  // way.
  absent.root_writable = false;
  EXPECT_EQ(collect_doctor_notes(absent, "/l"),
            std::vector<std::string>{"tamrow data dir /home/u/.tamrow does not exist and cannot be made: "
                                     "/home/u/a-file is not a directory you can write to. Set TAMROW_ROOT to a "
                                     "writable path."});

  DoctorReport small = plain_report();
  // One byte short of 1 MiB prints as 0 MiB, so the size is rounded down to whole mebibytes.
  small.backups = StaleBackups{1, 1048575, {"/b/tamrow.bak.x"}};
  EXPECT_TRUE(collect_doctor_notes(small, "/l").at(0).starts_with("1 old binary backup(s) beside the Tamrow binaries, 0 MiB: "));
}

TEST(DoctorHuman, LayoutAndEscapedText) {
  DoctorReport r = plain_report();
  r.overrides = {"TAMROW_ROOT", "TAMROW_LIBRARY"};
  r.transport = {.port_present = true, .token_present = true, .reachable = true, .version = "0.2.0\x1b[31m",
                 .version_skew = true, .failing_subsystem = "index"};
  r.legacy_project = true;
  // The printed notes are those stored in the report. The skew and the legacy directory set above
  // add none here, so collect_doctor_notes has to run before this function.
  r.notes = {"first note"};
  EXPECT_EQ(doctor_human(r),
            "tamrow 0.3.7  (linux/x86_64)\n"
            "data root:  /home/u/.tamrow  (writable: true)\n"
            "overrides:  TAMROW_ROOT, TAMROW_LIBRARY\n"
            "daemon pid: absent\n"
            "daemon tcp: reachable  (daemon version 0.2.0\\u{1b}[31m)  (failing subsystem: index)\n"
            "legacy dirs: home=false project=true\n"
            "paths:\n"
            "  config    /home/u/.tamrow/config.toml  (missing)\n"
            "  library   /home/u/.tamrow/library  (exists)\n"
            "  cache     /home/u/.tamrow/cache  (missing)\n"
            "  graph_db  /home/u/.tamrow/graph.sqlite  (missing)\n"
            "  logs      /home/u/.tamrow/logs  (exists)\n"
            "  secrets   /home/u/.tamrow/secrets.toml  (missing)\n"
            "  pid_file  /home/u/.tamrow/daemon.pid  (missing)\n"
            "\n"
            "notes:\n"
            "  - first note\n");

  // Port without token: no tcp line at all.
  DoctorReport half = plain_report();
  // This is the state after a probe that found no token: reachable is empty, and a line saying
  // either "reachable" or "unreachable" would be untrue.
  half.transport.port_present = true;
  EXPECT_EQ(doctor_human(half).find("daemon tcp"), std::string::npos);

  // The socket's line, the subsystem's detail with it; an absent root.
  DoctorReport sock = plain_report();
  sock.absent_root = AbsentRoot{"/home/u", true};
  sock.socket = {.present = true, .reachable = true, .version = "0.3.7", .version_skew = false,
                 .failing_subsystem = "ocr_worker", .failing_detail = "missing at /w/ocr"};
  // The comparison ends before "paths:" and so covers the header alone. It also shows that the
  // overrides, tcp and legacy lines are left out when they have nothing to say.
  EXPECT_EQ(doctor_human(sock).substr(0, doctor_human(sock).find("paths:")),
            "tamrow 0.3.7  (linux/x86_64)\n"
            "data root:  /home/u/.tamrow  (absent; the first command that writes creates it)\n"
            "daemon pid: absent\n"
            "daemon sock: reachable  (daemon version 0.3.7)  (failing subsystem: ocr_worker, missing at /w/ocr)\n");
}

TEST(DoctorJson, MembersInOrderOptionalOnesLeftOut) {
  DoctorReport r = plain_report();
  r.transport.port_present = true;
  const std::string line = doctor_json(r);
  // The first line feed is also the last character, so the whole report is one line that a reader
  // can take in a single read.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto data_at = line.find("\"data\":");
  const auto meta_at = line.find(",\"meta\":");
  ASSERT_NE(meta_at, std::string::npos);
  // The 7 is the length of "data": with its quotes and colon, so the text compared runs from the
  // opening brace to just before the comma. Comparing text, not parsed JSON, is what makes the
  // member order count.
  EXPECT_EQ(line.substr(data_at + 7, meta_at - data_at - 7),
            R"({"version":"0.3.7","os":"linux","arch":"x86_64","tamrow_root":"/home/u/.tamrow","root_writable":true,"root_disk_full":false,"root_exists":true,)"
            R"("overrides":[],"paths":[{"label":"config","path":"/home/u/.tamrow/config.toml","exists":false},)"
            R"({"label":"library","path":"/home/u/.tamrow/library","exists":true},)"
            R"({"label":"cache","path":"/home/u/.tamrow/cache","exists":false},)"
            R"({"label":"graph_db","path":"/home/u/.tamrow/graph.sqlite","exists":false},)"
            R"({"label":"logs","path":"/home/u/.tamrow/logs","exists":true},)"
            R"({"label":"secrets","path":"/home/u/.tamrow/secrets.toml","exists":false},)"
            R"({"label":"pid_file","path":"/home/u/.tamrow/daemon.pid","exists":false}],)"
            R"("daemon_pid_present":false,"recent_panic_log":false,"legacy":{"home_present":false,"project_present":false},)"
            R"("daemon_transport":{"port_present":true,"token_present":false,"reachable":null,"version":null,"version_skew":null},)"
            R"("daemon_socket":{"present":false,"reachable":null,"version":null,"version_skew":null},)"
            R"("notes":[]})");
  EXPECT_EQ(nlohmann::json::parse(line)["meta"]["command"], "doctor");

  // Fills the members that were left out above: the sync service, the backups, the install method
  // and the socket's failing subsystem with its detail.
  r.sync_service = "Dropbox";
  r.backups = StaleBackups{1, 10, {"/b/tamrow.bak.1"}};
  r.install_method = paths::InstallMethod::Managed;
  // A failed probe keeps version and version_skew as null members, while failing_subsystem
  // disappears from the object altogether.
  r.transport = {.port_present = true, .token_present = true, .reachable = false};
  r.socket = {.present = true, .reachable = true, .version = "0.3.7", .version_skew = false,
              .failing_subsystem = "index", .failing_detail = "store locked"};
  const std::string full = doctor_json(r);
  // One unbroken fragment is searched for, so the optional members must sit exactly between
  // daemon_socket and notes, in this order.
  EXPECT_NE(full.find(R"("daemon_transport":{"port_present":true,"token_present":true,"reachable":false,"version":null,"version_skew":null},)"
                      R"("daemon_socket":{"present":true,"reachable":true,"version":"0.3.7","version_skew":false,)"
                      R"("failing_subsystem":"index","failing_detail":"store locked"},)"
                      R"("library_sync_service":"Dropbox","stale_backups":{"count":1,"bytes":10,"paths":["/b/tamrow.bak.1"]},)"
                      R"("install_method":"managed","notes":[]})"),
            std::string::npos)
      << full;
}

TEST(DoctorOverrides, LegacyTwinCountsUnderThePrimaryName) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // Values are copied into strings before anything is unset, since the pointers from getenv may
  // not survive changes to the environment.
  std::vector<Saved> saved;
  // Both names of each setting are cleared, so a variable set in the shell that runs the tests
  // cannot add an entry to the list.
  for (const char* n : {"TAMROW_ROOT", "VORLANE_ROOT", "TAMROW_CONFIG", "VORLANE_CONFIG", "TAMROW_LIBRARY", "VORLANE_LIBRARY"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(n);
  }
  ::setenv("VORLANE_LIBRARY", "/somewhere", 1);
  ::setenv("TAMROW_CONFIG", "", 1);  // empty: not in effect
  ::setenv("TAMROW_ROOT", "/r", 1);
  // The order is fixed by the function and not by the order of setting: the library was set first
  // and comes last, under its primary name. EXPECT lets the test go on after a mismatch, so the
  // variables are still restored.
  EXPECT_EQ(list_env_overrides(), (std::vector<std::string>{"TAMROW_ROOT", "TAMROW_LIBRARY"}));
  // A variable that was unset before is unset again, because giving it an empty value would leave
  // it present for later tests.
  for (const auto& s : saved) {
    if (s.value)
      ::setenv(s.name, s.value->c_str(), 1);
    else
      ::unsetenv(s.name);
  }
}

}  // namespace
}  // namespace tamrow::cli::commands
