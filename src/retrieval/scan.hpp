#pragma once
// The inner loop of the dense search: integer dot products of one quantised
// query against many 4-bit codes. Kept in its own translation unit so that
// it can be built with the optimisation level that lets the compiler
// vectorise it, without raising it for everything else.

#include <cstddef>
#include <cstdint>

namespace tamrow::retrieval::tvim {

// For each of the `count` codes of `half` bytes at `codes` (byte j holds
// coordinate j in its low nibble and coordinate j + half in its high
// nibble), out[v] = sum_j lo[j] * low(j) + hi[j] * high(j). The caller keeps
// the sums inside 32 bits by bounding the query's integer magnitude.
void dot_codes(const std::uint8_t* codes, std::size_t count, std::size_t half,
               const std::int16_t* lo, const std::int16_t* hi, std::int32_t* out);

}  // namespace tamrow::retrieval::tvim
