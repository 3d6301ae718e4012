/*
 * Turns evidence specifiers into JSON objects and verification results into diagnostics. Parsing
 * chooses the form by its prefix, and the PDF form goes on to parse_pdf, which stores its vertical
 * positions as whole thousandths. The two diagnostic functions are separate from the parser: each
 * sets a source, a severity and a numeric code, and builds the message. No state is kept between
 * calls.
 */
#include "cli/support/evidence.hpp"

#include "base/json_value.hpp"
#include "cli/errors/codes.hpp"
#include "cli/support/number_text.hpp"

#include <cmath>
#include <limits>

namespace tamrow::cli::support {

namespace {

// substr shortens the range when s is shorter than the prefix, so "pdf" tested against "pdf:" is
// simply false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

using errors::ErrorCode;
constexpr auto kE3001 = static_cast<std::uint32_t>(ErrorCode::E3001);
constexpr auto kE3002 = static_cast<std::uint32_t>(ErrorCode::E3002);
constexpr auto kE3010 = static_cast<std::uint32_t>(ErrorCode::E3010);
constexpr auto kE5001 = static_cast<std::uint32_t>(ErrorCode::E5001);
constexpr auto kE7002 = static_cast<std::uint32_t>(ErrorCode::E7002);
constexpr auto kE7003 = static_cast<std::uint32_t>(ErrorCode::E7003);

// For "pdf:a.pdf:3:0.25:0.5" rest is "a.pdf:3:0.25:0.5", which gives path "a.pdf", page 3,
// y0_milli 250 and y1_milli 500. The path ends at the first colon, so it cannot contain one.
Res<nlohmann::json> parse_pdf(std::string_view specifier, std::string_view rest) {
  // path:page:y0:y1; the last piece keeps any further colons.
  std::string_view pieces[4];
  for (int i = 0; i < 3; ++i) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return failf("expected pdf:<path>:<page>:<y0>:<y1>, got: {}", specifier);
    pieces[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  pieces[3] = rest;
  // The limit passed here is what makes the later cast to 32 bits lossless.
  auto page = parse_unsigned_decimal(pieces[1], std::numeric_limits<std::uint32_t>::max());
  if (!page) return fail(page.error());
  auto y0 = parse_float_text(pieces[2]);
  if (!y0) return fail(y0.error());
  auto y1 = parse_float_text(pieces[3]);
  if (!y1) return fail(y1.error());
  // A copy, because backslashes are rewritten: "figs\a.pdf" and "figs/a.pdf" give the same stored
  // path.
  std::string path(pieces[0]);
  for (auto& c : path)
    if (c == '\\') c = '/';
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = "pdf_span";
  out["page"] = static_cast<std::uint32_t>(*page);
  out["path"] = path;
  out["y0_milli"] = to_milli(*y0);
  out["y1_milli"] = to_milli(*y1);
  return out;
}

}  // namespace

// Rounds to thousandths, so 0.0625 becomes 62.5 and then 63, and -0.0625 becomes -63. NaN gives 0.
std::int32_t to_milli(double v) {
  if (std::isnan(v)) return 0;
  const double scaled = std::round(v * 1000.0);  // halves away from zero
  // Both limits are tested before the cast, since converting a double outside the integer's range
  // is undefined. An input of 3000000 scales to 3000000000 and is held at 2147483647; infinities
  // end at the limits too.
  if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

// The numbers given to substr are the prefix lengths, such as 8 for "node_id:". The node_id and
// code forms accept an empty remainder, while the lean form refuses empty parts.
Res<nlohmann::json> parse_evidence_specifier(std::string_view s) {
  nlohmann::json out = nlohmann::json::object();
  if (starts_with(s, "node_id:")) {
    out["id"] = std::string(s.substr(8));
    out["kind"] = "node_id";
    return out;
  }
  if (starts_with(s, "code:")) {
    out["canonical_path"] = std::string(s.substr(5));
    out["kind"] = "code_path";
    return out;
  }
  if (starts_with(s, "pdf:")) return parse_pdf(s, s.substr(4));
  if (starts_with(s, "lean:")) {
    const auto rest = s.substr(5);
    // Splits at the first colon, so "lean:core:A.b" gives project "core" and declaration "A.b",
    // and further colons stay in the declaration.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return failf("expected lean:<project_key>:<decl_path>, got: {}", s);
    const auto project = rest.substr(0, colon);
    const auto decl = rest.substr(colon + 1);
    if (project.empty() || decl.empty())
      return failf("lean evidence requires non-empty project_key and decl_path: {}", s);
    out["decl_path"] = std::string(decl);
    out["kind"] = "lean_decl";
    out["project_key"] = std::string(project);
    return out;
  }
  return failf("unrecognised evidence form: {}", s);
}

output::Diagnostic format_evidence_failure(std::string_view claim_id, const EvidenceFailure& failure) {
  output::Diagnostic d;
  d.source = "claim-verify";
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, EvidenceDrifted>) {
          d.code = kE3002;
          d.severity = output::DiagnosticSeverity::Warning;
          d.message = fmt::format("claim `{}` evidence target {} drifted: {}", claim_id, f.target, f.detail);
        } else if constexpr (std::is_same_v<F, EvidenceNodeNotFound>) {
          d.code = kE3001;
          d.severity = output::DiagnosticSeverity::Error;
          d.message = fmt::format("claim `{}` evidence target node not found: {}", claim_id, f.node);
        } else if constexpr (std::is_same_v<F, EvidenceSorry>) {
          d.code = kE7002;
          d.severity = output::DiagnosticSeverity::Warning;
          d.message = fmt::format("claim `{}` evidence cites Lean decl `{}` carrying `sorry`", claim_id, f.declaration);
        } else {
          // Takes every alternative not named above, so a new one must have target and detail or
          // get its own branch.
          d.code = kE7003;
          d.severity = output::DiagnosticSeverity::Error;
          d.message =
              fmt::format("claim `{}` evidence target {} could not be verified: {}", claim_id, f.target, f.detail);
        }
      },
      failure);
  return d;
}

// Findings of severity "information" yield nothing, but a severity string not listed here is still
// reported, at the Information level.
std::optional<output::Diagnostic> cite_verify_diagnostic(const VerifyFinding& f) {
  if (f.severity == "information") return std::nullopt;
  output::Diagnostic d;
  d.source = "cite-verify";
  if (f.severity == "error")
    d.severity = output::DiagnosticSeverity::Error;
  else if (f.severity == "warning")
    d.severity = output::DiagnosticSeverity::Warning;
  else if (f.severity == "hint")
    d.severity = output::DiagnosticSeverity::Hint;
  else
    d.severity = output::DiagnosticSeverity::Information;
  // The code depends on the kind alone, not on the severity. A finding with kind "drift", severity
  // "error", key "k1" and detail "title changed" becomes an Error with E3002 and the message "k1:
  // title changed". Kinds not listed get E7002.
  if (f.kind == "drift" || f.kind == "arxiv_version_withdrawn" || f.kind == "arxiv_version_superseded")
    d.code = kE3002;
  else if (f.kind == "source_retracted")
    d.code = kE3010;
  else if (f.kind == "unreachable")
    d.code = kE5001;
  else if (f.kind == "retraction_unknown" || f.kind == "arxiv_version_unknown")
    d.code = kE7003;
  else
    d.code = kE7002;
  // A finding about the run (entries not checked) belongs to no one entry.
  d.message = f.key.empty() ? f.detail : fmt::format("{}: {}", f.key, f.detail);
  return d;
}

}  // namespace tamrow::cli::support
