/*
 * Pins down what all_style_checks() hands out: the exact names in their exact order, and then that
 * the findings each rule returns for one shared source carry that rule's own name.
 */
#include "style-checks/registry.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tamrow::style {
namespace {

TEST(Registry, NineteenChecksInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (const auto& c : all_style_checks()) names.push_back(c->name());
  // Whole vectors are compared, so a rule that is added, dropped, renamed or moved fails here
  // until this list is edited to match.
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "em_dashes", "overfull", "uv_only", "citation_completeness",
                       "proof_sketches", "numverify", "figure_handdrawn", "matplotlib_style",
                       "novel_reaffirm", "orphan_claim", "citation_before_period",
                       "orphan_paragraph", "q_tensor_typesetting", "honest_forbidden",
                       "concrete_forbidden", "quote_style", "rhetorical_inversion", "proof_steps",
                       "rigour_banned"}));
}

TEST(Registry, EveryCheckNamesItsOwnFindings) {
  // One file that trips every line-based rule; each finding must carry the
  // name of the check that produced it.
  testing::Project p;
  p.tex("sec.tex",
        "\\claim{a}{b}{c} honest concrete \"q\" the Q-tensor --- as shown.~\\cite{k}\n\n"
        "\\begin{theorem}\nnice\n\\end{theorem}\n"
        "\\begin{proof}\nStep 1: obvious\n\\end{proof}\n\n"
        "It is not new. It is old.\n");
  for (const auto& check : all_style_checks()) {
    // A rule that finds nothing passes without comparing anything, so the text above has to keep
    // tripping the rules.
    for (const auto& f : check->run(p.root())) EXPECT_EQ(f.check, check->name());
  }
}

}  // namespace
}  // namespace tamrow::style
