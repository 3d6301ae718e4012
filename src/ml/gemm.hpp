#pragma once
// The dense products of the encoder: y = x · wᵀ with w the [out × in] weight
// matrix of a checkpoint, repacked once at load into column panels laid out
// for the processor's vector kernel, so a product reads its weights in the
// order it uses them and never repacks them.
//
// The kernel is chosen once per process from what the processor supports
// (AVX-512, AVX2 with FMA, or plain code); a product runs on the calling
// thread only. Rows are taken in blocks, and a caller may run its own step
// over each block of finished rows while they are still in cache (bias and
// GELU, or the residual sum and layer norm), instead of another pass over
// the whole output.

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tamrow::ml {

enum class GemmKernel {
  Portable,  // plain loops, any x86-64 processor
  Avx2,      // AVX2 with FMA
  Avx512,    // AVX-512F
};

// The fastest kernel this processor runs.
GemmKernel best_gemm_kernel();
// Whether this processor runs `kernel`.
bool gemm_kernel_supported(GemmKernel kernel);
std::string_view gemm_kernel_name(GemmKernel kernel);

class PackedWeights {
 public:
  PackedWeights() = default;
  // w holds `out` rows of `in` values (w.size() == out * in); a kernel the
  // processor does not run falls back to the best one it does.
  static PackedWeights pack(std::span<const float> w, std::size_t out, std::size_t in,
                            GemmKernel kernel = best_gemm_kernel());

  std::size_t out() const { return out_; }
  std::size_t in() const { return in_; }
  GemmKernel kernel() const { return kernel_; }
  bool empty() const { return out_ == 0 || in_ == 0; }

 private:
  friend void matmul(const float*, std::size_t, std::size_t, const PackedWeights&, const float*, float*,
                     std::size_t, const std::function<void(std::size_t, std::size_t)>*);
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t out_ = 0, in_ = 0, panel_ = 0;
  GemmKernel kernel_ = GemmKernel::Portable;
};

// y[r][j] = Σ_k x[r][k] · w[j][k] (+ bias[j] when bias is not null) for the
// `rows` rows of x (`ldx` values apart, w.in() used) into y (`ldy` values
// apart, w.out() written). When `done` is given it is called as
// done(first, last) for consecutive blocks of finished rows covering
// [0, rows), each as soon as its rows are final; it may run products of its
// own. x and y must not overlap.
void matmul(const float* x, std::size_t rows, std::size_t ldx, const PackedWeights& w, const float* bias, float* y,
            std::size_t ldy, const std::function<void(std::size_t, std::size_t)>* done = nullptr);

}  // namespace tamrow::ml
