/*
 * Scores one integer query against a run of packed 4-bit codes by turning each nibble into its
 * signed level and summing the products in 32 bits. dot_codes picks the path per call: the AVX2
 * kernel where the processor has it, otherwise the plain loop. Both add the same integers, so they
 * agree exactly as long as the caller keeps the sums within 32 bits. No state is shared beyond the
 * cached processor check.
 */
#include "retrieval/scan.hpp"

#include <immintrin.h>

namespace tamrow::retrieval::tvim {

namespace {

// 32 bytes of codes at a time: the nibbles become table indices, one byte
// shuffle per half turns them into signed 8-bit levels, which are widened to
// 16 bits and multiplied into 32-bit sums against the query (pmaddwd).
__attribute__((target("avx2")))
void dot_codes_avx2(const std::uint8_t* __restrict codes, std::size_t count, std::size_t half,
                    const std::int16_t* __restrict lo, const std::int16_t* __restrict hi, const LevelTable& levels,
                    std::int32_t* __restrict out) {
  // The byte shuffle looks up only within its own 128-bit half, so both halves need a copy of the
  // 16 levels.
  const __m256i table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(levels.data())));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const std::size_t body = half - half % 32;
  for (std::size_t v = 0; v < count; ++v) {
    const std::uint8_t* c = codes + v * half;
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t j = 0; j < body; j += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j));
      const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(bytes, nibble));
      // There is no shift of single bytes, so 16-bit lanes are shifted and the mask then clears
      // the bits that came from the neighbouring byte.
      const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      const __m256i low0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(low));
      const __m256i low1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(low, 1));
      const __m256i high0 = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(high));
      const __m256i high1 = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(high, 1));
      const auto* ql = reinterpret_cast<const __m256i*>(lo + j);
      const auto* qh = reinterpret_cast<const __m256i*>(hi + j);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(low0, _mm256_loadu_si256(ql)));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(low1, _mm256_loadu_si256(ql + 1)));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(high0, _mm256_loadu_si256(qh)));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(high1, _mm256_loadu_si256(qh + 1)));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    // Folds the four remaining lanes to two and then to one.
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    std::int32_t total = _mm_cvtsi128_si32(sum);
    // Up to 31 bytes are left after the 32-byte steps. With half = 48, body is 32 and this loop
    // takes the last 16.
    for (std::size_t j = body; j < half; ++j) total += lo[j] * levels[c[j] & 15] + hi[j] * levels[c[j] >> 4];
    out[v] = total;
  }
}

bool has_avx2() {
  // Asked once and kept, since the answer cannot change while the process runs.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void dot_codes_portable(const std::uint8_t* codes, std::size_t count, std::size_t half, const std::int16_t* lo,
                        const std::int16_t* hi, const LevelTable& levels, std::int32_t* out) {
  for (std::size_t v = 0; v < count; ++v) {
    const std::uint8_t* c = codes + v * half;
    std::int32_t acc = 0;
    for (std::size_t j = 0; j < half; ++j) acc += lo[j] * levels[c[j] & 15] + hi[j] * levels[c[j] >> 4];
    out[v] = acc;
  }
}

void dot_codes(const std::uint8_t* codes, std::size_t count, std::size_t half, const std::int16_t* lo,
               const std::int16_t* hi, const LevelTable& levels, std::int32_t* out) {
  if (has_avx2()) {
    dot_codes_avx2(codes, count, half, lo, hi, levels, out);
  } else {
    dot_codes_portable(codes, count, half, lo, hi, levels, out);
  }
}

}  // namespace tamrow::retrieval::tvim
