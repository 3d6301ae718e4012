// The scans `cite check-project` and `cite check-fidelity` run over a
// `.tex` (the include walk and the object recognizer, the citation sites
// with their sentences, the cleaned occurrences, the key scan), on 2 MB of
// each shape that once cost far more than its size: one `\cite` of
// hundreds of thousands of keys, a line of `\cite{x}`, a line of
// `w \cite{x}` (each citation in one long sentence of words) and a million
// braces nested deep that never close. Reports the time of one pass and,
// as `peak_MB` and `peak_per_input_byte`, the most heap in use during it,
// counted by this program's own operator new. The goal: each under 2 s and
// 100 MB. And the bibliography the citations name, held the way both
// commands hold it.
#include "latex-bridge/bib_store.hpp"
#include "latex-bridge/bundle.hpp"
#include "latex-bridge/citations.hpp"
#include "latex-bridge/cite_context.hpp"
#include "latex-bridge/latex_extract/recognizer.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live += malloc_usable_size(p);
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace tamrow::latex_bridge;

constexpr std::size_t kSize = 2 << 20;

std::string fill(std::string head, std::string_view piece, std::string_view tail) {
  while (head.size() + piece.size() + tail.size() <= kSize) head += piece;
  head += tail;
  return head;
}

std::string many_keys() {
  std::string text = "We show this \\cite{";
  for (std::size_t i = 0; text.size() < kSize - 16; ++i) text += (i ? ",k" : "k") + std::to_string(i);
  return text + "}.\n";
}

std::string shape(int which) {
  switch (which) {
    case 0: return many_keys();
    case 1: return fill("", "\\cite{x}", "\n");
    case 2: return fill("", "w \\cite{x} ", "\n");
    default: return fill("See \\cite{x} ", "{", " then \\cite{y}.\n");
  }
}

void BM_CitationScans(benchmark::State& state) {
  const std::string text = shape(static_cast<int>(state.range(0)));
  std::size_t most = 0;
  for (auto _ : state) {
    const std::size_t before = live.load();
    peak = before;
    RecognizerState recognizer;
    benchmark::DoNotOptimize(recognize_latex_objects(recognizer, "main.tex", text));
    std::size_t targets = 0;
    for_each_include_target(text, [&](const std::string&, std::uint64_t) { ++targets; });
    benchmark::DoNotOptimize(targets);
    benchmark::DoNotOptimize(extract_citation_sites(text));
    benchmark::DoNotOptimize(collect_cite_occurrences(text, "main.tex"));
    benchmark::DoNotOptimize(scan_cite_keys(text, "main.tex"));
    most = std::max(most, peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.counters["peak_MB"] = double(most) / double(1 << 20);
  state.counters["peak_per_input_byte"] = double(most) / double(text.size());
}
BENCHMARK(BM_CitationScans)
    ->ArgName("shape")  // 0 many keys, 1 a line of \cite{x}, 2 a line of w \cite{x}, 3 braces never closed
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond);

// A bibliography that holds every one of a quarter of a million cited
// keys (about 23 MB): read into the compact store both commands keep, then
// each key looked up and made whole once, as the commands do. The peak
// should stay near the file's own size.
std::string big_bibliography() {
  std::string text;
  for (std::size_t i = 0; i < 276021; ++i) {
    const std::string n = std::to_string(i);
    text += "@article{k" + std::string(6 - std::min<std::size_t>(6, n.size()), '0') + n + ", title={Title " + n +
            "}, author={Doe, Jane}, year={2020}, journal={J}}\n";
  }
  return text;
}

void BM_BibliographyStore(benchmark::State& state) {
  const std::string text = big_bibliography();
  std::size_t most = 0;
  for (auto _ : state) {
    const std::size_t before = live.load();
    peak = before;
    BibStore store;
    store.add_records(text);
    std::size_t fields = 0;
    for (std::size_t i = 0; i < store.size(); ++i)
      if (auto at = store.find(store.key(i), BibStore::Pick::First)) fields += store.entry(*at).fields.size();
    benchmark::DoNotOptimize(fields);
    most = std::max(most, peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
  state.counters["peak_MB"] = double(most) / double(1 << 20);
  state.counters["peak_per_input_byte"] = double(most) / double(text.size());
}
BENCHMARK(BM_BibliographyStore)->Unit(benchmark::kMillisecond);

}  // namespace
