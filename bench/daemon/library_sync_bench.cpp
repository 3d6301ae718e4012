// The library sync of 10,000 entries, shallow, into a fresh index with a
// word-bag embedder standing in for the model: once streamed through the
// daemon's server and router over a Unix socket, read by a raw client, and
// once called in process without HTTP.
//
// Reports first_line_ms (request sent to the first progress line read) and
// total_ms (to the end of the result line) over HTTP, and total_ms in
// process. The goals: the first line within 100 ms, and the route adding
// under 5% to the total:
//   bench_daemon_library_sync --benchmark_repetitions=3

#include "daemon/ops/engine.hpp"
#include "daemon/routes/routes.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/server.hpp"
#include "rag/fake_models.hpp"
#include "support/library_fixture.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tamrow::daemon {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
// The HTTP benchmark's result check spells this count out as 10000 inside a string, so a new value
// has to be written there too; the in-process check uses the constant.
constexpr int kEntries = 10000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One library for every run: only its entry files are read.
const std::filesystem::path& library() {
  // Both statics are initialised on the first call only, so the files are written once and the
  // directory stays until the process exits. `dir` comes first because the lambda that fills it
  // runs while `written` is being initialised.
  static testing::TempDir dir;
  static const bool written = [] {
    std::filesystem::create_directories(dir.path() / "entries");
    for (int i = 0; i < kEntries; ++i) {
      // The padding gives equal-length names, key00000 to key09999, and the same key goes into the
      // file name and the entry's text.
      const auto key = fmt::format("key{:05}", i);
      std::ofstream(dir.path() / "entries" / (key + ".toml"))
          << testing::fixture_entry_toml({key, fmt::format("Heat kernel bounds, part {}", i)});
    }
    return true;
  }();
  (void)written;
  return dir.path();
}

// An engine over an empty data root, or null when it can't be made. The embedder and its resolved
// flag are set here, before a caller can start a sync.
std::shared_ptr<Engine> fresh_engine(const std::filesystem::path& root) {
  auto engine = new_engine(root, root / "no-pdf-worker", std::nullopt);
  if (!engine) return nullptr;
  (*engine)->embedder = std::make_shared<testing::BagEmbedder>("bench-model", 384);
  (*engine)->embedder_resolved = true;
  return *engine;
}

// The daemon's server and router over one engine, on a Unix socket.
class Server {
 public:
  // When the constructor returns, the socket is already listening, so a client may connect at
  // once. The router is mounted before anything is accepted.
  explicit Server(std::shared_ptr<Engine> engine, std::filesystem::path socket) : pool_(4), socket_(std::move(socket)) {
    state_ = std::make_shared<ServerState>(io_, pool_);
    mount(*state_, build_router(std::move(engine)));
    // Listener holds one of several acceptor types; the Unix one is built in place on io_, then
    // fetched by type to be opened, bound and set listening.
    auto& acceptor = listener_.emplace(std::in_place_type<asio::local::stream_protocol::acceptor>, io_);
    auto& unix_acceptor = std::get<asio::local::stream_protocol::acceptor>(acceptor);
    asio::local::stream_protocol::endpoint ep(socket_.string());
    unix_acceptor.open(ep.protocol());
    unix_acceptor.bind(ep);
    unix_acceptor.listen();
    serve(state_, *listener_, [](std::string) {});
    // io_context::run returns as soon as it has no work, so the threads start only after serve has
    // been called on the listener.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Server() {
    // Stopping io_ makes both run calls return even with connections pending. The threads must be
    // joined before threads_ is destroyed, since destroying a joinable std::thread ends the
    // process.
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

 private:
  // Members are destroyed in reverse order, so the listener and the state, both built on io_, go
  // before it. Keep io_ and pool_ above them.
  asio::io_context io_;
  asio::thread_pool pool_;
  std::filesystem::path socket_;
  std::shared_ptr<ServerState> state_;
  std::optional<Listener> listener_;
  std::vector<std::thread> threads_;
};

// Each iteration makes its own data root, engine and server with the timer paused, so every sync
// starts from an empty index. The counters come from Clock readings around the exchange, not from
// the framework's timer.
void BM_StreamedShallowSyncOverHttp(benchmark::State& state) {
  const auto& lib = library();
  double first_total = 0, whole_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir root;
    auto engine = fresh_engine(root.path() / "data");
    if (!engine) return state.SkipWithError("engine");
    Server server(engine, root.path() / "d.sock");
    const std::string body = fmt::format(R"({{"deep":false,"progress":true,"root":"{}"}})", lib.string());
    // Connection: close lets the client read to end of file to find the end of the reply, with no
    // parsing of the stream's framing. Content-Length is the body's size in bytes.
    const std::string request = fmt::format(
        "POST /library/sync HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (root.path() / "d.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return state.SkipWithError("connect");
    state.ResumeTiming();

    const auto start = Clock::now();
    (void)!::write(fd, request.data(), request.size());
    std::string got;
    char buf[65536];
    // Negative means that no progress line has been seen yet, so later reads leave the first time
    // alone.
    double first_ms = -1;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The search runs over everything received so far, not just the last read, so a marker split
      // as {"pha and se" is still found. It starts at the end of the head, so that a header can't
      // match.
      if (first_ms < 0) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos && got.find("{\"phase\"", head_end) != std::string::npos)
          first_ms = ms_since(start);
      }
    }
    // Taken once read reports end of file or an error, so it covers the whole stream but not the
    // close or the check below.
    const double total_ms = ms_since(start);
    state.PauseTiming();
    ::close(fd);
    // A fresh index must report every entry as added. An error reply, a stream cut short or an
    // index that already held entries lacks this text and fails the run.
    if (got.find("{\"entries\":10000,\"units\":10000,\"added\":10000") == std::string::npos)
      return state.SkipWithError("the stream did not end with the expected result");
    first_total += first_ms;
    whole_total += total_ms;
    state.ResumeTiming();
  }
  state.counters["first_line_ms"] = first_total / static_cast<double>(state.iterations());
  state.counters["total_ms"] = whole_total / static_cast<double>(state.iterations());
}

// The baseline for the HTTP figure: the same library and an equally fresh engine, with
// sync_library called directly on this thread.
void BM_ShallowSyncInProcess(benchmark::State& state) {
  const auto& lib = library();
  double whole_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir root;
    auto engine = fresh_engine(root.path() / "data");
    if (!engine) return state.SkipWithError("engine");
    state.ResumeTiming();
    const auto start = Clock::now();
    // The progress callback does nothing, so this time holds no formatting or sending of progress
    // lines.
    auto report = sync_library(*engine, lib, false, false, [](const rag::SyncProgress&) {}, false);
    const double total_ms = ms_since(start);
    state.PauseTiming();
    // Checked after the clock has been read, so a failed or partial sync ends the benchmark
    // instead of lowering the average.
    if (!report || report->added != kEntries) return state.SkipWithError("the sync did not add every entry");
    whole_total += total_ms;
    state.ResumeTiming();
  }
  // A mean over the iterations: two syncs of 900 and 1100 ms report 1000.
  state.counters["total_ms"] = whole_total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_StreamedShallowSyncOverHttp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShallowSyncInProcess)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tamrow::daemon


