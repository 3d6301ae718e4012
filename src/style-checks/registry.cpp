#include "style-checks/registry.hpp"

#include "style-checks/checks/checks.hpp"

namespace tamrow::style {

std::vector<StyleCheckPtr> all_style_checks() {
  // The order is part of the command's output: findings are reported check
  // by check in this order.
  return {
      make_em_dashes(),
      make_overfull(kOverfullThresholdPoints),
      make_uv_only(),
      make_citation_completeness(),
      make_proof_sketches(),
      make_numverify(),
      make_figure_handdrawn(),
      make_matplotlib_style(),
      make_novel_reaffirm(kNovelMaxAgeSeconds),
      make_orphan_claim(),
      make_citation_before_period(),
      make_orphan_paragraph(),
      make_q_tensor_typesetting(),
      make_honest_forbidden(),
      make_concrete_forbidden(),
      make_quote_style(),
      make_rhetorical_inversion(),
      make_proof_steps(),
      make_rigour_banned(),
  };
}

std::vector<std::string> style_check_names() {
  std::vector<std::string> out;
  for (const auto& c : all_style_checks()) out.emplace_back(c->name());
  return out;
}

}  // namespace tamrow::style
