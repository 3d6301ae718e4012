// Reading evidence references and claim requests: every message an agent
// or HTTP client can get back, in object and positional form.

#include "base/json_value.hpp"
#include "claims/evidence_ref.hpp"
#include "claims/request.hpp"

#include <gtest/gtest.h>

namespace tamrow::claims {
namespace {

using nlohmann::json;

// The kind picks the alternative of the variant. In an object the members may come in any order
// and unknown ones are ignored; in an array the kind comes first and the values follow in a fixed
// order.
TEST(EvidenceRefReading, ObjectAndPositionalFormsReadTheirVariant) {
  // The id is kept as text and its form is not checked at this stage, so a string that is no ULID
  // still reads.
  auto node = read_evidence_ref(json::parse(R"({"kind":"node_id","id":"not-a-ulid","extra":1})"));
  ASSERT_TRUE(node) << node.error();
  // std::get throws if the variant holds another alternative, so this line checks the chosen kind
  // as well as the id.
  EXPECT_EQ(std::get<evidence::NodeRef>(*node).id, "not-a-ulid");

  auto span = read_evidence_ref(json::parse(R"({"y1_milli":0,"page":0,"kind":"pdf_span","path":"a.pdf","y0_milli":-5})"));
  ASSERT_TRUE(span) << span.error();
  const auto& s = std::get<evidence::PdfSpan>(*span);
  EXPECT_EQ(s.path, "a.pdf");
  EXPECT_EQ(s.page, 0u);
  // The page is unsigned but the two y values are signed, so -5 is valid here and would be refused
  // as a page.
  EXPECT_EQ(s.y0_milli, -5);

  auto lean = read_evidence_ref(json::parse(R"(["lean_decl","0fe0","Mathlib.x"])"));
  ASSERT_TRUE(lean) << lean.error();
  EXPECT_EQ(std::get<evidence::LeanDecl>(*lean).project_key, "0fe0");
  EXPECT_EQ(std::get<evidence::LeanDecl>(*lean).decl_path, "Mathlib.x");

  auto code = read_evidence_ref(json::parse(R"(["code_path","a::b"])"));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(std::get<evidence::CodePath>(*code).canonical_path, "a::b");

  // An empty list is valid and differs from a value that is no list at all.
  auto list = read_evidence_list(json::array());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// The messages reach clients, so they are compared whole. The kind is matched exactly, including
// case, which is why `Node_Id` is unknown.
TEST(EvidenceRefReading, EveryFailureHasItsMessage) {
  // A value of the wrong JSON type is an "invalid type", even 3.0 for a whole number, while an
  // integer outside the range is an "invalid value": 4294967296 is one above the largest u32,
  // 2147483648 one above the largest i32. Lengths of arrays do not count the leading kind, so
  // ["lean_decl","p"] has length 1. Too few and too many elements get different wordings.
  const std::pair<const char*, const char*> cases[] = {
      {R"("abc")", "invalid type: string \"abc\", expected internally tagged enum EvidenceRef"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum EvidenceRef"},
      {R"({"id":"x"})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":"Node_Id","id":"x"})",
       "unknown variant `Node_Id`, expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, `lean_decl`"},
      {R"({"kind":"pdf_span","path":"a","page":1,"y0_milli":1})", "missing field `y1_milli`"},
      {R"({"kind":"doc_path","file":"a","line_start":1})", "missing field `line_end`"},
      {R"({"kind":"code_path","canonical_path":null})", "invalid type: null, expected a string"},
      {R"({"kind":"pdf_span","path":"a","page":3.0,"y0_milli":1,"y1_milli":2})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":"3","y0_milli":1,"y1_milli":2})",
       "invalid type: string \"3\", expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":-1,"y0_milli":1,"y1_milli":2})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":4294967296,"y0_milli":1,"y1_milli":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"pdf_span","path":"a","page":1,"y0_milli":2147483648,"y1_milli":2})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"(["lean_decl","p"])", "invalid length 1, expected struct variant EvidenceRef::LeanDecl with 2 elements"},
      {R"(["pdf_span","a",1])", "invalid length 2, expected struct variant EvidenceRef::PdfSpan with 4 elements"},
      {R"(["pdf_span","a",1,2,3,4])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["node_id","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["doc_path"])", "invalid length 0, expected struct variant EvidenceRef::DocPath with 3 elements"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_evidence_ref(json::parse(text));
    // Reading the error of a successful result would be invalid, so the test stops here if the
    // text was accepted.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  auto not_list = read_evidence_list(json::parse(R"({"kind":"node_id"})"));
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

TEST(EvidenceRefReading, DuplicateMembersAreRefusedInText) {
  // Only text can repeat a key; a parsed value already kept the last one.
  for (const auto& [text, message] :
       {std::pair<const char*, const char*>{R"({"kind":"node_id","kind":"node_id","id":"x"})", "duplicate field `kind`"},
        {R"({"kind":"node_id","id":"x","id":"y"})", "duplicate field `id`"}}) {
    // This starts from the text and not from json::parse, which would have merged the repeated
    // members before the reader could see them.
    auto r = tamrow::json::from_text<EvidenceRef>(text);
    ASSERT_FALSE(r) << text;
    // The message is searched for and not compared whole, so any text around it does not matter
    // here.
    EXPECT_NE(r.error().text.find(message), std::string::npos) << r.error().text;
  }
}

// Only the text is required; the first request shows the default of each other member that it
// checks. Unknown members are ignored, as in evidence references.
TEST(ClaimRequestReading, DefaultsAndFailures) {
  auto bare = read_claim_create_request(json::parse(R"({"text":"T","other":1})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->kind, "tamrow.claim.assertion");
  EXPECT_EQ(bare->provenance, ClaimProvenance::Manual);
  EXPECT_FALSE(bare->verified);
  EXPECT_EQ(bare->lang, "en");
  EXPECT_FALSE(bare->source_doc);
  EXPECT_TRUE(bare->evidence.empty());

  // A provenance may be a plain name or an object with that name as its one member and null as the
  // value; both read the same. A null source_doc means none, whereas null for kind or verified is
  // refused below.
  auto tagged = read_claim_create_request(json::parse(R"({"text":"T","provenance":{"mined":null},"source_doc":null})"));
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->provenance, ClaimProvenance::Mined);

  // The array form takes text, evidence and kind first. It may stop early, and the members left
  // out take their defaults, so three of eight elements are enough.
  auto positional = read_claim_create_request(json::parse(R"(["T",[],"x.y"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->kind, "x.y");
  EXPECT_EQ(positional->lang, "en");

  // An empty array fails because the text has no default. An error inside the evidence list comes
  // out unchanged, so the last message names `path` but not the element it belongs to.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"provenance":"manual"})", "missing field `text`"},
      {R"({"text":"T","provenance":"Manual"})",
       "unknown variant `Manual`, expected one of `typed`, `manual`, `ingested`, `mined`"},
      {R"({"text":"T","verified":null})", "invalid type: null, expected a boolean"},
      {R"({"text":"T","kind":null})", "invalid type: null, expected a string"},
      {R"("T")", "invalid type: string \"T\", expected struct ClaimCreateRequest"},
      {R"([])", "invalid length 0, expected struct ClaimCreateRequest with 8 elements"},
      {R"({"text":"T","evidence":[{"kind":"pdf_span"}]})", "missing field `path`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_claim_create_request(json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

}  // namespace
}  // namespace tamrow::claims
