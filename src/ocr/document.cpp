/*
 * Maps the OCR document types to and from JSON. Each json_record or json_tagged overload pairs key
 * strings with members in a table built on its first call and then reused, and the Tag parameter
 * picks the overload. The table for a block is put together from the four block records and told
 * apart by "kind". The functions after the tables are thin entry points to the json helpers,
 * except the one for the block kind, which brings its own visitor.
 */
#include "ocr/document.hpp"

#include "base/json_read.hpp"
#include "base/json_value.hpp"

namespace tamrow::ocr {

// The reference stays valid after the call because r is a function-local static, initialised once
// even when several threads make the first call.
const json::Record<TextBlock>& json_record(json::Tag<TextBlock>) {
  static const auto r = json::Record<TextBlock>("Text")
                            .field("bbox", &TextBlock::bbox)
                            .field("text", &TextBlock::text)
                            .field("label", &TextBlock::label, json::SkipIfNone);
  return r;
}

const json::Record<EquationBlock>& json_record(json::Tag<EquationBlock>) {
  static const auto r = json::Record<EquationBlock>("Equation")
                            .field("bbox", &EquationBlock::bbox)
                            .field("latex", &EquationBlock::latex)
                            .field("label", &EquationBlock::label, json::SkipIfNone);
  return r;
}

// Registers no label, unlike the other three block kinds.
const json::Record<TableBlock>& json_record(json::Tag<TableBlock>) {
  static const auto r = json::Record<TableBlock>("Table")
                            .field("bbox", &TableBlock::bbox)
                            .field("html", &TableBlock::html)
                            .field("rows", &TableBlock::rows)
                            .field("cols", &TableBlock::cols);
  return r;
}

// The caption is registered without SkipIfNone, unlike the label, so the two follow different
// rules.
const json::Record<FigureBlock>& json_record(json::Tag<FigureBlock>) {
  static const auto r = json::Record<FigureBlock>("Figure")
                            .field("bbox", &FigureBlock::bbox)
                            .field("caption", &FigureBlock::caption)
                            .field("label", &FigureBlock::label, json::SkipIfNone);
  return r;
}

// Calling the four json_record overloads inside the initialiser completes those statics before t,
// so they are also destroyed after it.
const json::Tagged<OcrBlock>& json_tagged(json::Tag<OcrBlock>) {
  static const auto t = json::Tagged<OcrBlock>("OcrBlock", "kind")
                            .variant("text", json_record(json::Tag<TextBlock>{}))
                            .variant("equation", json_record(json::Tag<EquationBlock>{}))
                            .variant("table", json_record(json::Tag<TableBlock>{}))
                            .variant("figure", json_record(json::Tag<FigureBlock>{}));
  return t;
}

const json::Record<OcrPage>& json_record(json::Tag<OcrPage>) {
  static const auto r = json::Record<OcrPage>("OcrPage")
                            .field("page", &OcrPage::page)
                            .field("page_width", &OcrPage::page_width)
                            .field("page_height", &OcrPage::page_height)
                            .field("blocks", &OcrPage::blocks);
  return r;
}

const json::Record<OcrDocument>& json_record(json::Tag<OcrDocument>) {
  static const auto r = json::Record<OcrDocument>("OcrDocument")
                            .field("schema_version", &OcrDocument::schema_version)
                            .field("backend", &OcrDocument::backend)
                            .field("model_name", &OcrDocument::model_name)
                            .field("device", &OcrDocument::device, json::SkipIfNone)
                            .field("page_count", &OcrDocument::page_count)
                            .field("pages", &OcrDocument::pages);
  return r;
}

json::JResult<OcrDocument> deserialize_ocr_document(const json::ordered_json& value) {
  return json::from_value<OcrDocument>(value);
}

json::JResult<OcrPage> read_ocr_page(const json::ordered_json& value) {
  return json::from_value<OcrPage>(value);
}

// Takes JSON text, where read_ocr_page takes a value that is already parsed.
json::JResult<OcrPage> read_ocr_page_text(std::string_view line) {
  return json::from_text<OcrPage>(line);
}

json::JResult<OcrBlock> read_ocr_block(const json::ordered_json& value) {
  return json::from_value<OcrBlock>(value);
}

// The position in names is cast to OcrBlockKind, so the list must keep the order of the
// enumerators: "table" is at index 2 and yields the enumerator with value 2. The same strings are
// the variant tags of OcrBlock, so a new kind has to be added in both places.
json::JResult<OcrBlockKind> deserialize_ocr_block_kind(const json::ordered_json& value) {
  // Must be static: the local class below could not use an automatic variable of this function.
  static const std::vector<std::string> names = {"text", "equation", "table", "figure"};
  struct KindVisitor final : json::Visitor {
    std::optional<std::size_t> index;
    std::string expecting() const override { return "variant identifier"; }
    json::JStatus visit_str(std::string_view v) override {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == v) {
          index = i;
          return {};
        }
      // An unknown name leaves index empty and fails with the list of accepted names.
      return json::jfail(json::unknown_variant(v, names));
    }
  } visitor;
  auto r = json::decode_value(value, [&visitor](json::Source& s) { return s.scalar(visitor); });
  if (!r) return json::jfail(std::move(r.error()));
  // A failure has already returned above, and visit_str sets index before it reports success.
  return static_cast<OcrBlockKind>(*visitor.index);
}

// Writes with to_text what read_ocr_page_text reads with from_text.
std::string page_json(const OcrPage& page) { return json::to_text(page); }

}  // namespace tamrow::ocr
