/*
 * Describes how evidence references are read from JSON. Each alternative of EvidenceRef has a
 * record naming its fields, and json_tagged joins the records into one reader that picks the
 * alternative by `kind`. The two read functions run that reader on an already parsed value and
 * reduce its error to plain text. The descriptions are function-local statics, built on first use
 * and shared afterwards.
 */
#include "claims/evidence_ref.hpp"

#include "base/json_value.hpp"

namespace tamrow::claims {

namespace {

using namespace evidence;

const json::Record<NodeRef>& node_record() {
  static const auto r = json::Record<NodeRef>("NodeId").field("id", &NodeRef::id);
  return r;
}
// The order of the fields is part of the format, since the array form is read by position:
// ["pdf_span", "a.pdf", 3, 100, 250] means page 3, y0_milli 100, y1_milli 250.
const json::Record<PdfSpan>& span_record() {
  static const auto r = json::Record<PdfSpan>("PdfSpan")
                            .field("path", &PdfSpan::path)
                            .field("page", &PdfSpan::page)
                            .field("y0_milli", &PdfSpan::y0_milli)
                            .field("y1_milli", &PdfSpan::y1_milli);
  return r;
}
const json::Record<CodePath>& code_record() {
  static const auto r = json::Record<CodePath>("CodePath").field("canonical_path", &CodePath::canonical_path);
  return r;
}
const json::Record<DocPath>& doc_record() {
  static const auto r = json::Record<DocPath>("DocPath")
                            .field("file", &DocPath::file)
                            .field("line_start", &DocPath::line_start)
                            .field("line_end", &DocPath::line_end);
  return r;
}
const json::Record<LeanDecl>& lean_record() {
  static const auto r = json::Record<LeanDecl>("LeanDecl")
                            .field("project_key", &LeanDecl::project_key)
                            .field("decl_path", &LeanDecl::decl_path);
  return r;
}

}  // namespace

const json::Tagged<EvidenceRef>& evidence::json_tagged(json::Tag<EvidenceRef>) {
  // These strings are the values clients send as `kind`; renaming one makes references sent under
  // the old name unreadable.
  static const auto t = json::Tagged<EvidenceRef>("EvidenceRef", "kind")
                            .variant<NodeRef>("node_id", node_record())
                            .variant<PdfSpan>("pdf_span", span_record())
                            .variant<CodePath>("code_path", code_record())
                            .variant<DocPath>("doc_path", doc_record())
                            .variant<LeanDecl>("lean_decl", lean_record());
  return t;
}

Result<EvidenceRef, std::string> read_evidence_ref(const json::json& value) {
  auto read = json::from_value<EvidenceRef>(value);
  if (!read) return tl::unexpected(read.error().text);
  return std::move(*read);
}

Result<std::vector<EvidenceRef>, std::string> read_evidence_list(const json::json& value) {
  auto read = json::from_value<std::vector<EvidenceRef>>(value);
  if (!read) return tl::unexpected(read.error().text);
  return std::move(*read);
}

}  // namespace tamrow::claims
