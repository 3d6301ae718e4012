// Hand-waving inside proofs, and \proofsketch without a \sketchpermitted.
#include "style-checks/checks/checks.hpp"
#include "style-checks/checks/common.hpp"

#include "base/text.hpp"

#include <array>
#include <fmt/format.h>

namespace tamrow::style {
namespace {

constexpr std::string_view kName = "proof_sketches";

constexpr std::array<std::string_view, 8> kHandWavePhrases = {
    "we sketch the proof",
    "we sketch a proof",
    "details omitted",
    "the calculation is straightforward",
    "the calculation is routine",
    "left to the reader",
    "easy to see",
    "obvious"};

class ProofSketches final : public detail::TexFileCheck {
 public:
  std::string_view name() const override { return kName; }

 protected:
  void scan(const Path& /*file*/, const Lines& lines, FindingSink& out) const override {
    bool in_proof = false;
    bool permitted = false;
    std::uint32_t proof_line = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto line = lines[i];
      if (is_comment_line(line)) continue;
      if (contains(line, "\\begin{proof}")) {
        in_proof = true;
        proof_line = line_number(i);
        permitted = false;
      }
      if (contains(line, "\\sketchpermitted")) permitted = true;
      if (in_proof && !contains(line, "\\end{proof}")) {
        if (permitted) continue;
        auto lower = text::to_lower(line);
        for (auto phrase : kHandWavePhrases) {
          if (!contains(lower, phrase)) continue;
          out.add(line_number(i),
              fmt::format("hand-wave phrase '{}' inside proof starting at line {}; use full "
                          "rigorous proof or \\sketchpermitted{{<reason>}}",
                          phrase, proof_line));
        }
        continue;
      }
      if (contains(line, "\\proofsketch") && !permitted)
        out.add(line_number(i), "\\proofsketch without preceding \\sketchpermitted{<reason>}");
      in_proof = false;
    }
  }
};

}  // namespace

StyleCheckPtr make_proof_sketches() { return std::make_shared<ProofSketches>(); }

}  // namespace tamrow::style
