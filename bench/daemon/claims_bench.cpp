// Claim creation, in process and through the built daemon.
//
// BM_CreateClaimsWithSpanEvidence: a workspace that holds 100,000 PDF span
// nodes: 10,000 claims, each with one pdf_span reference, through the
// engine operation the MCP tool and the HTTP route call, with a word-bag
// embedder standing in for the model. Span references are resolved by a
// per-workspace lookup kept in step with the stored rows, so a claim costs a
// lookup, not a scan. Reports claims_per_s and the latency of one creation
// (p50_ms, p99_ms and max_ms, the longest, which a copy of a write-ahead log
// back into its file may cause). The goal is at least 1,000 claims/s on 2
// cores:
//   taskset -c 0,1 bench_daemon_claims --benchmark_filter=SpanEvidence
//
// BM_CreateClaimsOverHttp/N: the service path. The built tamrow-daemon on
// a fresh data root, embedding through the stand-in ML worker
// (bench/daemon/fake_uv.py behind a fake `uv`), and 2 clients, each on one
// kept-alive HTTP/1.1 connection over the daemon's Unix socket, POST N
// claims of distinct texts into one workspace; then the daemon is stopped,
// started again over the same root, and 2,000 more are posted.
//
// The machine's speed can drift by more than the flatness goal's margin in
// the minute the first N - 2,000 take, so the last 2,000 are not set beside
// that run's own first window alone: a second daemon on a fresh root takes
// its first 2,000 in turn with them, in slices of 25 ordered fresh, full,
// full, fresh, and so on, and each side's rate is its creations over the
// time its own slices took. The slices are short because a shared host's
// slow spells last a few tenths of a second: with slices of 250 the ratio
// of two daemons 2,000 claims apart (N = 4,000, the control row) ranged
// from 0.69 to 1.45, with slices of 25 from 0.94 to 1.07 over sixteen
// runs. Counters: per_s_first (the fresh daemon's first 2,000),
// per_s_last (the last 2,000 before the restart), last_over_first
// (their ratio; goal at least 0.9 at N = 60,000), per_s_first_in_run and
// last_over_first_in_run (the same against the full daemon's own first
// window, minutes earlier), per_s_restarted (the 2,000 after the restart),
// p99_ms and max_ms over every creation of both daemons (goal: max under
// 50 ms),
// max_ms_restarted (the longest of the 2,000 after the restart), and
// restart_ms (launch to the socket answering). TAMROW_BENCH_DAEMON names
// another daemon binary to run instead of the built one (an older build,
// to compare on the same machine in turn).
//   bench_daemon_claims --benchmark_filter=OverHttp
#include "claims/kinds.hpp"
#include "daemon/ops/claims.hpp"
#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "rag/fake_models.hpp"
#include "support/harness.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace tamrow::daemon {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kSpans = 100000;
constexpr std::size_t kClaims = 10000;

void BM_CreateClaimsWithSpanEvidence(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir root;
    auto engine = new_engine(root.path(), root.path() / "no-pdf-worker", std::nullopt);
    if (!engine) {
      state.SkipWithError(engine.error().message().c_str());
      return;
    }
    (*engine)->embedder = std::make_shared<testing::BagEmbedder>("bench-model", 64);
    (*engine)->embedder_resolved = true;
    const auto ws = *create_workspace(**engine);
    auto& store = *(*engine)->workspace_stores.at(ws);
    std::vector<hypergraph::Node> spans;
    spans.reserve(kSpans);
    hypergraph::SchemaRegistry registry(true);
    for (std::size_t i = 0; i < kSpans; ++i) {
      nlohmann::json attrs = {{"path", fmt::format("docs/paper{}.pdf", i % 100)},
                              {"page", i / 100},
                              {"y0", 0.125},
                              {"y1", 0.5},
                              {"text", fmt::format("span {} of the corpus", i)}};
      spans.push_back(*hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), ws, claims::static_kind(claims::kind::pdf_span), {0, 1},
                                std::move(attrs), {}, hypergraph::Ulid::generate(), 1},
          registry));
    }
    if (!store.insert_nodes_ignoring_existing(spans)) {
      state.SkipWithError("span insert failed");
      return;
    }
    std::mt19937 rng(7);
    std::vector<double> latencies;
    latencies.reserve(kClaims);
    state.ResumeTiming();

    const auto start = Clock::now();
    for (std::size_t i = 0; i < kClaims; ++i) {
      const std::size_t s = rng() % kSpans;
      claims::ClaimCreateRequest r;
      r.text = fmt::format("Claim number {} rests on span {}", i, s);
      r.speaker_label = "bench";
      r.evidence = {claims::evidence::PdfSpan{fmt::format("docs/paper{}.pdf", s % 100),
                                              static_cast<std::uint32_t>(s / 100), 125, 500}};
      const auto t0 = Clock::now();
      auto id = create_claim(**engine, ws, std::move(r));
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!id) {
        state.SkipWithError(id.error().message().c_str());
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    state.counters["claims_per_s"] = static_cast<double>(kClaims) / seconds;
    state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["p50_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
  }
}
BENCHMARK(BM_CreateClaimsWithSpanEvidence)->Unit(benchmark::kSecond)->Iterations(1);

// ---- the service path -----------------------------------------------------------

namespace sfs = std::filesystem;

// One kept-alive HTTP/1.1 connection over a Unix socket.
class Connection {
 public:
  explicit Connection(const sfs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The status and body of one request, or nothing when the connection
  // failed.
  std::optional<std::pair<int, std::string>> request(std::string_view method, std::string_view target,
                                                     std::string_view body) {
    const std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: d\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", method,
        target, body.size());
    if (!send_all(head) || !send_all(body)) return std::nullopt;
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    int status = 0;
    if (std::sscanf(buffer_.c_str(), "HTTP/1.1 %d", &status) != 1) return std::nullopt;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const auto at = buffer_.find(name);
      if (at != std::string::npos && at < end) length = std::strtoul(buffer_.c_str() + at + std::strlen(name), nullptr, 10);
    }
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    std::string answer = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return std::pair<int, std::string>(status, std::move(answer));
  }

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
};

// The daemon under test, started over a data root and stopped with SIGTERM.
class Daemon {
 public:
  Daemon(const testing::Harness& h, const std::vector<std::pair<std::string, std::string>>& env,
         const sfs::path& log) {
    const char* other = std::getenv("TAMROW_BENCH_DAEMON");
    std::string program = other != nullptr && *other != '\0' ? other : testing::Harness::daemon_binary().string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = {program.data(), nullptr};
    auto env_s = h.environment(testing::HarnessRun{.env = env});
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const auto t0 = Clock::now();
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    socket_ = h.root() / "daemon.sock";
    while (pid_ > 0 && Clock::now() - t0 < std::chrono::minutes(5)) {
      if (sfs::exists(socket_)) {
        Connection c(socket_);
        if (c.ok() && c.request("GET", "/healthz", "")) {
          ready_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_ms_ >= 0; }
  double ready_ms() const { return ready_ms_; }
  const sfs::path& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  sfs::path socket_;
  double ready_ms_ = -1;
};

struct Posted {
  std::vector<double> done_at;  // seconds from the start, in the order the answers came
  std::vector<double> latency_ms;
  std::string error;
};

// TAMROW_BENCH_SLOW_MS=N: every creation longer than N ms is printed to
// stderr with the wall-clock time it began, to be set beside a trace of
// the daemon (strace -tt) taken over the same run.
double slow_ms_to_print() {
  const char* v = std::getenv("TAMROW_BENCH_SLOW_MS");
  return v != nullptr && *v != '\0' ? std::strtod(v, nullptr) : -1;
}

// Posts `count` claims from `clients` clients, texts numbered from `first`.
Posted post_claims(const sfs::path& socket, const std::string& ws, std::size_t first, std::size_t count,
                   unsigned clients = 2) {
  Posted out;
  out.done_at.reserve(count);
  out.latency_ms.reserve(count);
  std::mutex mu;
  std::atomic<std::size_t> next{0};
  const double slow_ms = slow_ms_to_print();
  const auto start = Clock::now();
  auto client = [&](unsigned seed) {
    Connection c(socket);
    std::mt19937 rng(seed);
    const std::string target = fmt::format("/workspaces/{}/claims", ws);
    for (std::size_t i = next++; i < count; i = next++) {
      std::string text = fmt::format("claim {} holds", first + i);
      for (int w = 0; w < 12; ++w) text += fmt::format(" w{}", rng() % 5000);
      const auto wall = std::chrono::system_clock::now();
      const auto t0 = Clock::now();
      auto answer = c.ok() ? c.request("POST", target, fmt::format("{{\"text\":\"{}\"}}", text)) : std::nullopt;
      const auto t1 = Clock::now();
      std::lock_guard lock(mu);
      if (!answer || answer->first != 201) {
        if (out.error.empty())
          out.error = answer ? fmt::format("POST answered {}: {}", answer->first, answer->second) : "connection lost";
        next = count;
        return;
      }
      out.done_at.push_back(std::chrono::duration<double>(t1 - start).count());
      out.latency_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (slow_ms >= 0 && out.latency_ms.back() > slow_ms) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
        const std::time_t secs = static_cast<std::time_t>(us / 1000000);
        std::tm tm{};
        ::gmtime_r(&secs, &tm);
        fmt::print(stderr, "slow creation #{} began {:02}:{:02}:{:02}.{:06} took {:.1f} ms\n", first + i, tm.tm_hour,
                   tm.tm_min, tm.tm_sec, us % 1000000, out.latency_ms.back());
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c) threads.emplace_back(client, c + 1);
  for (auto& t : threads) t.join();
  return out;
}

// The daemon's environment for a bench under `work`: the stand-in `uv`
// for its workers, no embedder and no library, warnings only in its log.
std::vector<std::pair<std::string, std::string>> daemon_environment(const sfs::path& work) {
  const sfs::path uv = work / "uv";
  sfs::copy_file(sfs::path(TAMROW_SOURCE_DIR) / "bench/daemon/fake_uv.py", uv);
  sfs::permissions(uv, sfs::perms::owner_all);
  sfs::create_directories(work / "ml");
  sfs::create_directories(work / "ocr");
  return {{"TAMROW_UV_BIN", uv.string()},
          {"TAMROW_PDF_WORKER", (work / "pdf-worker").string()},
          {"TAMROW_OCR_WORKER_CRATE", (work / "ocr").string()},
          {"TAMROW_ML_WORKER_CRATE", (work / "ml").string()},
          {"TAMROW_LIBRARY", (work / "no-library").string()},
          {"TAMROW_EMBEDDER", "none"},
          {"TAMROW_LOG", "warn"}};
}

// Creations per second over answers [from, to).
double rate(const Posted& p, std::size_t from, std::size_t to) {
  const double begin = from == 0 ? 0.0 : p.done_at[from - 1];
  return static_cast<double>(to - from) / std::max(1e-9, p.done_at[to - 1] - begin);
}

// A workspace of its own on the daemon listening at `socket`; empty when
// the daemon did not make one.
std::string new_workspace(const sfs::path& socket) {
  Connection c(socket);
  auto made = c.request("POST", "/workspaces", "{}");
  const auto at = made ? made->second.find("\"id\":\"") : std::string::npos;
  return at == std::string::npos ? std::string() : made->second.substr(at + 6, 26);
}

// Slices posted one after another, with the time each took on its own.
struct Sliced {
  std::size_t count = 0;
  double seconds = 0;
  std::vector<double> latency_ms;

  void add(const Posted& p) {
    count += p.done_at.size();
    seconds += p.done_at.empty() ? 0.0 : p.done_at.back();
    latency_ms.insert(latency_ms.end(), p.latency_ms.begin(), p.latency_ms.end());
  }
  double per_s() const { return static_cast<double>(count) / std::max(1e-9, seconds); }
};

void BM_CreateClaimsOverHttp(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kWindow = 2000;
  constexpr std::size_t kSlice = kWindow / 80;
  if (claims < 2 * kWindow) return state.SkipWithError("needs at least two windows of claims");
  testing::Harness h;
  testing::Harness fresh_h;
  testing::TempDir work;
  const std::vector<std::pair<std::string, std::string>> env = daemon_environment(work.path());
  const sfs::path log = work.path() / "daemon.log";
  for (auto _ : state) {
    Posted before, after;
    Sliced full_last, fresh_first;
    double restart_ms = 0;
    {
      std::optional<Daemon> d;
      d.emplace(h, env, log);
      if (!d->ready()) return state.SkipWithError("the daemon never answered");
      const std::string ws = new_workspace(d->socket());
      if (ws.empty()) return state.SkipWithError("creating the workspace failed");
      before = post_claims(d->socket(), ws, 0, claims - kWindow);
      if (!before.error.empty()) return state.SkipWithError(before.error.c_str());

      {
        Daemon fresh(fresh_h, env, log);
        if (!fresh.ready()) return state.SkipWithError("the fresh daemon never answered");
        const std::string fresh_ws = new_workspace(fresh.socket());
        if (fresh_ws.empty()) return state.SkipWithError("creating the fresh workspace failed");
        std::size_t next_full = claims - kWindow;
        std::size_t next_fresh = 0;
        for (std::size_t turn = 0; turn < 2 * kWindow / kSlice; ++turn) {
          const bool to_fresh = (turn + 1) / 2 % 2 == 0;  // fresh, full, full, fresh, ...
          const Posted slice = to_fresh ? post_claims(fresh.socket(), fresh_ws, next_fresh, kSlice)
                                        : post_claims(d->socket(), ws, next_full, kSlice);
          if (!slice.error.empty()) return state.SkipWithError(slice.error.c_str());
          (to_fresh ? fresh_first : full_last).add(slice);
          (to_fresh ? next_fresh : next_full) += kSlice;
        }
      }  // the fresh daemon is stopped before the restart

      d.reset();  // stopped, and started again over the same root
      d.emplace(h, env, log);
      if (!d->ready()) return state.SkipWithError("the restarted daemon never answered");
      restart_ms = d->ready_ms();
      after = post_claims(d->socket(), ws, claims, kWindow);
      if (!after.error.empty()) return state.SkipWithError(after.error.c_str());
    }
    std::vector<double> all = before.latency_ms;
    for (const auto* more : {&full_last.latency_ms, &fresh_first.latency_ms, &after.latency_ms})
      all.insert(all.end(), more->begin(), more->end());
    std::sort(all.begin(), all.end());
    const double first_in_run = rate(before, 0, kWindow);
    state.counters["per_s_first"] = fresh_first.per_s();
    state.counters["per_s_last"] = full_last.per_s();
    state.counters["last_over_first"] = full_last.per_s() / fresh_first.per_s();
    state.counters["per_s_first_in_run"] = first_in_run;
    state.counters["last_over_first_in_run"] = full_last.per_s() / first_in_run;
    state.counters["per_s_restarted"] = rate(after, 0, after.done_at.size());
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
    state.counters["max_ms"] = all.back();
    state.counters["max_ms_restarted"] = *std::max_element(after.latency_ms.begin(), after.latency_ms.end());
    state.counters["restart_ms"] = restart_ms;
  }
}
BENCHMARK(BM_CreateClaimsOverHttp)->Arg(60000)->Arg(4000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// BM_CreateClaimsOverHttpClients: the same service path with 1, 2 and 8
// clients, each on its own kept-alive connection, posting 10,000 claims
// into a fresh workspace of a fresh daemon. Claims waiting behind the
// workspace's write lock are stored as one group, so more clients should
// give more claims a second (goal: 8 clients at least 2x one). The three
// client counts take turns round by round, in an order that rotates, so a
// change of the machine's speed falls on each alike. Counters per client
// count C: per_s_cC (the median over the rounds), per_s_cC_min,
// per_s_cC_max and max_ms_cC, then c8_over_c1, the ratio of the medians.
// CLAIMS_CLIENT_ROUNDS sets the rounds (default 3).
void BM_CreateClaimsOverHttpClients(benchmark::State& state) {
  constexpr std::size_t kClaims = 10000;
  constexpr unsigned kCounts[] = {1, 2, 8};
  const char* rounds_env = std::getenv("CLAIMS_CLIENT_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 3);
  testing::Harness h;
  testing::TempDir work;
  const std::vector<std::pair<std::string, std::string>> env = daemon_environment(work.path());
  const sfs::path log = work.path() / "daemon.log";
  std::vector<double> per_s[std::size(kCounts)];
  double max_ms[std::size(kCounts)] = {};
  std::size_t next_text = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t turn = 0; turn < std::size(kCounts); ++turn) {
        const std::size_t c = (turn + static_cast<std::size_t>(round)) % std::size(kCounts);
        Daemon d(h, env, log);
        if (!d.ready()) return state.SkipWithError("the daemon never answered");
        const std::string ws = new_workspace(d.socket());
        if (ws.empty()) return state.SkipWithError("creating the workspace failed");
        // Texts of a turn of their own: every claim is new to the root.
        const Posted posted = post_claims(d.socket(), ws, next_text, kClaims, kCounts[c]);
        next_text += kClaims;
        if (!posted.error.empty()) return state.SkipWithError(posted.error.c_str());
        per_s[c].push_back(rate(posted, 0, posted.done_at.size()));
        max_ms[c] = std::max(max_ms[c], *std::max_element(posted.latency_ms.begin(), posted.latency_ms.end()));
      }
    }
  }
  double median[std::size(kCounts)] = {};
  for (std::size_t c = 0; c < std::size(kCounts); ++c) {
    auto& v = per_s[c];
    std::sort(v.begin(), v.end());
    median[c] = v[v.size() / 2];
    const std::string name = fmt::format("c{}", kCounts[c]);
    state.counters["per_s_" + name + "_min"] = v.front();
    state.counters["per_s_" + name] = median[c];
    state.counters["per_s_" + name + "_max"] = v.back();
    state.counters["max_ms_" + name] = max_ms[c];
  }
  state.counters["c8_over_c1"] = median[2] / median[0];
}
BENCHMARK(BM_CreateClaimsOverHttpClients)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tamrow::daemon

