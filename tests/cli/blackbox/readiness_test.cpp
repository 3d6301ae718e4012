// `tamrow status`, `tamrow doctor` and `tamrow gpu` as a user runs them:
// against no daemon, the real tamrow-daemon, and a scripted daemon on a
// Unix socket.
#include "base/json_value.hpp"
#include "daemon/daemon_child.hpp"
#include "support/fake_account.hpp"
#include "support/fake_http.hpp"
#include "support/fake_unix_http.hpp"
#include "support/harness.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using daemon_child::DaemonChild;
using daemon_child::healthy_env;

// Joins the two streams for failure messages, since a command may explain itself on either.
std::string both(const proc::RunResult& r) { return "--- stdout\n" + r.out + "--- stderr\n" + r.err; }

// The final newline adds no empty element: "a\nb\n" gives a and b, and empty text gives none.
// Blank lines in between are kept. A size of 1 therefore means the JSON came on a single line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, leading spaces included, so the column layout is pinned and a line with
// something extra at its end does not pass as a substring search would let it.
bool has_line(const std::string& text, const std::string& line) {
  const auto all = lines_of(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// ---- status ------------------------------------------------------------------------

TEST(StatusCommand, NoDaemonIsExit60AndNothingIsCreated) {
  Harness h;
  TempDir project;
  const auto human = h.run({.args = {"status", "--format", "human"}, .cwd = project.path()});
  // The workspace, the library and the PDF worker fail here as well, yet the code is 60: an absent
  // daemon outranks the missing component that would give 61.
  EXPECT_EQ(human.exit_code, 60) << both(human);
  EXPECT_TRUE(human.out.starts_with("tamrow 0.3.7 (linux/x86_64)\n")) << human.out;
  EXPECT_TRUE(has_line(human.out, "daemon       FAIL reachable=false")) << human.out;
  EXPECT_TRUE(has_line(human.out, "             remedy: daemon unreachable; run `tamrow daemon start`")) << human.out;
  EXPECT_TRUE(has_line(human.out, "workspace    FAIL none")) << human.out;
  EXPECT_TRUE(has_line(human.out, "library      FAIL absent, 0 units")) << human.out;
  EXPECT_TRUE(has_line(human.out, "             remedy: no library at " + (h.root() / "library").string() +
                                      "; run `tamrow cite init`"))
      << human.out;
  // The built program sits in a folder of its own, as a hand-unpacked
  // install does: the missing PDF worker's remedy is not the updater.
  EXPECT_TRUE(has_line(human.out, "worker.pdf   FAIL " + (Harness::tamrow_binary().parent_path() / "tamrow-pdf-worker").string()))
      << human.out;
  EXPECT_NE(human.out.find("             remedy: component missing: the PDF worker program `tamrow-pdf-worker`, required "),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("set TAMROW_PDF_WORKER to where it is\n"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("run `tamrow update`"), std::string::npos) << human.out;
  EXPECT_TRUE(human.out.ends_with("\nready: false\n")) << human.out;
  // The project folder started empty and must stay so; status may not leave a workspace folder
  // behind in the place it was run from.
  EXPECT_TRUE(project.names().empty());
  EXPECT_FALSE(sfs::exists(h.root() / "library")) << "the library is only looked at";
  EXPECT_FALSE(sfs::exists(h.root() / "rag")) << "the index is only looked at";

  const auto json = h.run({.args = {"status", "--format", "json"}, .cwd = project.path()});
  EXPECT_EQ(json.exit_code, 60) << both(json);
  // The report is still complete on stdout in spite of the failing exit code, as one line that a
  // script can parse.
  ASSERT_EQ(lines_of(json.out).size(), 1u) << json.out;
  auto v = json::parse(json.out);
  ASSERT_TRUE(v.has_value()) << json.out;
  EXPECT_EQ((*v)["ok"], false) << "the envelope agrees with the exit code";
  EXPECT_EQ((*v)["data"]["ready"], false);
  EXPECT_EQ((*v)["data"]["daemon"]["reachable"], false);
  EXPECT_EQ((*v)["data"]["library"]["present"], false);
  // An absent workspace has no name key at all, rather than a null or empty one.
  EXPECT_FALSE((*v)["data"]["workspace"].contains("name"));
  EXPECT_EQ((*v)["meta"]["command"], "status");
}

// Every command that can end with 60 (no daemon) or 61 (a component
// missing) says `ok` false in each envelope it writes, on either stream.
TEST(StatusCommand, EveryEnvelopeOfADaemonOrComponentExitSaysNotOk) {
  Harness h;
  TempDir work;
  const auto claims = work.write("claims.json", "[]");
  // The workspace id belongs to nothing that exists, and the claims file is an empty array. The
  // commands need only get far enough to miss the daemon or a component.
  const std::vector<std::vector<std::string>> commands{
      {"status"},
      {"claim", "add", "--workspace", "01J0000000000000000000000A", "--text", "T"},
      {"claim", "ingest", "--workspace", "01J0000000000000000000000A", claims.string()},
  };
  for (const auto& words : commands) {
    std::vector<std::string> args{"--format", "json"};
    args.insert(args.end(), words.begin(), words.end());
    const auto r = h.run({.args = args, .cwd = work.path()});
    // The exit code is optional, so it must be known to hold a value before it is dereferenced.
    ASSERT_TRUE(r.exit_code.has_value());
    EXPECT_TRUE(*r.exit_code == 60 || *r.exit_code == 61) << words[0] << ": " << both(r);
    std::size_t envelopes = 0;
    for (const auto* stream : {&r.out, &r.err})
      for (const auto& line : lines_of(*stream)) {
        auto v = json::parse(line);
        // Progress or plain text may stand between the envelopes, so a line that is not a JSON
        // object with an ok key is passed over.
        if (!v || !v->is_object() || !v->contains("ok")) continue;
        ++envelopes;
        EXPECT_EQ((*v)["ok"], false) << words[0] << ": " << line;
      }
    // Without this count a command that wrote no envelope would pass, since the check in the loop
    // would not run.
    EXPECT_GE(envelopes, 1u) << words[0] << ": " << both(r);
  }
}

TEST(StatusCommand, AgainstTheRealDaemon) {
  Harness h;
  TempDir work;
  DaemonChild d(h, {}, healthy_env(work));
  // The command must not start before the daemon listens, or status would report it unreachable
  // and end with 60.
  ASSERT_TRUE(d.wait_listening()) << d.log();
  TempDir project;
  // Marks the folder as a workspace called paper. The command runs with this folder as its working
  // directory, and the name is expected back in the report.
  project.write(".tamrow/workspace.json", R"({"id":"01J0000000000000000000000A","name":"paper","created_at":1})");
  auto env = healthy_env(work);
  // The command gets the same kind of environment as the daemon, with the same work folder, so
  // both look for the workers in the same places.
  const auto r = h.run({.args = {"status", "--format", "json"}, .cwd = project.path(), .env = env});
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.has_value()) << both(r);
  const auto& daemon = (*v)["data"]["daemon"];
  EXPECT_EQ(daemon["ok"], true) << r.out;
  EXPECT_EQ(daemon["reachable"], true);
  EXPECT_EQ(daemon["version"], "0.3.7");
  EXPECT_EQ(daemon["version_skew"], false);
  EXPECT_EQ((*v)["data"]["workspace"]["name"], "paper");
  EXPECT_EQ((*v)["data"]["workers"]["pdf"]["ok"], true);
  // No `uv` and no ready marker here: the OCR worker is what is missing.
  EXPECT_EQ((*v)["data"]["workers"]["ocr"]["ok"], false);
  // The daemon answers and its own ok is true, but the missing OCR worker alone is enough for 61
  // and an overall ok of false.
  EXPECT_EQ(r.exit_code, 61) << both(r);
  EXPECT_EQ((*v)["ok"], false) << r.out;

  const auto human = h.run({.args = {"status", "--format", "human"}, .cwd = project.path(), .env = env});
  EXPECT_TRUE(has_line(human.out, "daemon       ok   reachable=true version=0.3.7")) << human.out;
  EXPECT_TRUE(has_line(human.out, "worker.ocr   FAIL")) << human.out;
  EXPECT_TRUE(has_line(human.out, "             remedy: run `tamrow pdf-ml setup --backend mineru`")) << human.out;
}

// ---- doctor -----------------------------------------------------------------------

TEST(DoctorCommand, NoDaemonEverAndTheJsonFeedsFeedback) {
  Harness h;
  // Making the logs folder and no graph database gives the path list one line marked exists and
  // one marked missing.
  sfs::create_directories(h.root() / "logs");
  const auto human = h.run({.args = {"doctor", "--format", "human"}});
  // The same absent daemon that makes status end with 60 leaves doctor at 0: it describes what it
  // finds and does not judge readiness by its exit code.
  ASSERT_EQ(human.exit_code, 0) << both(human);
  EXPECT_TRUE(human.out.starts_with("tamrow 0.3.7  (linux/x86_64)\ndata root:  " + h.root().string() +
                                    "  (writable: true)\noverrides:  TAMROW_ROOT\ndaemon pid: absent\npaths:\n"))
      << human.out;
  EXPECT_EQ(human.out.find("daemon tcp"), std::string::npos);
  EXPECT_EQ(human.out.find("legacy dirs"), std::string::npos);
  EXPECT_TRUE(has_line(human.out, "  logs      " + (h.root() / "logs").string() + "  (exists)")) << human.out;
  EXPECT_TRUE(has_line(human.out, "  graph_db  " + (h.root() / "graph.sqlite").string() + "  (missing)")) << human.out;

  FakeHttpServer service;
  script_account_service(service);
  // Set on the harness and not on one run, because the feedback command further down must reach
  // the fake service too.
  h.set_env("TAMROW_API_URL", service.base_url());
  const auto json = h.run({.args = {"doctor", "--format", "json"}});
  ASSERT_EQ(json.exit_code, 0) << both(json);
  ASSERT_EQ(lines_of(json.out).size(), 1u) << json.out;
  auto v = json::parse(json.out);
  ASSERT_TRUE(v.has_value()) << json.out;
  const auto& transport = (*v)["data"]["daemon_transport"];
  EXPECT_EQ(transport["port_present"], false);
  // Null means not tried: with no port file there is nothing to contact. That differs from a
  // daemon that was contacted and did not answer.
  EXPECT_EQ(transport["reachable"], nullptr);
  EXPECT_EQ(transport["version_skew"], nullptr);
  EXPECT_FALSE((*v)["data"].contains("stale_backups"));
  EXPECT_FALSE(transport.contains("failing_subsystem"));

  const auto report = h.home() / "d.json";
  // The temporary streams close with their statements, so the report and the credentials are
  // complete on disk before feedback reads them.
  std::ofstream(report) << json.out;
  std::ofstream(h.root() / "credentials.json") << R"({"token":"tok-1","key_id":"key-1"})";
  const auto filed = h.run({.args = {"feedback", "--kind", "bug", "--title", "t", "--body", "b", "--context-file",
                                     report.string()}});
  ASSERT_EQ(filed.exit_code, 0) << both(filed);
  // The report was filed last, so it is the last request, whatever the service was asked before.
  const auto sent = json::parse(service.requests().back().body);
  ASSERT_TRUE(sent.has_value());
  // The doctor envelope is sent whole as the context, so the version sits one level down, under
  // data.
  EXPECT_EQ((*sent)["context"]["data"]["version"], "0.3.7");
}

TEST(DoctorCommand, DaemonFilesLeftBehindAndTheRealDaemonOverTcp) {
  Harness h;
  // Port and token of a daemon that has exited: nothing listens there now.
  std::uint16_t freed = 0;
  {
    FakeHttpServer gone;
    freed = static_cast<std::uint16_t>(gone.port());
  }
  // Port and token are both written, because doctor tries the TCP address when it has the two
  // together; the next step takes the token away.
  std::ofstream(h.root() / "daemon.port") << freed << "\n";
  std::ofstream(h.root() / "daemon.token") << "old\n";
  const auto stale = h.run({.args = {"doctor", "--format", "human"}});
  ASSERT_EQ(stale.exit_code, 0) << both(stale);
  EXPECT_TRUE(has_line(stale.out, "daemon tcp: unreachable")) << stale.out;

  // Port without token: no tcp line.
  sfs::remove(h.root() / "daemon.token");
  const auto half = h.run({.args = {"doctor", "--format", "json"}});
  auto hv = json::parse(half.out);
  ASSERT_TRUE(hv.has_value()) << both(half);
  EXPECT_EQ((*hv)["data"]["daemon_transport"]["port_present"], true);
  EXPECT_EQ((*hv)["data"]["daemon_transport"]["token_present"], false);
  // Half the pair gives the same null as no files at all, not false, as no contact is attempted.
  EXPECT_EQ((*hv)["data"]["daemon_transport"]["reachable"], nullptr);
  sfs::remove(h.root() / "daemon.port");

  TempDir work;
  // Both old files are gone by now, so the reachable line below must come from the daemon started
  // here.
  DaemonChild d(h, {"--tcp"}, healthy_env(work));
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const auto live = h.run({.args = {"doctor", "--format", "human"}});
  ASSERT_EQ(live.exit_code, 0) << both(live);
  EXPECT_TRUE(has_line(live.out, "daemon tcp: reachable  (daemon version 0.3.7)")) << live.out;
  EXPECT_EQ(live.out.find("version skew"), std::string::npos) << live.out;
}

// A data root and logs folder that others may write to are named with
// their fix, left as they are, and the daemon files in them are not
// followed: the token never goes to the port written there.
TEST(DoctorCommand, FoldersOthersMayChangeAreNamedAndTheTokenStaysHome) {
  Harness h;
  // A live listener stands at the written port, so that a request would be counted. With a dead
  // port the zero below would prove nothing.
  FakeHttpServer listener;
  std::ofstream(h.root() / "daemon.port") << listener.port() << "\n";
  std::ofstream(h.root() / "daemon.token") << "secret\n";
  sfs::create_directories(h.root() / "logs");
  // The mode is set by chmod, since the umask would trim the one given when a folder is created.
  for (const auto& dir : {h.root(), h.root() / "logs"}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const auto r = h.run({.args = {"doctor", "--format", "json"}});
  ASSERT_EQ(r.exit_code, 0) << both(r);
  auto v = json::parse(r.out);
  ASSERT_TRUE(v.has_value()) << both(r);
  const auto& unsafe = (*v)["data"]["unsafe_folders"];
  // Just the two loosened folders are listed, the root before its logs.
  ASSERT_EQ(unsafe.size(), 2u) << r.out;
  EXPECT_EQ(unsafe[0], h.root().string() + " is writable by group or others (mode 0777): run `chmod go-w " +
                           h.root().string() + "`");
  EXPECT_NE(unsafe[1].get<std::string>().find("chmod go-w " + (h.root() / "logs").string()), std::string::npos);
  EXPECT_NE(r.out.find("until then doctor does not contact the daemon there (tamrow-daemon restricts such a folder "
                       "of yours when it starts, and refuses one of another account's)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(listener.request_count(), 0u) << "the token went to the port in the folder";
  struct stat st {};
  ASSERT_EQ(::stat(h.root().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits along with the permissions, so a change to those
  // would show as well.
  EXPECT_EQ(st.st_mode & 07777, 0777u) << "doctor changes nothing";

  // A folder another account made in the root, which every other command
  // refuses, is named with the chown that gives it back; only the
  // superuser can make one here.
  if (::geteuid() != 0) return;
  // The modes are tightened again so that the owner of the library is the one fault left, which
  // the size of 1 below relies on.
  for (const auto& dir : {h.root(), h.root() / "logs"}) ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  const sfs::path library = h.root() / "library";
  sfs::create_directories(library);
  // chown takes a bare number, so no account with the id 4242 has to exist.
  ASSERT_EQ(::chown(library.c_str(), 4242, 4242), 0);
  const auto foreign = h.run({.args = {"doctor", "--format", "json"}});
  ASSERT_EQ(foreign.exit_code, 0) << both(foreign);
  auto fv = json::parse(foreign.out);
  ASSERT_TRUE(fv.has_value()) << both(foreign);
  const auto& named = (*fv)["data"]["unsafe_folders"];
  ASSERT_EQ(named.size(), 1u) << foreign.out;
  const std::string fault = named[0].get<std::string>();
  EXPECT_NE(fault.find(library.string() + " belongs to another account (uid 4242)"), std::string::npos) << fault;
  // The 0:0 is the user and group running the test, which at this point is the superuser; the
  // advice names whoever should get the folder back.
  EXPECT_NE(fault.find("sudo chown -R 0:0 " + library.string()), std::string::npos) << fault;
  // The root itself is back to 0700 and still holds the port and token files, yet the listener
  // hears nothing: one bad folder inside the root is enough to withhold the token.
  EXPECT_EQ(listener.request_count(), 0u) << "the token went to the port in the folder";
}

// The daemon listens on its Unix socket unless asked for TCP: doctor asks
// it there too, and shows what it says of a failing subsystem.
TEST(DoctorCommand, TheRealDaemonOverItsSocketWithAMissingWorker) {
  Harness h;
  TempDir work;
  auto env = healthy_env(work);
  const auto missing = work / "workers/not-there";
  // Binding by reference edits the pair in place. The daemon, doctor and status all receive this
  // changed environment, so they agree on the path that is missing.
  for (auto& [name, value] : env)
    if (name == "TAMROW_PDF_WORKER") value = missing.string();
  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const auto human = h.run({.args = {"doctor", "--format", "human"}, .env = env});
  ASSERT_EQ(human.exit_code, 0) << both(human);
  // The daemon counts as reachable although one of its subsystems fails; the two facts stand side
  // by side on one line.
  EXPECT_TRUE(has_line(human.out, "daemon sock: reachable  (daemon version 0.3.7)  (failing subsystem: pdf_worker, "
                                  "missing at " + missing.string() + ")"))
      << human.out;
  EXPECT_EQ(human.out.find("daemon tcp"), std::string::npos) << human.out;
  // Doctor and status wrap this text differently but must give the same advice, so it is written
  // once and both checks use it.
  const std::string step =
      "put `tamrow-pdf-worker` beside `tamrow-daemon` (`tamrow update` does for a managed install) or set "
      "TAMROW_PDF_WORKER for the daemon, then `tamrow daemon restart`";
  EXPECT_TRUE(has_line(human.out, "  - daemon subsystem `pdf_worker` is unhealthy: missing at " + missing.string() +
                                      "; " + step))
      << human.out;

  // status gives the same step with what the daemon says: neither sends
  // the user to the other.
  const auto status = h.run({.args = {"status", "--format", "human"}, .env = env});
  EXPECT_TRUE(has_line(status.out, "             remedy: daemon subsystem `pdf_worker` is unhealthy (missing at " +
                                       missing.string() + "); " + step))
      << status.out;
  EXPECT_EQ(status.out.find("tamrow doctor"), std::string::npos) << status.out;
}

TEST(DoctorCommand, OverridesSyncFoldersAndBackupsOnPath) {
  Harness h;
  TempDir place;
  TempDir bin;
  // The sizes are chosen for a round sum: 1572864 + 524288 = 2097152 bytes, which is 2 MiB. The
  // third file has no number after .bak and must not be counted, so the count is 2.
  bin.write("tamrow.bak.1", std::string(1572864, 'x'));
  bin.write("tamrow-daemon.bak.2", std::string(524288, 'y'));
  bin.write("tamrow.bak", "the updater's own");
  sfs::create_directory_symlink(bin.path(), place.path() / "bin-link");
  // The same folder is on the path three times, twice by name and once through the link. A count
  // of 2 then shows that a folder is recognised by where it leads and its files are counted once.
  h.set_path(bin.path().string() + ":" + (place.path() / "bin-link").string() + ":" + bin.path().string() +
             ":/usr/bin:/bin");

  // A case gives the variable that places the library and the sync service doctor should name, or
  // no value where it should name none.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> service;
  };
  // OneDriveBackup begins with the name of a service but is an ordinary folder, so the whole
  // folder name has to match. The first case sets VORLANE_LIBRARY, and the overrides must still
  // list it as TAMROW_LIBRARY.
  const Case cases[] = {
      {{{"VORLANE_LIBRARY", (place.path() / "Dropbox/refs").string()}}, "Dropbox"},
      {{{"TAMROW_LIBRARY", (place.path() / "OneDriveBackup/refs").string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = h.run({.args = {"doctor", "--format", "json"}, .env = c.env});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    auto v = json::parse(r.out);
    ASSERT_TRUE(v.has_value()) << both(r);
    const auto& data = (*v)["data"];
    EXPECT_EQ(data["overrides"].dump(), R"(["TAMROW_ROOT","TAMROW_LIBRARY"])");
    const auto notes = data["notes"].dump();
    if (c.service) {
      EXPECT_EQ(data["library_sync_service"], *c.service);
      EXPECT_NE(notes.find("the citation library is inside Dropbox."), std::string::npos) << notes;
    } else {
      EXPECT_FALSE(data.contains("library_sync_service")) << r.out;
      EXPECT_EQ(notes.find("the citation library is inside"), std::string::npos) << notes;
    }
    EXPECT_EQ(data["stale_backups"]["count"], 2);
    EXPECT_EQ(data["stale_backups"]["bytes"], 2097152);
    // The daemon's backup is listed first: the names agree up to "tamrow", and there a hyphen
    // sorts before a dot.
    EXPECT_NE(notes.find("2 old binary backup(s) beside the Tamrow binaries, 2 MiB: " +
                         (bin.path() / "tamrow-daemon.bak.2").string() + ", " + (bin.path() / "tamrow.bak.1").string()),
              std::string::npos)
        << notes;
  }
}

TEST(DoctorCommand, MissingAndReadOnlyDataRootsStillExitZero) {
  Harness h;
  TempDir place;
  // A fresh machine: no data root yet, but room to make one.
  const auto missing = h.run({.args = {"doctor", "--format", "human"}, .env = {{"TAMROW_ROOT", (place.path() / "nowhere").string()}}});
  ASSERT_EQ(missing.exit_code, 0) << both(missing);
  EXPECT_TRUE(has_line(missing.out, "data root:  " + (place.path() / "nowhere").string() +
                                        "  (absent; the first command that writes creates it)"))
      << missing.out;
  // An absent root that can be made is no problem, so neither the complaint nor the advice about
  // TAMROW_ROOT may appear.
  EXPECT_EQ(missing.out.find("not writable"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("Set TAMROW_ROOT"), std::string::npos) << missing.out;
  const auto json = h.run({.args = {"doctor", "--format", "json"}, .env = {{"TAMROW_ROOT", (place.path() / "nowhere").string()}}});
  auto v = json::parse(json.out);
  ASSERT_TRUE(v.has_value()) << both(json);
  // Writable is true for a folder that does not exist: it tells whether the root can be made and
  // used, and root_exists carries the rest.
  EXPECT_EQ((*v)["data"]["root_writable"], true);
  EXPECT_EQ((*v)["data"]["root_exists"], false);
  EXPECT_FALSE(sfs::exists(place.path() / "nowhere"));

  // No room: a file stands where a parent directory would have to be.
  std::ofstream(place.path() / "a-file") << "x";
  // A file in the parent's place stops even the superuser, so this part works for whoever runs the
  // test, unlike the permission check at the end.
  const auto blocked_root = place.path() / "a-file/root";
  const auto blocked = h.run({.args = {"doctor", "--format", "human"}, .env = {{"TAMROW_ROOT", blocked_root.string()}}});
  ASSERT_EQ(blocked.exit_code, 0) << both(blocked);
  EXPECT_TRUE(has_line(blocked.out, "data root:  " + blocked_root.string() + "  (absent; cannot be made)")) << blocked.out;
  // The complaint names a-file and not the root below it, because that is the path the user has to
  // deal with.
  EXPECT_TRUE(has_line(blocked.out, "  - tamrow data dir " + blocked_root.string() + " does not exist and cannot be made: " +
                                        (place.path() / "a-file").string() +
                                        " is not a directory you can write to. Set TAMROW_ROOT to a writable path."))
      << blocked.out;

  // Everything above has been checked by now; the skip leaves out just the read-only case.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  ::chmod(h.root().c_str(), 0555);
  // The write permission is given back right after this run and before the assertion, since a
  // failed ASSERT returns at once and would leave a folder that cannot be cleaned up.
  const auto ro = h.run({.args = {"doctor", "--format", "human"}});
  ::chmod(h.root().c_str(), 0755);
  ASSERT_EQ(ro.exit_code, 0) << both(ro);
  EXPECT_NE(ro.out.find("(writable: false)"), std::string::npos) << ro.out;
}

// ---- gpu ----------------------------------------------------------------------------

TEST(GpuCommand, BodiesRepliesAndNoDaemon) {
  Harness h;
  TempDir dir;
  FakeUnixHttpServer daemon(dir / "d.sock");
  // The keys are deliberately out of alphabetical order. The output below has them sorted, device
  // first and resident last, so the reply is parsed and printed anew and not copied through.
  const std::string reply = R"({"resident":false,"idle_secs":4,"held":true,"device":null})";
  daemon.on("GET", "/gpu", {FakeResponse::json(200, reply)});
  daemon.on("POST", "/gpu/release", {FakeResponse::json(200, reply)});
  daemon.on("POST", "/gpu/resume", {FakeResponse::json(200, reply)});
  const std::string socket = (dir / "d.sock").string();

  // A case pairs the words typed with the request that must reach the daemon.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  // A release without --hold sends hold as false instead of leaving it out, and resume sends an
  // empty object. The status request has no body.
  const Case cases[] = {
      {{"gpu", "release"}, "POST", "/gpu/release", R"({"hold":false})"},
      {{"gpu", "release", "--hold"}, "POST", "/gpu/release", R"({"hold":true})"},
      {{"gpu", "resume"}, "POST", "/gpu/resume", "{}"},
      {{"gpu", "status"}, "GET", "/gpu", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--socket", socket, "--format", "human"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = h.run({.args = args});
    ASSERT_EQ(r.exit_code, 0) << both(r);
    EXPECT_EQ(r.out, "{\n  \"device\": null,\n  \"held\": true,\n  \"idle_secs\": 4,\n  \"resident\": false\n}\n");
    // One fake daemon serves the whole loop and its list of requests grows, so the latest is the
    // one this case made.
    const auto req = daemon.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.body, c.body);
  }

  const auto json = h.run({.args = {"--socket", socket, "--format", "json", "gpu", "status"}});
  ASSERT_EQ(json.exit_code, 0) << both(json);
  // Checked as a prefix, because meta goes on after the command. The two words of the command are
  // joined by a dot there.
  EXPECT_TRUE(json.out.starts_with(R"({"ok":true,"data":{"device":null,"held":true,"idle_secs":4,"resident":false},"meta":{"command":"gpu.status")"))
      << json.out;

  // The first element spells out its type so that the list's type can be deduced; the others
  // convert to it.
  for (const auto& sub : {std::vector<std::string>{"status"}, {"release", "--hold"}, {"resume"}}) {
    std::vector<std::string> args = {"--socket", (dir / "absent.sock").string(), "--format", "human", "gpu"};
    args.insert(args.end(), sub.begin(), sub.end());
    const auto none = h.run({.args = args});
    EXPECT_EQ(none.exit_code, 60) << both(none);
    // Here 60 comes with an empty stdout and a message on stderr, unlike tamrow status, which
    // prints its full report along with the same code.
    EXPECT_EQ(none.out, "") << both(none);
    EXPECT_NE(none.err.find("could not connect to the daemon"), std::string::npos) << none.err;
  }
}

}  // namespace
}  // namespace tamrow::testing
