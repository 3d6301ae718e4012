// Explicit step labels ("Step 1:", "\textbf{Step (ii).") inside proofs.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kProofStepsName = "proof_steps";

// Whether a proof is open, carried from piece to piece.
struct InProof {
  bool open = false;
};

class ProofSteps final : public detail::StreamedTexCheck<InProof> {
 public:
  std::string_view name() const override { return kProofStepsName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, const LineTable& table, std::size_t first, InProof& state,
            FindingSink& out) const override {
    static const regex::Regex kStepLabel = compile_fixed(
        "(?:\\\\(?:emph|textbf|textit|underline)\\{)?Step\\s+(?:\\(?[0-9IVXivxa-zA-Z]+\\)?)"
        "\\s*[:.]");
    // Only the lines that begin or end a proof move the state, and only a
    // line that says "Step" can hold a label.
    constexpr std::uint8_t kBegins = 1, kEnds = 2, kStep = 4;
    auto& marks = detail::line_marks(lines.size());
    table.mark_environment("proof", kBegins, kEnds, marks);
    table.mark("Step", false, kStep, marks);
    bool& in_proof = state.open;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint8_t m = marks[i];
      // A line that neither begins nor ends a proof leaves the state as it
      // is, and matters only inside a proof when it says "Step".
      if ((m & (kBegins | kEnds)) == 0 && (!in_proof || (m & kStep) == 0)) continue;
      if (!table.plain(i)) continue;
      const bool begins = (m & kBegins) != 0;
      const bool ends = (m & kEnds) != 0;
      bool examine = false;
      if (begins && ends) {
        in_proof = false;
      } else if (begins) {
        examine = true;
        in_proof = true;
      } else if (in_proof && !ends) {
        examine = true;
      } else {
        in_proof = false;
      }
      if (!examine || (m & kStep) == 0) continue;
      if (auto label = first_match(kStepLabel, lines[i]))
        detail::add_formatted(out, line_number(first + i), StyleSeverity::Error,
            "explicit step label '{}' inside proof; rewrite as continuous prose or "
            "extract as a named lemma above the theorem",
            label->str());
    }
  }
};

}  // namespace

StyleCheckPtr make_proof_steps() { return std::make_shared<ProofSteps>(); }

}  // namespace tamrow::style
