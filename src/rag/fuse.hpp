#pragma once
// Reciprocal rank fusion of two rankings of unit ids.

#include <cstdint>
#include <optional>
#include <vector>

namespace tamrow::rag {

// Only ranks count: the entry at 0-based position i of a list adds
// 1/(61 + i) to its id, so the first place is worth 1/61.
inline constexpr double kRrfConstant = 60.0;

// Every id of either list once, by fused score descending; equal scores by
// id ascending (as unsigned numbers), so the order never depends on how the
// scores were collected. An id repeated within a list gains from each place.
// With `weights`, each place of `first` counts weights->first times and
// each place of `second` weights->second times (weighted reciprocal rank).
struct FuseWeights {
  double first = 1.0;
  double second = 1.0;
};
std::vector<std::uint64_t> rrf_fuse(const std::vector<std::uint64_t>& first,
                                    const std::vector<std::uint64_t>& second,
                                    std::optional<FuseWeights> weights = std::nullopt);

}  // namespace tamrow::rag
