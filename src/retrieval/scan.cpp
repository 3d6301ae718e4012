#include "retrieval/scan.hpp"

namespace tamrow::retrieval::tvim {

// Two separate passes over the same bytes let the compiler recognise each as
// a 16-bit multiply-add reduction (pmaddwd); written as one combined sum it
// falls back to slower widening multiplies. The AVX2 clone is chosen at run
// time where the processor has it; the default clone still vectorises with
// SSE2.
__attribute__((target_clones("avx2", "default")))
void dot_codes(const std::uint8_t* __restrict codes, std::size_t count, std::size_t half,
               const std::int16_t* __restrict lo, const std::int16_t* __restrict hi,
               std::int32_t* __restrict out) {
  for (std::size_t v = 0; v < count; ++v) {
    const std::uint8_t* c = codes + v * half;
    std::int32_t acc = 0;
    for (std::size_t j = 0; j < half; ++j) {
      const std::int16_t low = static_cast<std::int16_t>(c[j] & 15);
      acc += lo[j] * low;
    }
    for (std::size_t j = 0; j < half; ++j) {
      const std::int16_t high = static_cast<std::int16_t>(c[j] >> 4);
      acc += hi[j] * high;
    }
    out[v] = acc;
  }
}

}  // namespace tamrow::retrieval::tvim
