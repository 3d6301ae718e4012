/*
 * Computes the coverage report for the current directory and prints it as a JSON envelope or as
 * text for a person. The json_record functions pair the JSON field names with the members of the
 * report and of its two kinds of list entry. render_coverage only builds a string from a finished
 * report, so it needs neither the workspace nor a terminal; run_coverage gathers the report,
 * chooses the form and writes it.
 */
#include "cli/commands/coverage.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "output/context.hpp"
#include "output/envelope.hpp"
#include "cli/support/terminal_style.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tamrow::project {

// The record is a function-local static: it is built on the first call, once even with several
// threads, and the returned reference stays good for later calls.
const json::Record<UncoveredClaim>& json_record(json::Tag<UncoveredClaim>) {
  static const auto r = json::Record<UncoveredClaim>("UncoveredClaim")
                            .field("claim_id", &UncoveredClaim::claim_id)
                            .field("prose", &UncoveredClaim::prose);
  return r;
}
const json::Record<FrontierTheorem>& json_record(json::Tag<FrontierTheorem>) {
  static const auto r = json::Record<FrontierTheorem>("FrontierTheorem")
                            .field("id", &FrontierTheorem::id)
                            .field("status", &FrontierTheorem::status);
  return r;
}
const json::Record<CoverageReport>& json_record(json::Tag<CoverageReport>) {
  using R = CoverageReport;
  // The field strings are separate from the member names, so renaming a member leaves the name
  // given here as it was.
  static const auto r = json::Record<R>("CoverageReport")
                            .field("workspace_name", &R::workspace_name)
                            .field("covered", &R::covered)
                            .field("total", &R::total)
                            .field("percentage", &R::percentage)
                            .field("citations", &R::citations)
                            .field("theorems", &R::theorems)
                            .field("numerical_scripts", &R::numerical_scripts)
                            .field("uncovered", &R::uncovered)
                            .field("theorems_proven", &R::theorems_proven)
                            .field("theorems_total", &R::theorems_total)
                            .field("unproven_frontier", &R::unproven_frontier);
  return r;
}

}  // namespace tamrow::project

namespace tamrow::cli::commands {

namespace {

using support::Paint;
using support::paint;

// The limit counts bytes, not characters. Prose of 80 bytes passes whole; at 81 it is cut to at
// most 77, and the ellipsis, three bytes in UTF-8, brings it back to 80 at most.
std::string shorten(const std::string& prose) {
  if (prose.size() <= 80) return prose;
  return std::string(text::truncate_bytes(prose, 77)) + "…";
}

}  // namespace

std::string render_coverage(const project::CoverageReport& r, bool styled) {
  // A workspace without claims ends here, so the percentage and the lists below are shown only
  // when there is something to measure.
  if (r.total == 0) return fmt::format("[tamrow] no claims in workspace {}\n", r.workspace_name);
  // The colour follows the exact value, not the rounded one that is printed: 94.96 shows as
  // "95.0%" but is still yellow.
  const Paint pct_paint = r.percentage >= 95 ? Paint::Green : r.percentage >= 80 ? Paint::Yellow : Paint::Red;
  std::string out = fmt::format("[tamrow] coverage: {} / {} claims have provenance ({})\n",
                                paint(std::to_string(r.covered), Paint::Bold, styled),
                                paint(std::to_string(r.total), Paint::Bold, styled),
                                paint(fmt::format("{:.1f}%", r.percentage), pct_paint, styled));
  out += fmt::format("  citations: {} | theorems: {} | numerical scripts: {}\n", r.citations, r.theorems,
                     r.numerical_scripts);
  // Limits both lists below. With 23 entries, 20 are printed and the closing line says "... and 3
  // more".
  constexpr std::size_t kShown = 20;
  // The frontier is nested in this block, so it is shown only when the theorem count is not zero.
  if (r.theorems_total != 0) {
    out += fmt::format("  theorems verified: {} / {}\n", paint(std::to_string(r.theorems_proven), Paint::Bold, styled),
                       paint(std::to_string(r.theorems_total), Paint::Bold, styled));
    if (!r.unproven_frontier.empty()) {
      out += fmt::format("\n{}\n", paint("unproven frontier:", Paint::BoldYellow, styled));
      for (std::size_t i = 0; i < r.unproven_frontier.size() && i < kShown; ++i) {
        out += fmt::format("  - {} : {}\n", paint(r.unproven_frontier[i].id, Paint::Bold, styled),
                           r.unproven_frontier[i].status);
      }
      if (r.unproven_frontier.size() > kShown) out += fmt::format("  ... and {} more\n", r.unproven_frontier.size() - kShown);
    }
  }
  if (!r.uncovered.empty()) {
    out += fmt::format("\n{}\n", paint("uncovered claims:", Paint::BoldRed, styled));
    for (std::size_t i = 0; i < r.uncovered.size() && i < kShown; ++i) {
      out += fmt::format("  - {} : {}\n", paint(r.uncovered[i].claim_id, Paint::Bold, styled),
                         shorten(r.uncovered[i].prose));
    }
    if (r.uncovered.size() > kShown) out += fmt::format("  ... and {} more\n", r.uncovered.size() - kShown);
  }
  return out;
}

errors::CmdStatus run_coverage() {
  std::error_code ec;
  const auto root = std::filesystem::current_path(ec);
  if (ec) return tl::unexpected(errors::CommandError(Error(ec.message(), ec.value())));
  auto report = project::coverage(root, compose::results::lean_policy_from_env());
  if (!report) return tl::unexpected(errors::CommandError(std::move(report.error())));
  if (output::ctx().machine()) {
    // The envelope holds a pointer into `report`, not a copy, so `report` has to outlive the
    // write.
    output::Envelope<project::CoverageReport> env{
        .ok = true, .data = &*report, .meta = output::new_envelope_meta("coverage")};
    auto wrote = output::write_envelope_data(env);
    if (!wrote) return tl::unexpected(errors::CommandError(std::move(wrote.error())));
    return {};
  }
  (void)output::write_stdout_line(render_coverage(*report, support::styling_enabled()));  // best effort
  return {};
}

}  // namespace tamrow::cli::commands
