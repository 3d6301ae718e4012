#pragma once
// Count coherence: sentences that announce a number of things and then
// list a different number ("three factors: cost and speed"). A writer
// check on the raw text; it never fails on what it finds.

#include "base/files.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::extract {

struct CountMismatch {
  std::uint32_t stated = 0;
  std::uint32_t listed = 0;
  std::string cardinal_text;  // "3", "Three"
  std::string snippet;        // from the number to the end of the list
  friend bool operator==(const CountMismatch&, const CountMismatch&) = default;
};

// The items of one list region: separated by ",", ", and", ", or", " and "
// and " & "; parts without a letter or digit do not count.
std::uint32_t count_list_items(std::string_view region);

std::vector<CountMismatch> find_count_mismatches(std::string_view text);

// `extract coherence`: reads FILE ("reading {}" over the system error).
Res<std::vector<CountMismatch>> run_coherence(const fs::Path& file);

}  // namespace tamrow::extract
