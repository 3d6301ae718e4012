/*
 * Checks how evidence specifiers are parsed and how failed evidence and citation findings become
 * diagnostics. The parser gives either a JSON value, compared in its compact form, or an error,
 * compared by its message. Both diagnostic tests go through describe, which flattens severity,
 * code, source and message into one string, so a single literal covers all four.
 */
#include "cli/support/evidence.hpp"

#include "base/json_value.hpp"

#include <gtest/gtest.h>

namespace tamrow::cli::support {
namespace {

TEST(EvidenceSpecifier, ParsesEachFormOrNamesTheFault) {
  struct Case {
    std::string spec;
    std::string want;  // compact JSON, or the error text
    bool ok;
  };
  // A pdf specifier is cut from the left into at most four parts: in "a.pdf:1:2:3:4" the last part
  // is "3:4", which is no float, and a drive letter's colon ends the path early, so "\x\y.pdf" is
  // read as the page. Coordinates are scaled by 1000 and rounded with halves away from zero:
  // 0.1234 gives 123, -0.0005 gives -1. Values too large stop at the 32-bit limits and NaN gives
  // 0. Page 4294967296 is one above the largest unsigned 32-bit number. Empty node and code names
  // pass; empty lean parts do not.
  const std::vector<Case> cases = {
      {"node_id:01HXYZ", R"({"id":"01HXYZ","kind":"node_id"})", true},
      {"node_id:", R"({"id":"","kind":"node_id"})", true},
      {"node_id", "unrecognised evidence form: node_id", false},
      {"code:crate::m::f", R"({"canonical_path":"crate::m::f","kind":"code_path"})", true},
      {"code:", R"({"canonical_path":"","kind":"code_path"})", true},
      {"pdf:a.pdf:3:0.1234:0.5", R"({"kind":"pdf_span","page":3,"path":"a.pdf","y0_milli":123,"y1_milli":500})", true},
      {"pdf:a.pdf:+7:0.0005:-0.0005", R"({"kind":"pdf_span","page":7,"path":"a.pdf","y0_milli":1,"y1_milli":-1})", true},
      {"pdf:a\\b.pdf:1:1e12:NaN", R"({"kind":"pdf_span","page":1,"path":"a/b.pdf","y0_milli":2147483647,"y1_milli":0})", true},
      {"pdf::0:-inf:.5", R"({"kind":"pdf_span","page":0,"path":"","y0_milli":-2147483648,"y1_milli":500})", true},
      {"pdf:C:\\x\\y.pdf:3:1:2", "invalid digit found in string", false},
      {"pdf:a.pdf:1:2:3:4", "invalid float literal", false},
      {"pdf:a.pdf:-7:1:2", "invalid digit found in string", false},
      {"pdf:a.pdf:4294967296:1:2", "number too large to fit in target type", false},
      {"pdf:a.pdf::1:2", "cannot parse integer from empty string", false},
      {"pdf:a.pdf:1::2", "cannot parse float from empty string", false},
      {"pdf:a.pdf:1:2", "expected pdf:<path>:<page>:<y0>:<y1>, got: pdf:a.pdf:1:2", false},
      {"lean:proj:A:B", R"({"decl_path":"A:B","kind":"lean_decl","project_key":"proj"})", true},
      {"lean:proj", "expected lean:<project_key>:<decl_path>, got: lean:proj", false},
      {"lean:proj:", "lean evidence requires non-empty project_key and decl_path: lean:proj:", false},
      {"lean::Foo.bar", "lean evidence requires non-empty project_key and decl_path: lean::Foo.bar", false},
      {"PDF:a.pdf:1:2:3", "unrecognised evidence form: PDF:a.pdf:1:2:3", false},
      {" node_id:x", "unrecognised evidence form:  node_id:x", false},
  };
  for (const auto& c : cases) {
    auto got = parse_evidence_specifier(c.spec);
    // Must hold before the next line, which reads the value or the error according to c.ok.
    ASSERT_EQ(got.has_value(), c.ok) << c.spec;
    EXPECT_EQ(c.ok ? json::write(*got) : got.error().message(), c.want) << c.spec;
  }
}

std::string describe(const output::Diagnostic& d) {
  // Indexed by the numeric value of the severity, so the words have to stay in the order of the
  // enumerators.
  const char* sev[] = {"error", "warning", "information", "hint"};
  return fmt::format("{} {} {} {}", sev[static_cast<int>(d.severity)], output::format_code(d.code), d.source,
                     d.message);
}

TEST(EvidenceFailure, EachVariantHasItsCodeAndSeverity) {
  // Drift and `sorry` are warnings; a missing node or an unverifiable target is an error.
  const std::vector<std::pair<EvidenceFailure, std::string>> cases = {
      {EvidenceDrifted{"n1", "hash changed"}, "warning E3002 claim-verify claim `c7` evidence target n1 drifted: hash changed"},
      {EvidenceNodeNotFound{"n2"}, "error E3001 claim-verify claim `c7` evidence target node not found: n2"},
      {EvidenceSorry{"Foo.bar"}, "warning E7002 claim-verify claim `c7` evidence cites Lean decl `Foo.bar` carrying `sorry`"},
      {EvidenceUnverifiable{"x.pdf", "no text"},
       "error E7003 claim-verify claim `c7` evidence target x.pdf could not be verified: no text"},
  };
  for (const auto& [failure, want] : cases) {
    const auto d = format_evidence_failure("c7", failure);
    EXPECT_EQ(describe(d), want);
    EXPECT_FALSE(d.range.has_value());
    EXPECT_TRUE(d.related.empty());
  }
}

TEST(CiteVerifyDiagnostic, CodeFollowsKindAndSeverityIsMapped) {
  struct Case {
    VerifyFinding finding;
    std::optional<std::string> want;
  };
  // The kind picks the code and the fourth field the severity. An unknown word such as "loud"
  // falls back to information, yet a drift finding that says "information" itself yields no
  // diagnostic.
  const std::vector<Case> cases = {
      {{"k", "title changed", "drift", "error"}, "error E3002 cite-verify k: title changed"},
      {{"k", "d", "arxiv_version_withdrawn", "warning"}, "warning E3002 cite-verify k: d"},
      {{"k", "d", "arxiv_version_superseded", "hint"}, "hint E3002 cite-verify k: d"},
      {{"k", "d", "source_retracted", "error"}, "error E3010 cite-verify k: d"},
      {{"k", "d", "unreachable", "warning"}, "warning E5001 cite-verify k: d"},
      {{"k", "d", "retraction_unknown", "warning"}, "warning E7003 cite-verify k: d"},
      {{"k", "d", "arxiv_version_unknown", "warning"}, "warning E7003 cite-verify k: d"},
      {{"k", "d", "source_flagged", "warning"}, "warning E7002 cite-verify k: d"},
      {{"k", "d", "source_corrections", "loud"}, "information E7002 cite-verify k: d"},
      {{"k", "d", "drift", "information"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = cite_verify_diagnostic(c.finding);
    // Both sides are optionals, so a finding without a diagnostic matches an expected nullopt, and
    // describe is never called on an empty one.
    EXPECT_EQ(d ? std::optional<std::string>(describe(*d)) : std::nullopt, c.want) << c.finding.kind;
  }
}

}  // namespace
}  // namespace tamrow::cli::support
