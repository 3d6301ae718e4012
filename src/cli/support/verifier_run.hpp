#pragma once
// What `tamrow verify` and `tamrow numerics` share when they report a
// verifier run: the status word that leads each report line, the indented
// blocks of captured output, and the save of the run in the workspace graph.

#include "base/result.hpp"
#include "verifier-api/verifier.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tamrow::core {
struct CoreNode;
struct CoreEdge;
}  // namespace tamrow::core

namespace tamrow::paths {
struct Workspace;
}  // namespace tamrow::paths

namespace tamrow::cli::support {

// "VERIFIED", "FAILED", "NOT_FOUND" or "TOOLCHAIN_ERROR"; when styled, bold
// and green, red, or yellow for the two that say the tool could not judge.
std::string verification_label(verifier::VerificationStatus status, bool styled);

// Appends "  --- <title> ---" and the body's lines, each indented by two
// blanks and without a carriage return before its line feed. White space at
// both ends of the body is dropped first; a blank body appends nothing.
// Lines past `max_lines` are left out.
void append_block(std::string& out, std::string_view title, std::string_view body,
                  std::size_t max_lines = std::numeric_limits<std::size_t>::max());

// Stores a run in the workspace graph: `nodes` in order, then its runtime
// attestation `edge`; the first failure stops it and is the error.
tamrow::Status save_attested_run(paths::Workspace& ws, const std::vector<core::CoreNode>& nodes,
                                 const core::CoreEdge& edge);

// "  warning: failed to persist attestation: <why>" on standard error: a run
// that was judged but not saved does not fail the command.
void warn_attestation_not_saved(std::string_view why);

}  // namespace tamrow::cli::support
