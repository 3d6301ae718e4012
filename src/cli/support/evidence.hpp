#pragma once
// Evidence specifiers of `claim add` ("node_id:…", "code:…",
// "pdf:<path>:<page>:<y0>:<y1>", "lean:<project>:<decl>") and the
// diagnostics that `claim verify` and `cite verify` report for failed checks.

#include "base/result.hpp"
#include "output/envelope.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamrow::cli::support {

// The evidence object the workspace graph stores, members in key order:
// {"id","kind":"node_id"}, {"canonical_path","kind":"code_path"},
// {"kind":"pdf_span","page","path","y0_milli","y1_milli"},
// {"decl_path","kind":"lean_decl","project_key"}.
Res<nlohmann::json> parse_evidence_specifier(std::string_view specifier);

// Coordinates in thousandths: rounded half away from zero, saturated to the
// i32 range, NaN as 0.
std::int32_t to_milli(double v);

// One failed evidence check of a claim.
struct EvidenceDrifted {
  std::string target;
  std::string detail;
};
struct EvidenceNodeNotFound {
  std::string node;
};
struct EvidenceSorry {
  std::string declaration;
};
struct EvidenceUnverifiable {
  std::string target;
  std::string detail;
};
using EvidenceFailure = std::variant<EvidenceDrifted, EvidenceNodeNotFound, EvidenceSorry, EvidenceUnverifiable>;

// The diagnostic of `claim verify` for one failure of claim `claim_id`.
output::Diagnostic format_evidence_failure(std::string_view claim_id, const EvidenceFailure& failure);

// One finding of `cite verify` for one library entry.
struct VerifyFinding {
  std::string key;
  std::string detail;
  std::string kind;      // "drift", "unreachable", ...
  std::string severity;  // "error", "warning", "hint", "information"
};

// The diagnostic of `cite verify` for a finding; none for informational ones.
std::optional<output::Diagnostic> cite_verify_diagnostic(const VerifyFinding& finding);

}  // namespace tamrow::cli::support
