// What tamrow-daemon does as it starts, in either mode: standard streams it
// was started without are reopened on /dev/null before any file is opened;
// the ML worker is warmed once; MCP mode runs the GPU idle reaper too.
#include "base/time.hpp"
#include "daemon/daemon_child.hpp"
#include "daemon/mcp/mcp_child.hpp"
#include "support/fake_exe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tamrow::testing {
namespace {

namespace sfs = std::filesystem;
using namespace daemon_child;

// Waits until `done()` holds, woken by inotify events in `dir` (which must
// exist); false when `limit` passes or the child `pid` (when given) ends
// first. The child is not reaped.
bool wait_until(const sfs::path& dir, pid_t pid, std::chrono::seconds limit, const std::function<bool()>& done) {
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE), 0) << dir;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false;
  while (!(held = done()) && std::chrono::steady_clock::now() < deadline) {
    if (pid > 0) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return held;
}

std::string read_file(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

sfs::path day_log(const Harness& h) { return h.root() / "logs" / ("daemon.log." + time::utc_date(time::utc_now())); }

TEST(DaemonStandardStreams, ClosedStreamsNeverCarryTheLogIntoAFile) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  for (const Case& c : {Case{"all three closed", {0, 1, 2}}, Case{"standard output closed", {1}}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    TempDir t;
    const sfs::path err_file = t.path() / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end()) {
        posix_spawn_file_actions_addclose(&actions, fd);
      } else if (fd == 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      } else {
        posix_spawn_file_actions_addopen(&actions, fd, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      }
    }
    std::vector<std::string> argv_s = {Harness::daemon_binary().string()};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = h.environment(HarnessRun{.env = healthy_env(t)});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    const sfs::path socket = h.root() / "daemon.sock";
    const bool listening = wait_until(h.root(), pid, std::chrono::seconds(60), [&] { return sfs::exists(socket); });
    if (listening) {
      EXPECT_EQ(unix_get(socket, "/healthz").status, 200);
    }
    ::kill(pid, listening ? SIGTERM : SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(listening) << "the daemon never bound its socket";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(read_file(h.root() / "daemon.lock"), "") << "the lock file holds nothing";
    std::istringstream lines(read_file(day_log(h)));
    std::map<std::string, int> seen;
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) ++seen[line];
    EXPECT_GT(n, 3u);
    for (const auto& [line, times] : seen) EXPECT_EQ(times, 1) << line;
    int serving = 0;
    for (const auto& [line, times] : seen) serving += line.find("tamrow-daemon serving requests") != std::string::npos;
    EXPECT_EQ(serving, 1);
    EXPECT_EQ(read_file(err_file).find("serving requests"), std::string::npos);
  }
}

// The ML worker: records each method it is asked for and answers the
// warm-up.
constexpr const char* kFakeMlWorker = R"(#!/usr/bin/env python3
import json, os, sys
for line in sys.stdin:
    req = json.loads(line)
    with open(os.environ["FAKE_ML_LOG"], "a") as f:
        f.write(req["method"] + "\n")
    if req["method"] == "warm":
        print(json.dumps({"id": req["id"], "result": {"warmed_ms": 7}}), flush=True)
    else:
        print(json.dumps({"id": req["id"], "error": {"message": "unknown method"}}), flush=True)
)";

// With nothing to re-index the embedder is never tried at start-up; the
// worker is warmed all the same, once, in either mode.
TEST(DaemonStartUp, TheMlWorkerIsWarmedOnceInEitherMode) {
  for (const bool mcp : {false, true}) {
    SCOPED_TRACE(mcp ? "--mcp" : "REST");
    Harness h;
    TempDir t;
    FakeBin bin;
    auto env = healthy_env(t);
    env.emplace_back("TAMROW_UV_BIN", bin.add("uv", kFakeMlWorker).string());
    env.emplace_back("FAKE_ML_LOG", (t.path() / "ml.log").string());
    auto warmed = [&] {
      return read_file(day_log(h)).find("ml worker warmed resp=WarmResponse { warmed_ms: 7 }") != std::string::npos;
    };
    if (mcp) {
      mcp_child::McpChild child(h, {}, env);
      child.initialize();
      EXPECT_TRUE(wait_until(h.root() / "logs", -1, std::chrono::seconds(60), warmed)) << child.log();
      EXPECT_EQ(child.finish(), 0) << child.log();
    } else {
      DaemonChild d(h, {}, env);
      ASSERT_TRUE(d.wait_listening()) << d.log();
      EXPECT_TRUE(wait_until(h.root() / "logs", d.pid(), std::chrono::seconds(60), warmed)) << d.log();
      d.signal(SIGTERM);
      EXPECT_EQ(d.wait(), 0) << d.log();
    }
    EXPECT_EQ(read_file(t.path() / "ml.log"), "warm\n");
  }
}

// MCP mode starts the GPU idle reaper as REST mode does, unless its
// timeout is 0.
TEST(DaemonStartUp, McpModeRunsTheGpuIdleReaperUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> line;
  };
  for (const Case& c : {Case{std::nullopt, "gpu idle reaper enabled timeout=120s"},
                        Case{" 300 ", "gpu idle reaper enabled timeout=300s"}, Case{"0", std::nullopt}}) {
    SCOPED_TRACE(c.setting.value_or("unset"));
    Harness h;
    TempDir t;
    auto env = healthy_env(t);
    if (c.setting) env.emplace_back("TAMROW_GPU_IDLE_SECS", *c.setting);
    mcp_child::McpChild child(h, {}, env);
    child.initialize();
    EXPECT_EQ(child.finish(), 0) << child.log();
    const std::string log = child.log();
    if (c.line) {
      const auto reaper = log.find(*c.line);
      EXPECT_NE(reaper, std::string::npos) << log;
      EXPECT_LT(reaper, log.find("tamrow-daemon MCP stdio mode")) << "started before serving";
    } else {
      EXPECT_EQ(log.find("gpu idle reaper"), std::string::npos) << log;
    }
  }
}

// Under a umask that takes nothing away the folders the daemon makes for
// its data, the data root among them, are still its owner's alone.
TEST(DaemonStartUp, TheFoldersItMakesArePrivateWhateverTheUmask) {
  Harness h;
  TempDir t;
  const sfs::path root = t.path() / "new" / "tamrow";
  auto env = healthy_env(t);
  env.emplace_back("TAMROW_ROOT", root.string());
  const mode_t before = ::umask(0);
  std::optional<DaemonChild> d;
  d.emplace(h, std::vector<std::string>{"--tcp"}, env);
  ::umask(before);
  ASSERT_TRUE(d->wait_listening()) << d->log();
  // A workspace made while it runs: its graph file is made by the daemon
  // under the same umask.
  const std::string token = read_file(root / "daemon.token");
  const std::string port = read_file(root / "daemon.port");
  auto created = curl({"-H", "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "--data-binary",
                       "", "http://127.0.0.1:" + port + "/workspaces"});
  ASSERT_EQ(created.status, 201) << created.body << d->log();
  for (const char* rel : {"", "logs", "rag", "rag/lexical.fts5", "workspaces"}) {
    struct stat st {};
    ASSERT_EQ(::stat((root / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "<root>/" << rel;
  }
  std::size_t files = 0;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    if (S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    if (!S_ISREG(st.st_mode)) continue;
    ++files;
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path() << " mode " << std::oct << (st.st_mode & 07777);
  }
  EXPECT_GE(files, 4u) << "token, port, log and the workspace's graph at least";
  d->signal(SIGTERM);
  EXPECT_EQ(d->wait(), 0) << d->log();
}

std::size_t workspace_files(const sfs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : sfs::directory_iterator(dir)) n += e.path().extension() == ".sqlite";
  return n;
}

// Folders of the data root that another account made are not used: the
// daemon does not start on one, in either mode, and makes no workspace in
// a folder given to another account while it runs; each refusal names the
// chown that gives the folder back. Only the superuser can give a folder
// to another account here.
TEST(DaemonStartUp, FoldersAnotherAccountMadeAreRefusedWithTheFix) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a folder to another account here";
  Harness h;
  TempDir t;
  const auto env = healthy_env(t);
  auto says_whose = [](const std::string& text, const sfs::path& dir) {
    return text.find(dir.string() + " belongs to another account (uid 4242)") != std::string::npos &&
           text.find("sudo chown -R 0:0 " + dir.string()) != std::string::npos;
  };
  for (const char* rel : {"library", "rag", "workspaces", "library/entries"}) {
    SCOPED_TRACE(rel);
    const sfs::path dir = h.root() / rel;
    sfs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    for (bool mcp : {false, true}) {
      auto r = h.run_daemon({.args = mcp ? std::vector<std::string>{"--mcp"} : std::vector<std::string>{}, .env = env});
      EXPECT_EQ(r.exit_code, 1) << (mcp ? "mcp: " : "server: ") << r.out << r.err;
      EXPECT_TRUE(says_whose(r.err, dir)) << (mcp ? "mcp: " : "server: ") << r.err;
    }
    // One directly in the root is refused before a log line is written.
    if (std::string_view(rel).find('/') == std::string_view::npos)
      EXPECT_FALSE(sfs::exists(h.root() / "logs")) << "no log line went into the root";
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  }

  DaemonChild d(h, {}, env);
  ASSERT_TRUE(d.wait_listening()) << d.log();
  const sfs::path socket = h.root() / "daemon.sock";
  auto create = [&] {
    return curl({"--unix-socket", socket.string(), "-H", "Content-Type: application/json", "--data-binary", "",
                 "http://daemon/workspaces"});
  };
  ASSERT_EQ(create().status, 201);
  const sfs::path workspaces = h.root() / "workspaces";
  ASSERT_EQ(::chown(workspaces.c_str(), 4242, 4242), 0);
  auto refused = create();
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_TRUE(says_whose(refused.body, workspaces)) << refused.body;
  EXPECT_EQ(workspace_files(workspaces), 1u);
  ASSERT_EQ(::chown(workspaces.c_str(), 0, 0), 0);
  EXPECT_EQ(create().status, 201);
  EXPECT_EQ(workspace_files(workspaces), 2u);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.log();
}

}  // namespace
}  // namespace tamrow::testing
