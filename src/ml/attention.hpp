#pragma once
// Attention of one head within one short sequence on AVX-512, every score,
// probability and context value of a block of queries held in registers:
// for sequences of up to 64 tokens and heads of 16, 32, 48 or 64 values,
// which is what sentence encoders see. Longer sequences and other head
// sizes take the encoder's portable loop.

#include <cstddef>

namespace tamrow::ml {

// Whether attend_short runs on this processor for n tokens and heads of d
// values.
bool attend_short_fits(std::size_t n, std::size_t d);

// softmax(scale · q kᵀ) v for `queries` queries (rows ldq values apart)
// against n keys and values (rows ldkv apart), d values a head; the context
// of query i goes to ctx + i * ldc. Only where attend_short_fits(n, d).
void attend_short(const float* q, std::size_t queries, std::size_t ldq, const float* k, const float* v,
                  std::size_t ldkv, std::size_t n, std::size_t d, float scale, float* ctx, std::size_t ldc);

}  // namespace tamrow::ml
