#pragma once
// Small text helpers of the daemon's routes: the defaults of a claim's kind
// and language, the Markdown form of an OCR transcript, and the text a
// workspace node contributes to the unified retrieval index.

#include "hypergraph-core/ids.hpp"
#include "hypergraph-core/records.hpp"
#include "ocr/document.hpp"
#include "rag/unit.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrow::daemon {

// "tamrow.claim.assertion": the kind a claim takes when its request names none.
std::string claim_assertion_kind_name();
// "en": the language a claim takes when its request names none.
std::string default_language_code();

// Every block of every page in order: a text block's text, an equation as
// "$$\n<latex>\n$$", a table's HTML, a figure as "![<caption>]()", each
// followed by a blank line. Block texts are copied as they are.
std::string ocr_document_to_markdown(std::span<const ocr::OcrPage> pages);

// A box coordinate as stored in node attributes: the exact double the
// float widens to, or null when it is NaN or infinite (JSON has no
// number for those).
nlohmann::json coordinate_to_json(float v);
// [x0, y0, x1, y1], each as coordinate_to_json gives it.
nlohmann::json bbox_to_json(float x0, float y0, float x1, float y1);

// The unit a node contributes to the workspace corpus (project = the
// workspace id, native id = the node id, ordinal 0), or nothing: claims,
// doc blocks and PDF spans give their `text` attribute; code items their
// `signature_summary`, a blank and their `canonical_path` (the path alone
// without a signature). Other kinds, attributes that are not a non-empty
// object, and text that is empty or blank give nothing.
// The attribute keys whose strings make a node's index text, in the order
// index_text_of takes them: "text" for claims, doc blocks and PDF spans;
// "signature_summary" and "canonical_path" for code items; none for the
// other kinds.
std::span<const std::string_view> index_text_keys(std::string_view kind);
// The index text of a node of `kind` whose string attributes under
// index_text_keys(kind) are `values` (nothing where the attribute is absent
// or not a string), as node_index_text makes it; nothing when it has none.
std::optional<std::string> index_text_of(std::string_view kind, std::span<const std::optional<std::string>> values);

std::optional<rag::UnitDraft> node_index_text(const hypergraph::Ulid& workspace, const hypergraph::Node& node);

}  // namespace tamrow::daemon
