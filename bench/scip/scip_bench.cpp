// Decoding a large SCIP index: our wire reader flattening it into
// occurrence records in one walk (what the deep tier reads), and decoding
// the whole `Index`, on one core, side by side with Debian's
// python3-protobuf parsing the same file (its implementation, "cpp",
// "upb" or "python", is printed). The file, about 200 MB, is written once
// per run by bench/scip/scip_index_tool.py, or taken from
// TAMROW_BENCH_SCIP_INDEX when that names one.
// Goals: at least python3-protobuf's speed and at least 150 MB/s; peak
// memory (peak_rss_MB, above what the process held before reading the
// file) no more than the file plus the records (file_MB + records_MB).
//
//   bench_scip --benchmark_filter=Scip
#include "base/files.hpp"
#include "base/json_value.hpp"
#include "base/process.hpp"
#include "scip/index.hpp"
#include "scip/occurrences.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using namespace tamrow;

const stdfs::path kTool = stdfs::path(TAMROW_SOURCE_DIR) / "bench/scip/scip_index_tool.py";

// The index file, written on first use; empty when it could not be.
const stdfs::path& index_file() {
  static tamrow::testing::TempDir dir;
  static const stdfs::path path = [] {
    if (const char* given = std::getenv("TAMROW_BENCH_SCIP_INDEX")) return stdfs::path(given);
    const stdfs::path out = dir / "index.scip";
    proc::RunOptions o;
    o.argv = {"/usr/bin/python3", kTool.string(), "write", out.string(), "200"};
    auto r = proc::run(o);
    if (!r || !r->success()) {
      fmt::print(stderr, "writing the index failed: {}\n", r ? r->err : r.error().message());
      return stdfs::path();
    }
    return out;
  }();
  return path;
}

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

std::size_t records_bytes(const std::vector<scip::ScipOccurrence>& occ) {
  std::size_t n = occ.capacity() * sizeof(scip::ScipOccurrence);
  auto heap = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  for (const auto& o : occ) n += heap(o.file) + heap(o.symbol) + heap(o.name);
  return n;
}

void BM_ScipDecodeOurs(benchmark::State& state) {
  const auto& path = index_file();
  if (path.empty()) {
    state.SkipWithError("no index file");
    return;
  }
  // What the process held before: libraries, the benchmark's own state.
  const double baseline = peak_rss_mb();
  auto bytes = fs::read_file(path, std::size_t{4} << 30);
  if (!bytes) {
    state.SkipWithError(bytes.error().message().c_str());
    return;
  }
  std::size_t records = 0, count = 0;
  for (auto _ : state) {
    auto occ = scip::flatten_index(*bytes);
    if (!occ) {
      state.SkipWithError(occ.error().message().c_str());
      return;
    }
    count = occ->size();
    records = records_bytes(*occ);
    benchmark::DoNotOptimize(occ->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
  state.counters["file_MB"] = static_cast<double>(bytes->size()) / 1e6;
  state.counters["records_MB"] = static_cast<double>(records) / 1e6;
  state.counters["occurrences"] = static_cast<double>(count);
  state.counters["peak_rss_MB"] = (peak_rss_mb() - baseline) * 1.048576;
}
BENCHMARK(BM_ScipDecodeOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The whole `Index` as records (what a caller that wants every document
// gets); runs after the one above so its memory does not count there.
void BM_ScipDecodeWholeIndex(benchmark::State& state) {
  const auto& path = index_file();
  if (path.empty()) {
    state.SkipWithError("no index file");
    return;
  }
  auto bytes = fs::read_file(path, std::size_t{4} << 30);
  if (!bytes) {
    state.SkipWithError(bytes.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto index = scip::decode_index(*bytes);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(index->documents.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_ScipDecodeWholeIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ScipDecodePythonProtobuf(benchmark::State& state) {
  const auto& path = index_file();
  if (path.empty()) {
    state.SkipWithError("no index file");
    return;
  }
  std::string implementation;
  double occurrences = 0;
  for (auto _ : state) {
    proc::RunOptions o;
    o.argv = {"/usr/bin/python3", kTool.string(), "parse", path.string()};
    auto r = proc::run(o);
    if (!r || !r->success()) {
      state.SkipWithError("python3-protobuf parse failed");
      return;
    }
    auto reply = json::parse_sorted(r->out);
    if (!reply) {
      state.SkipWithError("unreadable reply from the parse script");
      return;
    }
    state.SetIterationTime((*reply)["seconds"].get<double>());
    implementation = (*reply)["implementation"].get<std::string>();
    occurrences = (*reply)["occurrences"].get<double>();
  }
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["occurrences"] = occurrences;
  state.SetLabel("python3-protobuf implementation: " + implementation);
}
BENCHMARK(BM_ScipDecodePythonProtobuf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
