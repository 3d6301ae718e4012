// The daemon's command line, token check, socket preparation, health
// checks and sync request, in process.
#include "daemon/ops/health.hpp"
#include "daemon/process/cli.hpp"
#include "daemon/process/setup.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/server/auth.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using testing::TempDir;

// Calls the daemon's start-up and request-checking functions directly, with no daemon process, and
// compares the values they return, the text of their errors and what they leave on disk. The two
// helpers serve the set-up tests: one reads permission bits without following a link, the other
// makes real Unix sockets that do or do not listen. Tests that touch files work inside their own
// TempDir. Results that can fail are tested with ASSERT before they are dereferenced, so a failure
// ends that test instead of reading an empty result.
mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A Unix socket bound at `path`, listening when `listen` (else bound and
// never listened on, which is what a crashed daemon leaves: nobody answers).
int bound_socket(const sfs::path& path, bool listen) {
  // The caller owns the descriptor. Closing it leaves the socket's file on disk, which is how the
  // stale case below is made.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  if (listen) {
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  return fd;
}

TEST(DaemonCli, ParsesArgumentsAndRefusesWhatItCannotUse) {
  const sfs::path home = "/home/ann";
  // A refusal is recorded as a failure but still yields a default Cli, so the comparisons that
  // follow run instead of std::get throwing.
  auto ok = [&](std::vector<std::string> args) {
    auto r = parse_cli(args, home);
    EXPECT_TRUE(std::holds_alternative<Cli>(r)) << (args.empty() ? "" : args[0]);
    return std::holds_alternative<Cli>(r) ? std::get<Cli>(r) : Cli{};
  };
  Cli none = ok({});
  EXPECT_FALSE(none.socket || none.worker || none.mcp || none.tcp || none.workspace);

  // The first positional argument is the socket and the second the worker; "./d.sock" comes back
  // as written, not made absolute.
  Cli both = ok({"./d.sock", "/opt/pdf-worker", "--tcp", "--workspace", "W"});
  EXPECT_EQ(both.socket, sfs::path("./d.sock"));
  EXPECT_EQ(both.worker, sfs::path("/opt/pdf-worker"));
  EXPECT_TRUE(both.tcp);
  EXPECT_EQ(both.workspace, "W");
  // These bare names have a dot but no slash and pass as paths, while `serve`, with neither, is
  // refused below.
  EXPECT_EQ(ok({"RUN.SOCK"}).socket, sfs::path("RUN.SOCK"));
  EXPECT_EQ(ok({".hidden"}).socket, sfs::path(".hidden"));
  // "~" is expanded, never taken as a directory named "~".
  EXPECT_EQ(ok({"~/run/d.sock"}).socket, sfs::path("/home/ann/run/d.sock"));
  EXPECT_EQ(ok({"~"}).socket, home);

  struct Bad {
    std::vector<std::string> args;
    int code;
    std::string needle;
  };
  // Each row looks for one piece of the message, so `serve` is listed twice: the same error must
  // hold both the complaint and the suggestion.
  const std::vector<Bad> bad = {
      {{"serve"}, 2, "`serve` is not a socket path"},
      {{"serve"}, 2, "Pass `./serve` if that was meant"},
      {{""}, 2, "`` is not a socket path"},
      {{"~bob/d.sock"}, 2, "only `~` and `~/...` are understood"},
      {{"a.sock", "w", "third"}, 2, "unexpected argument 'third'"},
      {{"a.sock", ""}, 2, "[WORKER]"},
      {{"--mcp", "--mcp"}, 2, "cannot be used multiple times"},
      {{"--version"}, 2, "unexpected argument '--version'"},
      {{"--workspace"}, 2, "a value is required"},
  };
  for (const auto& b : bad) {
    auto r = parse_cli(b.args, home);
    // Checked before std::get, which would throw if the arguments had been accepted.
    ASSERT_TRUE(std::holds_alternative<CliExit>(r)) << b.needle;
    const auto& exit = std::get<CliExit>(r);
    EXPECT_EQ(exit.code, b.code) << b.needle;
    EXPECT_NE(exit.err.find(b.needle), std::string::npos) << exit.err;
  }
  // With no home directory there is nothing to put in place of "~", so the result is the error
  // string, not a path holding a literal "~".
  auto tilde_without_home = parse_socket_path_arg("~/d.sock", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::string>(tilde_without_home));

  // Help leaves through CliExit as the errors do, but with code 0 and its text in `out` instead of
  // `err`.
  auto help = parse_cli({"--help"}, home);
  ASSERT_TRUE(std::holds_alternative<CliExit>(help));
  EXPECT_EQ(std::get<CliExit>(help).code, 0);
  EXPECT_NE(std::get<CliExit>(help).out.find("Default mode serves the REST/JSON API"), std::string::npos);
}

// The scheme's name is matched ignoring case (RFC 9110); everything else
// is exact.
TEST(DaemonAuth, OnlyTheExactBearerTokenPasses) {
  const std::string token(64, 'a');
  struct Case {
    std::optional<std::string> header;
    bool pass;
  };
  // The near misses surround the 64-character token: 65 characters, 63, and 64 with only the last
  // one changed, the final row ending in a byte outside ASCII. Exactly one space may separate the
  // scheme from the token.
  const std::vector<Case> cases = {
      {"Bearer " + token, true},
      {std::nullopt, false},
      {"", false},
      {"Bearer ", false},
      {"bearer " + token, true},
      {"BEARER " + token, true},
      {"bEaReR " + token, true},
      {"bearer  " + token, false},
      {"Bearer\t" + token, false},
      {"Bearer  " + token, false},
      {"Basic " + token, false},
      {"Bearer " + std::string(64, 'A'), false},  // the token itself keeps its case
      {token, false},
      {"Bearer " + token + "a", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token.substr(1) + "b", false},
      {"Bearer " + token.substr(0, 63) + "\xC3", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    // An absent header stays nullopt, distinct from an empty one. The view points into the case's
    // own string, which outlives the call.
    if (c.header) h = *c.header;
    EXPECT_EQ(bearer_token_ok(h, token), c.pass) << (c.header ? *c.header : "<none>");
  }
  // The differing byte is last in one pair and first in the other, so a comparison that skipped
  // either end would fail here.
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
}

TEST(DaemonSetup, SocketDirectoryModeChangesOnlyWhenTheDaemonMadeIt) {
  TempDir t;
  const sfs::path existing = t.path() / "shared";
  sfs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  // The returned flag says whether this call made the directory. It is false here, and 0755 would
  // show up as changed if the mode were set regardless.
  auto made = prepare_socket_dir(existing / "d.sock");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(*made);
  EXPECT_EQ(mode_of(existing), 0755u) << "an existing parent keeps its mode";

  // Both "new" and "run" are missing, so parents must be made too; the mode is checked on the
  // innermost one.
  const sfs::path fresh = t.path() / "new" / "run";
  made = prepare_socket_dir(fresh / "d.sock");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(mode_of(fresh), 0700u);

  made = prepare_socket_dir("d.sock");  // no directory part: the current directory is left alone
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

TEST(DaemonSetup, StaleSocketIsRemovedButNeverALiveOneOrAFile) {
  TempDir t;
  const sfs::path absent = t.path() / "absent.sock";
  // Nothing at the path counts as success, so a first start is treated like a cleaned-up one.
  EXPECT_TRUE(clear_stale_socket(absent));

  const sfs::path dead = t.path() / "dead.sock";
  int fd = bound_socket(dead, false);
  ::close(fd);
  // Confirms that close() left the file behind; without it the next call would only repeat the
  // absent case. symlink_status looks at the entry itself.
  ASSERT_TRUE(sfs::exists(sfs::symlink_status(dead)));
  auto cleared = clear_stale_socket(dead);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(dead)));

  const sfs::path live = t.path() / "live.sock";
  // Stays open until the checks are done. A listening socket takes connections into its backlog
  // without accept(), so no thread has to serve it.
  int live_fd = bound_socket(live, true);
  cleared = clear_stale_socket(live);
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().message().find("already listening"), std::string::npos) << cleared.error().message();
  EXPECT_TRUE(sfs::exists(sfs::symlink_status(live)));
  ::close(live_fd);

  const sfs::path file = t.write("notes.sock", "keep me");
  cleared = clear_stale_socket(file);
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().message().find("is not a socket"), std::string::npos);
  EXPECT_TRUE(sfs::is_regular_file(file));

  // A link to a live socket is not a socket: refused, the link stays.
  const sfs::path link = t.path() / "link.sock";
  sfs::create_symlink(file, link);
  EXPECT_FALSE(clear_stale_socket(link));
  EXPECT_TRUE(sfs::is_symlink(link));
}

TEST(DaemonSetup, TokenFileIsPrivateFromTheStartAndFreshEveryTime) {
  TempDir t;
  const auto a = make_token();
  const auto b = make_token();
  EXPECT_NE(a, b);
  // The token is 64 lowercase hex digits, enough for 32 bytes.
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;

  const sfs::path path = t.path() / "daemon.token";
  // The mode given to open() applies only to a file it creates, so overwriting this one in place
  // would leave it at 0644. Expecting 0600 covers that case.
  t.write("daemon.token", "old token with wide permissions");
  ::chmod(path.c_str(), 0644);
  ::umask(0);  // the mode may not depend on the umask narrowing it
  // The umask belongs to the whole process, so it is set again right after this call, before an
  // ASSERT can leave the test.
  auto wrote = write_token_file(path, a);
  ::umask(022);
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(t.read("daemon.token"), a);

  // A second daemon on the same root cannot take the instance lock.
  auto first = acquire_instance_lock(t.path());
  // Both requests come from one process, so the lock must conflict even there; classic fcntl()
  // record locks would not. `first` stays in scope while the second is tried.
  ASSERT_TRUE(first);
  auto second = acquire_instance_lock(t.path());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("already running"), std::string::npos);
}

TEST(DaemonHealth, ChecksAreBoundedAndReportedInOrder) {
  std::promise<void> release;
  // Shared because the probe that captures it is copied into the vector, and a plain std::future
  // cannot be copied.
  auto released = release.get_future().share();
  std::vector<ProbeSpec> specs = {
      {"index", true, [] { return ProbeOutcome{true, "0 vectors indexed"}; }},
      {"ml_worker", false, [] { return ProbeOutcome{false, "missing at /x"}; }},
      {"ocr_worker", true, [released] {
         released.wait();  // hangs until the test is done with it
         return ProbeOutcome{true, "late"};
       }},
      {"pdf_worker", true, [] { return path_probe("/"); }},
  };
  // The third probe is still blocked when this returns. Releasing it earlier could let it answer
  // "late" within the 50 ms; never releasing it would leave it waiting.
  HealthReport r = run_probes(specs, std::chrono::milliseconds(50));
  release.set_value();
  ASSERT_EQ(r.subsystems.size(), 4u);
  // ml_worker fails too but is optional; the required ocr_worker is what makes the report fail.
  // Its place at index 2 shows that results keep the order of the specs.
  EXPECT_FALSE(r.ok) << "a required check timed out";
  EXPECT_EQ(r.subsystems[2].detail, "probe timed out after 50ms");
  EXPECT_FALSE(r.subsystems[2].ok);
  EXPECT_EQ(r.subsystems[3].detail, "present at /");

  // A missing optional subsystem leaves the report ok.
  specs[2].check = [] { return ProbeOutcome{true, "present at /w"}; };
  r = run_probes(specs, std::chrono::milliseconds(3000));
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.subsystems[1].ok);

  // Whole seconds use the larger unit, while the 50 ms limit above is printed as "50ms".
  EXPECT_EQ(short_duration(std::chrono::milliseconds(3000)), "3s");
  EXPECT_EQ(path_probe("/nonexistent/tamrow").detail, "missing at /nonexistent/tamrow");

  // A fixed time lets the JSON be compared exactly, key order included. The version is part of
  // that text, so changing it means changing this expectation.
  auto placeholder = placeholder_report(time::UtcTime::from_sys(std::chrono::sys_days{std::chrono::year{2025} / 1 / 31}));
  EXPECT_EQ(health_json(placeholder),
            R"({"version":"0.3.7","ok":false,"subsystems":{)"
            R"("index":{"ok":false,"required":true,"detail":"not yet probed","checked_at":"2025-01-31T00:00:00Z"},)"
            R"("ml_worker":{"ok":false,"required":false,"detail":"not yet probed","checked_at":"2025-01-31T00:00:00Z"},)"
            R"("ocr_worker":{"ok":false,"required":true,"detail":"not yet probed","checked_at":"2025-01-31T00:00:00Z"},)"
            R"("pdf_worker":{"ok":false,"required":true,"detail":"not yet probed","checked_at":"2025-01-31T00:00:00Z"}}})");
}

TEST(DaemonSync, RequestAndLibraryRootAreChecked) {
  const std::optional<std::string_view> json_type = "application/json";
  auto r = parse_sync_request(json_type, R"({"deep":false,"force":true,"progress":true,"root":"/lib"})");
  EXPECT_FALSE(r.deep);
  EXPECT_TRUE(r.force);
  EXPECT_TRUE(r.progress);
  EXPECT_EQ(r.root, sfs::path("/lib"));
  // The array form goes by position: deep, force, root, progress. A null root means none was
  // given.
  r = parse_sync_request(json_type, R"([false,true,null,true])");
  EXPECT_EQ((std::tuple{r.deep, r.force, r.root.has_value(), r.progress}), (std::tuple{false, true, false, true}));
  // Whatever does not read as the request is the defaults: deep, unforced,
  // the configured library, one reply.
  for (const auto& [type, body] : std::vector<std::pair<std::optional<std::string_view>, std::string_view>>{
           {json_type, ""},
           {std::nullopt, R"({"progress":true})"},
           {"text/plain", R"({"progress":true})"},
           {json_type, R"({"progress":"yes","deep":false})"},
           {json_type, R"({"force":true,"force":true,"progress":true})"},
           {json_type, R"({"progress":true)"},
           {json_type, "[1]"},
           {json_type, R"({"root":5,"progress":true})"}}) {
    SCOPED_TRACE(std::string(body));
    r = parse_sync_request(type, body);
    // A bad request is dropped whole: {"progress":"yes","deep":false} still gives deep true,
    // though its `deep` was valid. A repeated key and a missing brace do the same.
    EXPECT_EQ((std::tuple{r.deep, r.force, r.root.has_value(), r.progress}), (std::tuple{true, false, false, false}));
  }

  // A client's root must be an absolute path to a library that is there.
  TempDir t;
  // Makes "lib" a library by giving it an entries directory; the temporary directory above it
  // exists but has none, which is the second refusal.
  t.write("lib/entries/.keep", "");
  auto root = sync_library_root(sfs::path(".tamrow/library"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().http_status(), 400u);
  EXPECT_NE(root.error().message().find("is not an absolute path"), std::string::npos);
  root = sync_library_root(t.path());
  ASSERT_FALSE(root);
  EXPECT_NE(root.error().message().find("it has no entries directory"), std::string::npos) << root.error().message();
  root = sync_library_root(t.path() / "lib");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, t.path() / "lib");
  EXPECT_TRUE(root->named_by_client);
}

}  // namespace
}  // namespace tamrow::daemon
