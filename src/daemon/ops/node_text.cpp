/*
 * Decides which graph nodes are searchable and builds their text, and renders OCR blocks as
 * markdown and coordinates as JSON. For indexing, node_index_text asks index_text_keys which
 * attributes a kind uses, reads them in that order, and hands the values to index_text_of, whose
 * result becomes a rag unit. Those two helpers must agree on the kinds and on the number and order
 * of values.
 */
#include "daemon/ops/node_text.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <vector>

namespace tamrow::daemon {

namespace {

// Library passages recorded as evidence nodes are not listed: they are
// searched in the library corpus, and a second unit of theirs would make
// every retrieval find them twice.
constexpr std::array<std::string_view, 3> kTextKinds = {"tamrow.claim.assertion", "tamrow.code.doc_block",
                                                        "tamrow.evidence.pdf_span"};
// Both index_text_keys and index_text_of test this list, so a kind added here is indexed by
// signature and path with no other change in them.
constexpr std::array<std::string_view, 8> kCodeItemKinds = {
    "tamrow.code.fn",     "tamrow.code.struct",     "tamrow.code.enum",     "tamrow.code.trait",
    "tamrow.code.module", "tamrow.code.type_alias", "tamrow.code.constant", "tamrow.code.static"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

}  // namespace

std::string claim_assertion_kind_name() { return "tamrow.claim.assertion"; }

std::string default_language_code() { return "en"; }

std::string ocr_document_to_markdown(std::span<const ocr::OcrPage> pages) {
  std::string out;
  for (const auto& page : pages) {
    for (const auto& block : page.blocks) {
      // There is no catch-all handler, so a new block type fails to compile here until it is given
      // a rendering.
      std::visit(overloaded{
                     [&](const ocr::TextBlock& b) { out += b.text; },
                     [&](const ocr::EquationBlock& b) {
                       out += "$$\n";
                       out += b.latex;
                       out += "\n$$";
                     },
                     [&](const ocr::TableBlock& b) { out += b.html; },
                     [&](const ocr::FigureBlock& b) {
                       out += "![";
                       out += b.caption;
                       out += "]()";
                     },
                 },
                 block);
      // The blank line follows the last block too, so output that is not empty ends in two line
      // feeds.
      out += "\n\n";
    }
  }
  return out;
}

nlohmann::json coordinate_to_json(float v) {
  // JSON has no NaN or infinity, so such a coordinate becomes null; in bbox_to_json it still holds
  // its place among the four.
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

nlohmann::json bbox_to_json(float x0, float y0, float x1, float y1) {
  return nlohmann::json::array({coordinate_to_json(x0), coordinate_to_json(y0), coordinate_to_json(x1),
                                coordinate_to_json(y1)});
}

std::span<const std::string_view> index_text_keys(std::string_view kind) {
  // Static storage keeps the returned span valid after the call. An empty span means the kind is
  // not indexed.
  static constexpr std::array<std::string_view, 1> kText = {"text"};
  static constexpr std::array<std::string_view, 2> kCodeItem = {"signature_summary", "canonical_path"};
  if (one_of(kTextKinds, kind)) return kText;
  if (one_of(kCodeItemKinds, kind)) return kCodeItem;
  return {};
}

std::optional<std::string> index_text_of(std::string_view kind, std::span<const std::optional<std::string>> values) {
  std::string text;
  if (one_of(kTextKinds, kind)) {
    if (values.size() != 1 || !values[0]) return std::nullopt;
    text = *values[0];
  } else if (one_of(kCodeItemKinds, kind) && values.size() == 2) {
    // The signature leads: it is what a reader searches for; the path tells
    // the items of one signature apart.
    const std::string path = values[1].value_or("");
    const std::string signature = values[0].value_or("");
    // "fn add()" with path "demo::add" gives "fn add() demo::add". Without a signature the path
    // stands alone, with no leading space; with neither, the empty text is dropped by the check
    // below.
    text = signature.empty() ? path : signature + " " + path;
  } else {
    return std::nullopt;
  }
  // Trimming serves only the test: text that passes is returned with its outer white space intact.
  if (text::trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<rag::UnitDraft> node_index_text(const hypergraph::Ulid& workspace, const hypergraph::Node& node) {
  const std::string& kind = node.kind.text();
  const auto keys = index_text_keys(kind);
  if (keys.empty() || !node.attrs.is_object() || node.attrs.empty()) return std::nullopt;
  std::vector<std::optional<std::string>> values;
  for (auto key : keys) {
    auto it = node.attrs.find(key);
    if (it != node.attrs.end() && it->is_string()) {
      values.emplace_back(it->get<std::string>());
    } else {
      // A missing or non-string attribute keeps an empty slot, since index_text_of reads by
      // position and checks the count. Skipping it would lose a code item that has only a path.
      values.emplace_back();
    }
  }
  auto text = index_text_of(kind, values);
  if (!text) return std::nullopt;
  return rag::build_unit(rag::Corpus::Workspace, workspace.to_string(), kind, node.id.to_string(), 0,
                         std::move(*text));
}

}  // namespace tamrow::daemon
