// Explicit step labels ("Step 1:", "\textbf{Step (ii).") inside proofs.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "proof_steps";

class ProofSteps final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    static const regex::Regex kStepLabel = compile_fixed(
        "(?:\\\\(?:emph|textbf|textit|underline)\\{)?Step\\s+(?:\\(?[0-9IVXivxa-zA-Z]+\\)?)"
        "\\s*[:.]");
    BlockSkipper verbatim({kBeginVerbatim}, {kEndVerbatim});
    bool in_proof = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (verbatim.skip(line) || is_comment_line(line)) continue;
      const bool begins = contains(line, "\\begin{proof}");
      const bool ends = contains(line, "\\end{proof}");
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
      if (!examine) continue;
      if (auto m = first_match(kStepLabel, line))
        out.add(line_number(i),
            fmt::format("explicit step label '{}' inside proof; rewrite as continuous prose or "
                        "extract as a named lemma above the theorem",
                        m->str()));
    }
  }
};

}  // namespace

StyleCheckPtr make_proof_steps() { return std::make_shared<ProofSteps>(); }

}  // namespace tamrow::style
