// How long the built tamrow-daemon takes from launch to listening over a
// data root whose one workspace holds 1,000, 10,000 or 100,000 claims that
// an earlier start indexed.
//
// BM_StartUp/N/0: the embedder is unchanged. The earlier start indexed with
// a word-bag embedder under the ML worker's model name and size; the daemon
// runs without an in-process model, so a stand-in ML worker embeds, and
// counts the texts it is sent. Goal: at most 1 s to listening at 100,000
// claims, and 0 texts embedded.
// BM_StartUp/N/1: the embedder changed. The earlier start indexed under
// another model name; the daemon loads the ML tests' tiny model, of the same
// size, in process and embeds every claim again before it listens. The
// texts embedded are read from its last "re-indexed N of M units" line.
//
// Counters: listening_ms (launch to the socket bound), serving_ms (launch to
// "serving requests", after the first health probe) and texts_embedded.
// BM_RehydrateUnchanged/100000: the index's opening and the rehydration of
// an unchanged workspace in process, without the program's own start, and
// the rehydration's two halves apart: list_ms (the graph read into the
// units' digests) and compare_ms (the index comparison that finds nothing
// to do).
// Building the data root is not timed. With TAMROW_BENCH_DAEMON_LOG set, each
// daemon's log is printed, whose timestamps show where its start went.
// TAMROW_BENCH_DAEMON names another daemon binary to start instead of the
// built one (an earlier build, to compare in turn).
//
//   bench_daemon_start_up --benchmark_min_time=1x

#include "daemon/ops/engine.hpp"
#include "daemon/ops/workspaces.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "ml/ml_worker.hpp"
#include "rag/fake_models.hpp"
#include "rag/sync.hpp"
#include "support/fake_exe.hpp"
#include "support/harness.hpp"
#include "support/library_fixture.hpp"
#include "support/ml_worker_stand_in.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tamrow::daemon {
namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string words(std::mt19937& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}w{}", i ? " " : "", rng() % 3000);
  return out;
}

std::string read_all(const sfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Launch {
  double listening_ms = -1;
  double serving_ms = -1;
  std::string log;
};

// Runs the daemon until it serves, then stops it.
Launch launch(const testing::Harness& h, const std::vector<std::pair<std::string, std::string>>& env,
              const sfs::path& log_path) {
  Launch out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const char* other = std::getenv("TAMROW_BENCH_DAEMON");
  std::string program = other != nullptr && *other != '\0' ? other : testing::Harness::daemon_binary().string();
  std::vector<char*> argv = {program.data(), nullptr};
  auto env_s = h.environment(testing::HarnessRun{.env = env});
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const sfs::path socket = h.root() / "daemon.sock";
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = t0 + std::chrono::minutes(20);
  auto ms_since_launch = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); };
  while (Clock::now() < deadline) {
    if (out.listening_ms < 0 && sfs::exists(socket)) out.listening_ms = ms_since_launch();
    if (out.listening_ms >= 0 && read_all(log_path).find("serving requests") != std::string::npos) {
      out.serving_ms = ms_since_launch();
      break;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.log = read_all(log_path);
  return out;
}

// The M of the last "re-indexed N of M units" line, or 0.
std::uint64_t reindexed_total(const std::string& log) {
  const auto at = log.rfind("re-indexed ");
  if (at == std::string::npos) return 0;
  unsigned long done = 0, total = 0;
  if (std::sscanf(log.c_str() + at, "re-indexed %lu of %lu units", &done, &total) != 2) return 0;
  return done;
}

// Writes `claims` claims into one new workspace under `root` and indexes
// them as a start with `embedder` would. An error's text, or nothing.
std::optional<std::string> build_indexed_root(const sfs::path& root, std::size_t claims,
                                              const std::shared_ptr<testing::BagEmbedder>& embedder) {
  {
    auto built = new_engine(root, root / "no-pdf-worker", std::nullopt);
    if (!built) return built.error().message();
    auto engine = *built;
    auto ws = create_workspace(*engine);
    if (!ws) return ws.error().message();
    std::mt19937 rng(17);
    hypergraph::SchemaRegistry registry(true);
    std::vector<hypergraph::Node> nodes;
    nodes.reserve(claims);
    for (std::size_t i = 0; i < claims; ++i) {
      nodes.push_back(*hypergraph::hash_node_content(
          hypergraph::NodeDraft{hypergraph::NodeId::generate(), *ws,
                                *hypergraph::SchemaKind::make("tamrow.claim.assertion"), {0, 1},
                                nlohmann::json{{"text", words(rng, 14)}}, {}, hypergraph::Ulid::generate(), 1},
            registry));
    }
    if (!engine->workspace_stores.at(*ws)->insert_nodes_ignoring_existing(nodes)) return "writing the claims failed";
  }
  auto built = new_engine(root, root / "no-pdf-worker", std::nullopt);
  if (!built) return built.error().message();
  (*built)->embedder = embedder;
  (*built)->embedder_resolved = true;
  auto n = rehydrate_workspaces(**built);
  if (!n || *n != 1 || embedder->texts_embedded() != claims) return "indexing the claims failed";
  return std::nullopt;
}

void BM_StartUp(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  const bool changed = state.range(1) == 1;
  testing::Harness h;
  testing::TempDir work;
  testing::FakeBin bin;
  // The earlier start's embedder: the one the daemon will find (the ML
  // worker's name and size), or another model of the tiny model's size.
  auto earlier = changed ? std::make_shared<testing::BagEmbedder>("earlier-model", 16)
                         : std::make_shared<testing::BagEmbedder>(std::string(ml::kMlWorkerModel), ml::kMlWorkerDim);
  if (auto failed = build_indexed_root(h.root(), claims, earlier)) {
    state.SkipWithError(failed->c_str());
    return;
  }

  std::vector<std::pair<std::string, std::string>> env = {
      {"TAMROW_PDF_WORKER", (work.path() / "pdf-worker").string()},
      {"TAMROW_OCR_WORKER_CRATE", work.path().string()},
      {"TAMROW_ML_WORKER_CRATE", work.path().string()},
      {"TAMROW_LIBRARY", (work.path() / "no-library").string()},
      {"TAMROW_UV_BIN", bin.add("uv", tamrow::testing::kCountingMlWorker).string()},
      {"EMBED_LOG", (work.path() / "embed.log").string()},
      {"NO_COLOR", "1"}};
  if (changed) {
    testing::install_tiny_embedder(h, work.path() / "models");
  } else {
    env.emplace_back("TAMROW_EMBEDDER", "none");  // no in-process model: the ML worker embeds
  }
  Launch run;
  for (auto _ : state) run = launch(h, env, work.path() / "daemon.log");
  if (std::getenv("TAMROW_BENCH_DAEMON_LOG") != nullptr) std::fputs(run.log.c_str(), stderr);
  if (run.serving_ms < 0) {
    state.SkipWithError("the daemon never served");
    return;
  }
  std::uint64_t embedded = 0;
  if (changed) {
    embedded = reindexed_total(run.log);
  } else {
    std::ifstream in(work.path() / "embed.log");
    for (std::uint64_t n; in >> n;) embedded += n;
  }
  state.counters["listening_ms"] = run.listening_ms;
  state.counters["serving_ms"] = run.serving_ms;
  state.counters["texts_embedded"] = static_cast<double>(embedded);
  state.SetLabel(changed ? "embedder changed (tiny model)" : "nothing changed");
}
BENCHMARK(BM_StartUp)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The two parts of a start that grow with the claims, in process and apart
// from the program's own start: opening the index, and rehydration when
// nothing changed. Counters open_ms and rehydrate_ms.
void BM_RehydrateUnchanged(benchmark::State& state) {
  const auto claims = static_cast<std::size_t>(state.range(0));
  testing::TempDir root;
  auto embedder = std::make_shared<testing::BagEmbedder>("bench-model", 384);
  if (auto failed = build_indexed_root(root.path(), claims, embedder)) {
    state.SkipWithError(failed->c_str());
    return;
  }
  embedder->reset_counts();
  double open_ms = 0, rehydrate_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto built = new_engine(root.path(), root.path() / "no-pdf-worker", std::nullopt);
    const auto t1 = Clock::now();
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    (*built)->embedder = embedder;
    (*built)->embedder_resolved = true;
    auto n = rehydrate_workspaces(**built);
    const auto t2 = Clock::now();
    if (!n || embedder->texts_embedded() != 0) {
      state.SkipWithError("the restart embedded or failed");
      return;
    }
    open_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    rehydrate_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();

    // Its two halves again, apart: the graph read into the units' digests
    // (the strings of the stored rows), and the comparison with the index
    // that finds nothing to do.
    const auto ws = (*built)->workspace_stores.begin()->first;
    auto& store = *(*built)->workspace_stores.begin()->second;
    const auto t3 = Clock::now();
    auto digests = workspace_unit_digests(store, ws);
    if (!digests) {
      state.SkipWithError("reading the claims failed");
      return;
    }
    const auto t4 = Clock::now();
    auto unchanged = rag::unchanged_corpus(*(*built)->rag, *digests, rag::Corpus::Workspace, ws.to_string(), *embedder);
    const auto t5 = Clock::now();
    if (!unchanged || *unchanged != claims) {
      state.SkipWithError("the comparison found work");
      return;
    }
    state.counters["list_ms"] = std::chrono::duration<double, std::milli>(t4 - t3).count();
    state.counters["compare_ms"] = std::chrono::duration<double, std::milli>(t5 - t4).count();
  }
  state.counters["open_ms"] = open_ms;
  state.counters["rehydrate_ms"] = rehydrate_ms;
}
BENCHMARK(BM_RehydrateUnchanged)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tamrow::daemon
