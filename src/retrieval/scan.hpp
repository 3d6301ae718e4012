#pragma once
// The inner loop of the dense search: integer dot products of one quantised
// query against many 4-bit codes. Kept in its own translation unit so that
// it can be built with the optimisation level that lets the compiler
// vectorise it, without raising it for everything else.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tamrow::retrieval::tvim {

// The integer value of each of the 16 codes a coordinate can hold.
using LevelTable = std::array<std::int8_t, 16>;

// For each of the `count` codes of `half` bytes at `codes` (byte j holds
// coordinate j in its low nibble and coordinate j + half in its high
// nibble), out[v] = sum_j lo[j] * levels[low(j)] + hi[j] * levels[high(j)].
// The caller keeps the sums inside 32 bits by bounding the query's integer
// magnitude. Uses the processor's 256-bit integer instructions where it has
// them; the answer is the same either way (integer sums are exact).
void dot_codes(const std::uint8_t* codes, std::size_t count, std::size_t half, const std::int16_t* lo,
               const std::int16_t* hi, const LevelTable& levels, std::int32_t* out);

// The same sums without the wide instructions, one coordinate at a time.
void dot_codes_portable(const std::uint8_t* codes, std::size_t count, std::size_t half, const std::int16_t* lo,
                        const std::int16_t* hi, const LevelTable& levels, std::int32_t* out);

}  // namespace tamrow::retrieval::tvim
