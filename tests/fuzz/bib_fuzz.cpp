// The BibTeX reader over any bytes: it never fails, and what it says about
// the text holds (every record read whole is among all records, field names
// are lower case, errors and warnings point at a line of the text), and
// `@string` macros never make more of it than their bounds allow: no value
// past its bound, and no more text in all values than the file's own and
// its expansion budget. The bounds are small ones, so that the inputs that
// reach them (a chain of macros doubling each other) run as fast as others;
// and the reading costs no more time and heap than a small multiple of the
// input (fuzz_budget.hpp).

#include "fuzz_budget.hpp"
#include "fuzz_check.hpp"
#include "latex-bridge/bib_parser.hpp"

#include <algorithm>
#include <cctype>

using namespace tamrow::latex_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_text(data, size);
  const fuzz_budget::Budget budget(size);
  const BibLimits limits{4096, 65536};
  const BibFile file = parse_bib_file(text, limits);
  const auto all = parse_bib_entries(text, limits);
  FUZZ_CHECK(all.size() >= file.entries.size());
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  for (const auto& e : file.errors) FUZZ_CHECK(e.line >= 1 && e.line <= lines);
  for (const auto& w : file.warnings) FUZZ_CHECK(w.line >= 1 && w.line <= lines);
  for (const auto& e : file.entries)
    for (const auto& [name, value] : e.fields)
      FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c) != 0; }));
  std::size_t total = 0;
  for (const auto& e : all)
    for (const auto& [name, value] : e.fields) {
      FUZZ_CHECK(value.size() <= limits.value_bytes);
      total += value.size();
    }
  FUZZ_CHECK(total <= text.size() + *limits.expansion_bytes);
  budget.check();
  return 0;
}
