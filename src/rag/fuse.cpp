/*
 * Merges two rankings by summing, for each id, a share that shrinks with its place in either list,
 * then sorts by the sums.
 */
#include "rag/fuse.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace tamrow::rag {

std::vector<std::uint64_t> rrf_fuse(const std::vector<std::uint64_t>& first,
                                    const std::vector<std::uint64_t>& second,
                                    std::optional<FuseWeights> weights) {
  const FuseWeights w = weights.value_or(FuseWeights{});
  std::unordered_map<std::uint64_t, double> score;
  score.reserve(first.size() + second.size());
  const std::pair<const std::vector<std::uint64_t>*, double> lists[] = {{&first, w.first}, {&second, w.second}};
  for (const auto& [list, weight] : lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      // A new id starts at zero. With the default weights, {7, 9} and {9} give 9 the sum 1/62 +
      // 1/61 and 7 only 1/61, so 9 leads.
      score[(*list)[i]] += weight / (static_cast<double>(i) + kRrfConstant + 1.0);
    }
  }
  std::vector<std::pair<std::uint64_t, double>> ranked(score.begin(), score.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::uint64_t> out;
  out.reserve(ranked.size());
  for (const auto& [id, s] : ranked) out.push_back(id);
  return out;
}

}  // namespace tamrow::rag
