// bench_ml_gemm: the encoder's dense products (y = x · wᵀ, w [out × in]) on
// one thread at the shapes of a bge-small-sized model: 2,048 rows (a batch of
// 64 sequences of 32 tokens on one thread), 256 rows (its share on eight)
// and 64 rows (the first tokens of the last layer), for the joined query,
// key and value weights (384 → 1152), the attention output (384 → 384) and
// the two feed-forward products (384 → 1536, 1536 → 384). Prints GFLOP/s,
// the median of several timed runs, for each kernel of ours this processor
// runs and for every BLAS found on the system (OpenBLAS with the core type
// of the environment, BLIS, oneDNN), which are opened with dlopen so none is
// needed to build this. Run it with OMP_NUM_THREADS=1 BLIS_NUM_THREADS=1.

#include "ml/gemm.hpp"

#include <dlfcn.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ml = tamrow::ml;

namespace {

struct Shape {
  std::size_t rows, in, out;
  const char* what;
};

// cblas_sgemm's signature, row-major order 101, no-trans 111, trans 112.
using CblasSgemm = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                            int);
using DnnlSgemm = int (*)(char, char, std::int64_t, std::int64_t, std::int64_t, float, const float*, std::int64_t,
                          const float*, std::int64_t, float, float*, std::int64_t);

template <typename F>
F symbol(const char* lib, const char* name) {
  void* h = ::dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  return h == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(h, name));
}

// GFLOP/s of body over the shape: the median of 7 runs of enough repeats to
// last about 50 ms each.
double gflops(const Shape& s, const std::function<void()>& body) {
  body();
  const double flop = 2.0 * static_cast<double>(s.rows * s.in * s.out);
  auto time = [&](int reps) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const double one = std::max(time(1), 1e-6);
  const int reps = std::max(1, static_cast<int>(0.05 / one));
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(flop * reps / time(reps) / 1e9);
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const std::vector<Shape> shapes = {
      {2048, 384, 1152, "qkv"}, {2048, 384, 384, "attn out"}, {2048, 384, 1536, "ffn in"},
      {2048, 1536, 384, "ffn out"}, {256, 384, 1152, "qkv"},  {256, 384, 1536, "ffn in"},
      {256, 1536, 384, "ffn out"}, {64, 384, 1536, "ffn in"},
  };
  const auto openblas = symbol<CblasSgemm>("libopenblas.so.0", "cblas_sgemm");
  const auto blis = symbol<CblasSgemm>("libblis.so.4", "cblas_sgemm");
  const auto dnnl = symbol<DnnlSgemm>("libdnnl.so.2", "dnnl_sgemm");
  if (auto set = symbol<void (*)(int)>("libopenblas.so.0", "openblas_set_num_threads")) set(1);
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");

  // Each side prepares a product of the shape (ours packs the weights once,
  // outside the timing, as the encoder does at load) and returns it.
  using Prepared = std::function<void()>;
  using Side = std::function<Prepared(const Shape&, const float*, const float*, float*)>;
  std::vector<std::pair<std::string, Side>> sides;
  for (ml::GemmKernel k : {ml::GemmKernel::Avx512, ml::GemmKernel::Avx2, ml::GemmKernel::Portable}) {
    if (!ml::gemm_kernel_supported(k)) continue;
    sides.emplace_back(fmt::format("tamrow {}", ml::gemm_kernel_name(k)),
                       [k](const Shape& s, const float* x, const float* w, float* y) -> Prepared {
                         auto packed = std::make_shared<ml::PackedWeights>(
                             ml::PackedWeights::pack({w, s.out * s.in}, s.out, s.in, k));
                         return [=] { ml::matmul(x, s.rows, s.in, *packed, nullptr, y, s.out); };
                       });
  }
  auto cblas_side = [](CblasSgemm f) {
    return [f](const Shape& s, const float* x, const float* w, float* y) -> Prepared {
      return [=] {
        f(101, 111, 112, static_cast<int>(s.rows), static_cast<int>(s.out), static_cast<int>(s.in), 1.0f, x,
          static_cast<int>(s.in), w, static_cast<int>(s.in), 0.0f, y, static_cast<int>(s.out));
      };
    };
  };
  if (openblas) sides.emplace_back(fmt::format("OpenBLAS ({})", coretype ? coretype : "own choice"), cblas_side(openblas));
  if (blis) sides.emplace_back("BLIS", cblas_side(blis));
  if (dnnl)
    sides.emplace_back("oneDNN", [dnnl](const Shape& s, const float* x, const float* w, float* y) -> Prepared {
      return [=] {
        dnnl('N', 'T', static_cast<std::int64_t>(s.rows), static_cast<std::int64_t>(s.out),
             static_cast<std::int64_t>(s.in), 1.0f, x, static_cast<std::int64_t>(s.in), w,
             static_cast<std::int64_t>(s.in), 0.0f, y, static_cast<std::int64_t>(s.out));
      };
    });

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  fmt::print("{:<10} {:>5} {:>5} {:>5}", "product", "rows", "in", "out");
  for (const auto& [name, f] : sides) fmt::print(" {:>18}", name);
  fmt::print("   (GFLOP/s, one thread)\n");
  for (const Shape& s : shapes) {
    std::vector<float> x(s.rows * s.in), w(s.out * s.in), y(s.rows * s.out);
    for (float& v : x) v = u(rng);
    for (float& v : w) v = u(rng);
    fmt::print("{:<10} {:>5} {:>5} {:>5}", s.what, s.rows, s.in, s.out);
    for (const auto& side : sides) {
      const double g = gflops(s, side.second(s, x.data(), w.data(), y.data()));
      fmt::print(" {:>18.1f}", g);
      std::fflush(stdout);
    }
    fmt::print("\n");
  }
  // Packing happens once per model load; its time is what a load adds.
  for (const Shape& s : shapes) {
    if (s.rows != shapes.front().rows) continue;
    std::vector<float> w(s.out * s.in);
    for (float& v : w) v = u(rng);
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto packed = ml::PackedWeights::pack(w, s.out, s.in);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("packing {} weights ({} × {}): {:.2f} ms\n", s.what, s.out, s.in, ms[ms.size() / 2]);
  }
  return 0;
}
