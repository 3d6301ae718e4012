/*
 * Tests reading and writing of OCR documents as JSON. There are two ways in: a value that is
 * already parsed, used for whole documents and single blocks, and raw text, used for a single
 * page. They differ in what they can notice: the parsed value has lost repeated members and
 * positions, while the text reader reports both. Writing is checked against an exact string and
 * then by reading it back.
 */
#include "ocr/document.hpp"

#include "base/json_value.hpp"

#include <gtest/gtest.h>

namespace tamrow::ocr {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the caller goes on with a JSON null, so its own checks fail as well instead of reading an
// empty result.
json::ordered_json parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::ordered_json();
}

TEST(OcrDocument, ReadsAWorkerDocument) {
  // The blocks cover several rules at once: "kind" may come last, a null or absent label reads as
  // none, and members foreign to a kind are dropped, such as "text" on an equation or "label" on a
  // table. 4294967295 is the largest value that fits the 32-bit row count.
  auto doc = deserialize_ocr_document(parsed(R"J({
    "schema_version": 2, "backend": "mineru", "model_name": "m", "page_count": 1,
    "backend": "nougat",
    "pages": [{"page": 0, "page_width": 612, "page_height": 792.5, "blocks": [
      {"bbox": [1, 2, 3, 4], "text": "Intro", "label": null, "kind": "text"},
      {"kind": "equation", "bbox": [0, 0, 1, 1], "latex": "x^2", "label": "(1)", "text": "dropped"},
      {"kind": "table", "bbox": [0, 0, 1, 1], "html": "<tr/>", "rows": 4294967295, "cols": 2, "label": "T1"},
      {"kind": "figure", "bbox": [0.5, 0, 1, 1], "caption": ""}
    ]}]})J"));
  ASSERT_TRUE(doc) << doc.error().message();
  // A repeated member of a parsed reply keeps its last value.
  EXPECT_EQ(doc->backend, "nougat");
  EXPECT_EQ(doc->device, std::nullopt);
  ASSERT_EQ(doc->pages.size(), 1u);
  const auto& page = doc->pages[0];
  EXPECT_EQ(page.page_width, 612.0f);
  ASSERT_EQ(page.blocks.size(), 4u);
  EXPECT_EQ(page.blocks[0], OcrBlock(TextBlock{{1, 2, 3, 4}, "Intro", std::nullopt}));
  EXPECT_EQ(page.blocks[1], OcrBlock(EquationBlock{{0, 0, 1, 1}, "x^2", "(1)"}));
  EXPECT_EQ(page.blocks[2], OcrBlock(TableBlock{{0, 0, 1, 1}, "<tr/>", 4294967295u, 2}));
  EXPECT_EQ(kind_of(page.blocks[3]), OcrBlockKind::Figure);
}

// The document claims 9 pages and has none, and it is still accepted with both facts kept. Code
// that needs the real number must use pages.size().
TEST(OcrDocument, PageCountIsNotComparedWithThePages) {
  auto doc = deserialize_ocr_document(parsed(
      R"({"schema_version": 1, "backend": "b", "model_name": "m", "device": "cuda", "page_count": 9, "pages": []})"));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->page_count, 9u);
  EXPECT_TRUE(doc->pages.empty());
  EXPECT_EQ(doc->device, "cuda");
}

struct BadCase {
  const char* name;
  const char* json;
  const char* message;
};

// Parsed replies: the messages carry no position.
TEST(OcrDocument, RejectsBadDocumentsWhole) {
  // The start of a valid document, left open inside the list of pages; the last check appends two
  // pages and the closing brackets.
  const char* ok_page_head = R"({"schema_version": 1, "backend": "b", "model_name": "m", "page_count": 1, "pages": [)";
  const std::vector<BadCase> cases = {
      {"model name null", R"({"schema_version": 1, "backend": "b", "model_name": null, "page_count": 0, "pages": []})",
       "invalid type: null, expected a string"},
      {"model name absent", R"({"schema_version": 1, "backend": "b", "page_count": 0, "pages": []})",
       "missing field `model_name`"},
      {"not an object", R"("doc")", "invalid type: string \"doc\", expected struct OcrDocument"},
      {"pages not a list", R"({"schema_version": 1, "backend": "b", "model_name": "m", "page_count": 0, "pages": {}})",
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto doc = deserialize_ocr_document(parsed(c.json));
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.message) << c.name;
  }
  // A bad block on a later page fails the whole document.
  auto doc = deserialize_ocr_document(parsed(std::string(ok_page_head) +
                                             R"({"page": 0, "page_width": 1, "page_height": 1, "blocks": []},
                                                {"page": 1, "page_width": 1, "page_height": 1, "blocks": [{"kind": "Text"}]}]})"));
  // The first page is valid and still nothing is returned. Kinds are matched by exact case, and
  // the unknown kind is reported although the block lacks its bbox too, so the kind is settled
  // before the other members.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "unknown variant `Text`, expected one of `text`, `equation`, `table`, `figure`");
}

TEST(OcrBlock, MemberRules) {
  // Number errors come in two sorts. 3.0 has the wrong type even though its value is whole, while
  // -1 and 4294967296, one more than the 32-bit maximum, are integers with a bad value. A bbox
  // that is too short is worded differently from one that is too long, so the two rows expect
  // different texts.
  const std::vector<BadCase> cases = {
      {"no kind", R"({"bbox": [0,0,1,1], "text": "a"})", "missing field `kind`"},
      {"kind not a string", R"({"kind": 3, "bbox": [0,0,1,1], "text": "a"})",
       "invalid type: integer `3`, expected variant identifier"},
      {"three numbers", R"({"kind": "text", "bbox": [0,0,1], "text": "a"})",
       "invalid length 3, expected an array of length 4"},
      {"five numbers", R"({"kind": "text", "bbox": [0,0,1,1,1], "text": "a"})",
       "invalid length 5, expected 4 elements in sequence"},
      {"bbox element text", R"({"kind": "text", "bbox": [0,0,"1",1], "text": "a"})",
       "invalid type: string \"1\", expected f32"},
      {"bbox null", R"({"kind": "text", "bbox": null, "text": "a"})",
       "invalid type: null, expected an array of length 4"},
      {"rows fractional", R"({"kind": "table", "bbox": [0,0,1,1], "html": "", "rows": 3.0, "cols": 1})",
       "invalid type: floating point `3.0`, expected u32"},
      {"rows negative", R"({"kind": "table", "bbox": [0,0,1,1], "html": "", "rows": -1, "cols": 1})",
       "invalid value: integer `-1`, expected u32"},
      {"rows too large", R"({"kind": "table", "bbox": [0,0,1,1], "html": "", "rows": 4294967296, "cols": 1})",
       "invalid value: integer `4294967296`, expected u32"},
      {"caption missing", R"({"kind": "figure", "bbox": [0,0,1,1]})", "missing field `caption`"},
      {"block is a string", R"("text")", "invalid type: string \"text\", expected internally tagged enum OcrBlock"},
  };
  for (const auto& c : cases) {
    auto block = read_ocr_block(parsed(c.json));
    ASSERT_FALSE(block) << c.name;
    EXPECT_EQ(block.error().message(), c.message) << c.name;
  }
}

// A kind by itself follows the same rule as inside a block: an exact lowercase name is needed, and
// null isn't taken as a default.
TEST(OcrBlock, KindAlone) {
  auto k = deserialize_ocr_block_kind(parsed(R"("table")"));
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, OcrBlockKind::Table);
  EXPECT_FALSE(deserialize_ocr_block_kind(parsed(R"("TABLE")")));
  EXPECT_FALSE(deserialize_ocr_block_kind(parsed("null")));
}

TEST(OcrPage, TextLineReportsDuplicatesWithAPosition) {
  // Reading from text sees both "text" members and refuses them, where the parsed document above
  // silently kept the last "backend". The error's text field holds the bare reason, with the
  // position stored apart from it.
  auto page = read_ocr_page_text(
      R"({"page":0,"page_width":1.0,"page_height":1.0,"blocks":[{"kind":"text","bbox":[0,0,1,1],"text":"a","text":"b"}]})");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text, "duplicate field `text`");
  EXPECT_TRUE(page.error().has_position());
  EXPECT_EQ(page.error().line, 1u);

  auto dup_page = read_ocr_page_text(R"({"page":0,"page":1,"page_width":1.0,"page_height":1.0,"blocks":[]})");
  ASSERT_FALSE(dup_page);
  // The position is that of the repeated key, not of its value: column 16 is the closing quote of
  // the second "page". message() adds the position to the bare text.
  EXPECT_EQ(dup_page.error().message(), "duplicate field `page` at line 1 column 16");
}

TEST(OcrPage, WritesMembersInOrderWithKindFirstAndNoAbsentLabels) {
  // The sizes 792.25 and 1.5 have exact float values, so the round trip below can be compared for
  // equality.
  OcrPage page{3, 612.0f, 792.25f,
               {TextBlock{{0, 0, 1.5f, 2}, "a \"q\"", std::nullopt}, TableBlock{{0, 0, 1, 1}, "<t/>", 1, 2},
                FigureBlock{{0, 0, 1, 1}, "Fig", "Figure 2"}}};
  // Whole floats are written with ".0", while page, rows and cols stay plain integers. The first
  // text block has no label, and the member is left out rather than written as null.
  EXPECT_EQ(page_json(page),
            R"({"page":3,"page_width":612.0,"page_height":792.25,"blocks":[)"
            R"({"kind":"text","bbox":[0.0,0.0,1.5,2.0],"text":"a \"q\""},)"
            R"({"kind":"table","bbox":[0.0,0.0,1.0,1.0],"html":"<t/>","rows":1,"cols":2},)"
            R"({"kind":"figure","bbox":[0.0,0.0,1.0,1.0],"caption":"Fig","label":"Figure 2"}]})");
  // The strict text reader must accept what the writer produces, including the omitted label,
  // which has to come back as nullopt for the pages to be equal.
  auto back = read_ocr_page_text(page_json(page));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, page);
}

}  // namespace
}  // namespace tamrow::ocr
