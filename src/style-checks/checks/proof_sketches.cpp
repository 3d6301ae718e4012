// Hand-waving inside proofs, and \proofsketch without a \sketchpermitted.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <array>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kProofSketchesName = "proof_sketches";

constexpr std::array<std::string_view, 8> kHandWavePhrases = {
    "we sketch the proof",
    "we sketch a proof",
    "details omitted",
    "the calculation is straightforward",
    "the calculation is routine",
    "left to the reader",
    "easy to see",
    "obvious"};

// What the scan carries from line to line: the proof open, where it began,
// and whether a sketch is permitted.
struct ProofState {
  bool in_proof = false;
  bool permitted = false;
  std::uint32_t proof_line = 0;
};

class ProofSketches final : public detail::StreamedTexCheck<ProofState> {
 public:
  std::string_view name() const override { return kProofSketchesName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table, std::size_t first,
            ProofState& state, FindingSink& out) const override {
    constexpr std::uint8_t kBegins = 1, kEnds = 2, kPermits = 4, kSketch = 8;
    auto& marks = detail::line_marks(lines.size());
    table.mark_environment("proof", kBegins, kEnds, marks);
    table.mark("\\sketchpermitted", false, kPermits, marks);
    table.mark("\\proofsketch", false, kSketch, marks);
    auto& [in_proof, permitted, proof_line] = state;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint8_t m = marks[i];
      // An unmarked line outside a proof changes nothing.
      if (m == 0 && !in_proof) continue;
      if (table.has(i, LineTable::kComment)) continue;
      if ((m & kBegins) != 0) {
        in_proof = true;
        proof_line = line_number(first + i);
        permitted = false;
      }
      if ((m & kPermits) != 0) permitted = true;
      if (in_proof && (m & kEnds) == 0) {
        if (permitted) continue;
        // A plain ASCII line in lower case is the table's; any other is
        // lowered with the full Unicode rules.
        std::string lowered_here;
        std::string_view lower = table.lowered(i);
        if (table.has(i, LineTable::kNonAscii)) lower = lowered_here = text::to_lower(lines[i]);
        for (auto phrase : kHandWavePhrases) {
          if (!contains(lower, phrase)) continue;
          detail::add_formatted(out, line_number(first + i), StyleSeverity::Error,
              "hand-wave phrase '{}' inside proof starting at line {}; use full "
              "rigorous proof or \\sketchpermitted{{<reason>}}",
              phrase, proof_line);
        }
        continue;
      }
      if ((m & kSketch) != 0 && !permitted)
        out.add(line_number(first + i), "\\proofsketch without preceding \\sketchpermitted{<reason>}");
      in_proof = false;
    }
  }
};

}  // namespace

StyleCheckPtr make_proof_sketches() { return std::make_shared<ProofSketches>(); }

}  // namespace tamrow::style
