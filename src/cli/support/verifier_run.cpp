/*
 * Formats the result of a verifier run for the terminal and stores the run in the workspace graph.
 * The report helpers build strings and leave printing to their caller, while the save hands back
 * its error as text, which the warning helper can print.
 */
#include "cli/support/verifier_run.hpp"

#include "base/text.hpp"
#include "cli/support/terminal_style.hpp"
#include "core/edge.hpp"
#include "core/node.hpp"
#include "core/schema.hpp"
#include "hypergraph-core/registry.hpp"
#include "hypergraph-core/store.hpp"
#include "paths/workspace.hpp"

#include <fmt/core.h>

#include <cstdio>

namespace tamrow::cli::support {

using verifier::VerificationStatus;

std::string verification_label(VerificationStatus status, bool styled) {
  const char* label = status == VerificationStatus::Verified   ? "VERIFIED"
                      : status == VerificationStatus::Failed   ? "FAILED"
                      : status == VerificationStatus::NotFound ? "NOT_FOUND"
                                                               : "TOOLCHAIN_ERROR";
  // The final branch covers both NOT_FOUND and TOOLCHAIN_ERROR.
  const Paint colour = status == VerificationStatus::Verified ? Paint::Green
                       : status == VerificationStatus::Failed ? Paint::Red
                                                              : Paint::Yellow;
  // The nesting puts ESC[1m ahead of the colour code, so both hold until the first reset; the
  // second reset changes nothing.
  return paint(paint(label, colour, styled), Paint::Bold, styled);
}

void append_block(std::string& out, std::string_view title, std::string_view body, std::size_t max_lines) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty() || max_lines == 0) return;
  out += fmt::format("  --- {} ---\n", title);
  std::string_view rest = trimmed;
  for (std::size_t n = 0; n < max_lines; ++n) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos and substr takes all that is left. With max_lines 2, the body
    // "a\nb\nc" yields a and b, with no mark for the cut.
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

tamrow::Status save_attested_run(paths::Workspace& ws, const std::vector<core::CoreNode>& nodes,
                                 const core::CoreEdge& edge) {
  hypergraph::SchemaRegistry registry(true);
  const core::WorkspaceGraph graph{*ws.store, registry};
  for (const auto& node : nodes) {
    // An early return leaves the nodes inserted so far in place; nothing here undoes them.
    if (auto ok = core::insert_core_node(graph, node); !ok) return fail(ok.error().text());
  }
  if (auto ok = core::record_attestation_edges(graph, edge); !ok) return fail(ok.error().text());
  return {};
}

void warn_attestation_not_saved(std::string_view why) {
  std::fputs(fmt::format("  warning: failed to persist attestation: {}\n", why).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace tamrow::cli::support
