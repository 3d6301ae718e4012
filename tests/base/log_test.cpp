#include "base/log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tamrow::log {
namespace {

using time::UtcTime;

TEST(LogFilter, ParsesDirectiveLists) {
  const std::pair<std::string, std::string> ok[] = {
      {"tamrow=debug", "tamrow=debug"},
      {" tamrow::cli = TRACE , warn ", "tamrow::cli=trace,warn"},
      {"info", "info"},
      {"tamrow=off,tamrow::rag=info", "tamrow=off,tamrow::rag=info"},
      {"a=error,,", "a=error"},
  };
  for (const auto& [text, canonical] : ok) {
    auto f = Filter::parse(text);
    ASSERT_TRUE(f.has_value()) << text;
    EXPECT_EQ(f->to_string(), canonical);
  }
  for (std::string bad : {"", " , ", "tamrow=loud", "=info", "tamrow=", "verbose", "a b=info"})
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
}

TEST(LogFilter, LongestPrefixDecides) {
  const Filter f = *Filter::parse("tamrow=warn,tamrow::rag=trace,tamrow::rag::sync=off");
  struct Case {
    const char* target;
    Level level;
    bool admitted;
  };
  const Case cases[] = {
      {"tamrow", Level::Warn, true},          {"tamrow", Level::Info, false},
      {"tamrow::cli", Level::Error, true},    {"tamrow::rag", Level::Trace, true},
      {"tamrow::rag::sync", Level::Error, false}, {"hyper", Level::Error, false},  // no directive names it
  };
  for (const auto& c : cases) EXPECT_EQ(f.admits(c.target, c.level), c.admitted) << c.target;
  EXPECT_FALSE(Filter().admits("tamrow", Level::Error));
  EXPECT_TRUE(Filter::parse("trace")->admits("anything", Level::Trace));
}

TEST(LogFilter, BuiltInTableAndTheVariable) {
  struct Case {
    bool quiet;
    std::uint8_t verbose;
    std::string err;
    std::string file;
  };
  const Case cases[] = {
      {true, 3, "tamrow=error", "tamrow=error"}, {false, 0, "tamrow=warn", "tamrow=info"},
      {false, 1, "tamrow=info", "tamrow=debug"}, {false, 2, "tamrow=debug", "tamrow=trace"},
      {false, 3, "tamrow=trace", "tamrow=trace"}, {false, 4, "tamrow=trace", "tamrow=trace"},
  };
  for (const auto& c : cases) {
    const auto b = builtin_directives(c.quiet, c.verbose);
    EXPECT_EQ(b.stderr_directive, c.err);
    EXPECT_EQ(b.file_directive, c.file);
    // A value that does not parse leaves the table in force.
    const auto f = choose_filters(c.quiet, c.verbose, std::string("tamrow=chatty"));
    EXPECT_EQ(f.stderr_filter.to_string(), c.err);
    EXPECT_EQ(f.file_filter.to_string(), c.file);
    // A valid one replaces both, whatever the flags say.
    const auto g = choose_filters(c.quiet, c.verbose, std::string("tamrow::x=debug"));
    EXPECT_EQ(g.stderr_filter.to_string(), "tamrow::x=debug");
    EXPECT_EQ(g.file_filter.to_string(), "tamrow::x=debug");
  }
}

TEST(LogLine, LayoutSpansFieldsAndColour) {
  Event e{UtcTime{0, 1000}, Level::Warn, "tamrow::rag", "slow", {{"ms", "12"}}, ""};
  EXPECT_EQ(format_line(e, false), "1970-01-01T00:00:00.000001Z  WARN tamrow::rag: slow ms=12\n");
  EXPECT_EQ(format_line(e, true), "1970-01-01T00:00:00.000001Z \x1b[33m WARN\x1b[0m tamrow::rag: slow ms=12\n");

  std::vector<std::string> lines;
  LoggerConfig cfg;
  cfg.file_filter = *Filter::parse("trace");
  cfg.stderr_filter = *Filter::parse("trace");
  cfg.stderr_color = false;
  cfg.stderr_sink = [&](std::string_view l) { lines.emplace_back(l); };
  time::ManualClock clock;
  cfg.clock = &clock;
  Logger logger(std::move(cfg));
  {
    Span outer("sync", {{"corpus", "papers"}});
    Span inner("scan");
    logger.event(Level::Info, "tamrow::rag", "entry", {{"key", "k1"}});
  }
  logger.event(Level::Info, "tamrow::rag", "done");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1970-01-01T00:00:00.000000Z  INFO sync{corpus=papers}:scan: tamrow::rag: entry key=k1\n");
  EXPECT_EQ(lines[1], "1970-01-01T00:00:00.000000Z  INFO tamrow::rag: done\n");
}

// Collects what the writer thread hands over; can hold the thread inside
// write() until released, to fill the queue behind it.
class GateSink final : public LineSink {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool gate_open = true;
    bool inside = false;
    std::vector<std::pair<std::string, std::string>> lines;
  };
  explicit GateSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(const std::string& date, std::string_view line) override {
    std::unique_lock lock(s_->mu);
    s_->inside = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->gate_open; });
    s_->lines.emplace_back(date, std::string(line));
  }

 private:
  std::shared_ptr<Shared> s_;
};

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A run that writes no line to the file starts no thread and stops at once;
// the first line starts it, and the line is written. Counted in a child of
// its own, where no thread of an earlier test can still be ending.
TEST(QueuedWriterDeathTest, StartsItsThreadWithTheFirstLine) {
  EXPECT_EXIT(
      {
        const std::size_t before = threads_of_this_process();
        auto shared = std::make_shared<GateSink::Shared>();
        {
          QueuedWriter idle(std::make_unique<GateSink>(shared), 2);
          if (threads_of_this_process() != before) std::_Exit(1);
          if (!idle.shut_down(std::chrono::seconds(30), std::chrono::seconds(30))) std::_Exit(2);
        }
        QueuedWriter w(std::make_unique<GateSink>(shared), 2);
        if (threads_of_this_process() != before) std::_Exit(3);
        if (!w.try_push("d", "only\n")) std::_Exit(4);
        if (threads_of_this_process() != before + 1) std::_Exit(5);
        if (!w.shut_down(std::chrono::seconds(30), std::chrono::seconds(30))) std::_Exit(6);
        std::lock_guard lock(shared->mu);
        std::_Exit(shared->lines.size() == 1 && shared->lines[0].second == "only\n" ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QueuedWriter, FullQueueDropsNewLinesWithoutBlocking) {
  auto shared = std::make_shared<GateSink::Shared>();
  shared->gate_open = false;
  QueuedWriter w(std::make_unique<GateSink>(shared), 2);
  ASSERT_TRUE(w.try_push("d", "first\n"));
  {
    // Wait until the thread holds "first", so the queue itself is empty.
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->inside; });
  }
  EXPECT_TRUE(w.try_push("d", "second\n"));
  EXPECT_TRUE(w.try_push("d", "third\n"));
  EXPECT_FALSE(w.try_push("d", "fourth\n"));
  EXPECT_FALSE(w.try_push("d", "fifth\n"));
  EXPECT_EQ(w.dropped(), 2u);
  {
    std::lock_guard lock(shared->mu);
    shared->gate_open = true;
  }
  shared->cv.notify_all();
  ASSERT_TRUE(w.shut_down(std::chrono::seconds(30), std::chrono::seconds(30)));
  std::lock_guard lock(shared->mu);
  ASSERT_EQ(shared->lines.size(), 3u);
  EXPECT_EQ(shared->lines[2].second, "third\n");
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFile, DailyFilesByUtcDateAcrossMidnight) {
  testing::TempDir dir;
  time::ManualClock clock(*time::parse_rfc3339("2024-02-29T23:59:59Z"));
  auto file = RollingFile::open(dir.path(), "cli.log", time::utc_date(clock.now()));
  ASSERT_TRUE(file.has_value());
  LoggerConfig cfg;
  cfg.file_filter = *Filter::parse("tamrow=info");
  cfg.stderr_filter = *Filter::parse("tamrow=error");
  cfg.stderr_sink = [](std::string_view) {};
  cfg.clock = &clock;
  cfg.file_writer = std::make_unique<QueuedWriter>(std::move(*file), 16);
  Logger logger(std::move(cfg));
  logger.event(Level::Info, "tamrow::cli", "before");
  logger.event(Level::Debug, "tamrow::cli", "filtered out");
  clock.advance(std::chrono::seconds(2));
  logger.event(Level::Warn, "tamrow::cli", "after");
  ASSERT_TRUE(logger.file_writer()->shut_down(std::chrono::seconds(30), std::chrono::seconds(30)));
  EXPECT_EQ(slurp(dir / "cli.log.2024-02-29"), "2024-02-29T23:59:59.000000Z  INFO tamrow::cli: before\n");
  EXPECT_EQ(slurp(dir / "cli.log.2024-03-01"), "2024-03-01T00:00:01.000000Z  WARN tamrow::cli: after\n");
}

TEST(LogFile, UnusableDirectoryIsRefused) {
  testing::TempDir dir;
  const auto not_a_dir = dir.write("plain", "x");
  EXPECT_FALSE(RollingFile::open(not_a_dir, "cli.log", "2024-01-01").has_value());
}

// A day's file that others may read or write is made the user's alone; one
// that is not a plain file, or that another account placed in the folder,
// is refused rather than written to.
TEST(LogFile, ADayFileOfSomeoneElsesIsRefusedAndOursIsMadePrivate) {
  testing::TempDir dir;
  const auto ours = dir.write("cli.log.2024-01-01", "old line\n");
  ASSERT_EQ(::chmod(ours.c_str(), 0666), 0);
  ASSERT_TRUE(RollingFile::open(dir.path(), "cli.log", "2024-01-01").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::mkfifo((dir / "cli.log.2024-01-02").c_str(), 0600), 0);
  auto fifo = RollingFile::open(dir.path(), "cli.log", "2024-01-02");
  ASSERT_FALSE(fifo.has_value());

  if (::geteuid() != 0) return;  // only the superuser can give a file away
  const auto planted = dir.write("cli.log.2024-01-03", "");
  ASSERT_EQ(::chown(planted.c_str(), 4242, 4242), 0);
  auto foreign = RollingFile::open(dir.path(), "cli.log", "2024-01-03");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_NE(foreign.error().message().find("belongs to another account (uid 4242)"), std::string::npos)
      << foreign.error().message();
  EXPECT_EQ(slurp(planted), "");
}

TEST(CrashLog, ReportLayout) {
  EXPECT_EQ(crash_report("0.3.7", "a.cpp:1:2", "boom", "  0: f\n"),
            "tamrow panic\nversion:   0.3.7\nlocation:  a.cpp:1:2\nmessage:   boom\nbacktrace:\n  0: f\n\n");
}

TEST(CrashLogDeathTest, PanicWritesReportFileAndStderr) {
  testing::TempDir dir;
  const auto logs = dir.path() / "nested" / "logs";  // created by the hook
  EXPECT_DEATH(
      {
        install_crash_log_hook(logs, "0.3.7");
        panic("invariant broken");
      },
      "tamrow panic\nversion:   0.3.7\nlocation:  .*log_test.cpp:[0-9]+:[0-9]+\nmessage:   invariant broken\nbacktrace:");
  // The child wrote panic-<its pid>.log; the pid is not ours, so look for it.
  std::vector<std::filesystem::path> reports;
  if (std::filesystem::exists(logs))
    for (const auto& e : std::filesystem::directory_iterator(logs)) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  const std::string name = reports[0].filename().string();
  EXPECT_TRUE(name.starts_with("panic-") && name.ends_with(".log")) << name;
  EXPECT_NE(name, "panic-" + std::to_string(::getpid()) + ".log");
  const std::string text = slurp(reports[0]);
  EXPECT_TRUE(text.starts_with("tamrow panic\nversion:   0.3.7\n")) << text;
  EXPECT_NE(text.find("message:   invariant broken\nbacktrace:\n"), std::string::npos);
}

// The five header lines of a report written for a stop whose payload is not
// text, and the file under the logs directory named by the failing process.
TEST(CrashLogDeathTest, UncaughtNonTextPayloadIsAnUnknownPanicPayload) {
  testing::TempDir dir;
  const auto logs = dir.path() / "logs";
  EXPECT_DEATH(
      {
        install_crash_log_hook(logs, "0.3.7");
        // Out of a noexcept function, past the test framework's own catch.
        []() noexcept { throw 42; }();
      },
      "tamrow panic\nversion:   0.3.7\nlocation:  [^\n]+\nmessage:   unknown panic payload\nbacktrace:");
  const auto names = dir.names("logs");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("panic-") && names[0].ends_with(".log")) << names[0];
  std::istringstream lines(dir.read("logs/" + names[0]));
  std::vector<std::string> head(5);
  for (auto& line : head) std::getline(lines, line);
  EXPECT_EQ(head[0], "tamrow panic");
  EXPECT_EQ(head[1], "version:   0.3.7");
  EXPECT_TRUE(head[2].starts_with("location:  ")) << head[2];
  EXPECT_EQ(head[3], "message:   unknown panic payload");
  EXPECT_EQ(head[4], "backtrace:");
}

// A process forked after the hook was installed names the file with its own
// id, so its report does not overwrite or pass for its parent's.
TEST(CrashLogDeathTest, ForkedChildWritesUnderItsOwnProcessId) {
  testing::TempDir dir;
  const auto logs = dir.path() / "logs";
  EXPECT_EXIT(
      {
        install_crash_log_hook(logs, "0.3.7");
        const pid_t child = ::fork();
        if (child == 0) panic("in the child");
        int status = 0;
        ::waitpid(child, &status, 0);
        std::ofstream(dir.path() / "ids") << ::getpid() << ' ' << child;
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::istringstream ids(dir.read("ids"));
  long parent = 0;
  long child = 0;
  ids >> parent >> child;
  EXPECT_EQ(dir.names("logs"), std::vector<std::string>{"panic-" + std::to_string(child) + ".log"}) << parent;
}

// Both ways a report is written walk the stack: a panic and a fatal signal
// each list the frames they stopped in, not a bare heading.
TEST(CrashLogDeathTest, ReportsListTheFramesOfTheStop) {
  struct Case {
    const char* name;
    void (*stop)();
    const char* message;
  };
  const Case cases[] = {
      {"panic", [] { panic("walk me"); }, "message:   walk me\nbacktrace:\n"},
      {"signal", [] { ::raise(SIGSEGV); }, "message:   fatal signal 11\nbacktrace:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto logs = dir.path() / "logs";
    EXPECT_DEATH(
        {
          install_crash_log_hook(logs, "0.3.7");
          c.stop();
        },
        "backtrace:");
    const auto names = dir.names("logs");
    ASSERT_EQ(names.size(), 1u);
    const std::string text = dir.read("logs/" + names[0]);
    const auto at = text.find(c.message);
    ASSERT_NE(at, std::string::npos) << text;
    // At least the frames of the test body and of the framework beneath it.
    std::istringstream frames(text.substr(at + std::string_view(c.message).size()));
    std::size_t listed = 0;
    for (std::string line; std::getline(frames, line);)
      if (line.find("0x") != std::string::npos) ++listed;
    EXPECT_GE(listed, 3u) << text;
  }
}

// A logs path taken by a plain file: nothing is written, and the report
// still reaches standard error.
TEST(CrashLogDeathTest, UnwritableLogsPathStillReportsOnStandardError) {
  testing::TempDir dir;
  const auto logs = dir.write("logs", "a plain file");
  EXPECT_DEATH(
      {
        install_crash_log_hook(logs, "0.3.7");
        panic("nowhere to write");
      },
      "message:   nowhere to write");
  EXPECT_EQ(dir.read("logs"), "a plain file");
}

}  // namespace
}  // namespace tamrow::log
