#pragma once
// Constructors of the nineteen style rules. The registry puts them in their
// fixed order; tests build single rules directly.

#include "style-checks/style_check.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace tamrow::style {

// Seconds since 1970 from the wall clock; injectable so that age rules can
// be tested without waiting or touching the real clock.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

StyleCheckPtr make_rigour_banned();
StyleCheckPtr make_proof_steps();
StyleCheckPtr make_rhetorical_inversion();
StyleCheckPtr make_quote_style();
StyleCheckPtr make_concrete_forbidden();
StyleCheckPtr make_honest_forbidden();
StyleCheckPtr make_q_tensor_typesetting();
StyleCheckPtr make_orphan_paragraph();
StyleCheckPtr make_citation_before_period();
StyleCheckPtr make_orphan_claim();
StyleCheckPtr make_novel_reaffirm(std::uint64_t max_age_seconds,
                                  UnixClock clock = system_unix_seconds);
StyleCheckPtr make_figure_handdrawn();
StyleCheckPtr make_numverify();
StyleCheckPtr make_proof_sketches();
StyleCheckPtr make_matplotlib_style();
StyleCheckPtr make_citation_completeness();
StyleCheckPtr make_uv_only();
StyleCheckPtr make_overfull(float threshold_points);
StyleCheckPtr make_em_dashes();

}  // namespace tamrow::style
