#pragma once
// Evidence references as clients send them: a JSON object tagged by `kind`
// (or an array: the kind, then the fields by position). Reading gives the
// typed value or the reader's message; resolving it against a workspace
// graph is resolve.hpp's work.

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tamrow::claims {

namespace evidence {
struct NodeRef {
  std::string id;  // kept as text until resolved
};
struct PdfSpan {
  std::string path;
  std::uint32_t page = 0;
  std::int32_t y0_milli = 0;
  std::int32_t y1_milli = 0;
};
struct CodePath {
  std::string canonical_path;
};
struct DocPath {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};
struct LeanDecl {
  std::string project_key;
  std::string decl_path;
};
}  // namespace evidence

using EvidenceRef = std::variant<evidence::NodeRef, evidence::PdfSpan, evidence::CodePath, evidence::DocPath,
                                 evidence::LeanDecl>;

namespace evidence {
// Beside the alternatives, where lookup by argument finds it.
const json::Tagged<EvidenceRef>& json_tagged(json::Tag<EvidenceRef>);
}  // namespace evidence

// One reference from a parsed value.
Result<EvidenceRef, std::string> read_evidence_ref(const json::json& value);
// A list of references ("invalid type: ..., expected a sequence" for a non-array).
Result<std::vector<EvidenceRef>, std::string> read_evidence_list(const json::json& value);

}  // namespace tamrow::claims
