/*
 * Pins down which rustdoc JSON documents the reader accepts and what it says about the others,
 * often down to line and column. check_format_version judges the version and the JSON syntax,
 * while read_rustdoc_document goes on to build the crate and reports a wrong version ahead of a
 * misshapen item. Many documents are joined from string pieces around one item, so the expected
 * columns depend on the exact length of those pieces.
 */
#include "rust-indexer/parse.hpp"
#include "rust-indexer/support.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

using testing::rust::read_fixture;

// The place does not depend on the document: `null` and `[60]` are reported at column 2 just as
// `{}` is.
constexpr std::string_view kMissing =
    "rustdoc JSON parse failed for `p`: missing field `_format_version` at line 1 column 2";

TEST(FormatCheck, Table) {
  // The version must be written as a non-negative whole number; "60", -60 and 60.0 count as
  // missing, not as a mismatch. The rest of the text still has to be valid JSON: in the case with
  // a stray `x` the object closes at column 22 and the `x` stands at column 24.
  const struct {
    std::string doc;
    std::string error;  // empty: passes
  } cases[] = {
      {R"({"format_version": 60})", ""},
      {R"({"index": {}, "format_version": 60}   )" "\n", ""},
      {"{\"format_version\": 4294967356}", ""},  // the low 32 bits are 60
      {R"({"format_version": 59})",
       "format_version mismatch: rustdoc emitted 59, indexer pinned to 60; bump the toolchain or "
       "`tamrow-rustdoc-reader` to match"},
      {R"({"format_version": "60"})", std::string(kMissing)},
      {R"({})", std::string(kMissing)},
      {R"([60])", std::string(kMissing)},
      {R"(null)", std::string(kMissing)},
      {R"({"format_version": -60})", std::string(kMissing)},
      {R"({"format_version": 60.0})", std::string(kMissing)},
      {R"({"format_version": 60} x)", "rustdoc JSON parse failed for `p`: trailing characters at line 1 column 24"},
      {"{\"format_version\": 60,\n \"index\": {]", "rustdoc JSON parse failed for `p`: key must be a string at line 2 column 12"},
  };
  for (const auto& c : cases) {
    auto r = check_format_version("p", c.doc);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.doc << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().text(), c.error) << c.doc;
    }
  }
}

TEST(RustdocReader, ReadsTheFixtureSkippingWhatItDoesNotKnow) {
  auto crate = read_rustdoc_document("geo-lib", read_fixture("geo_lib.json"));
  ASSERT_TRUE(crate.has_value()) << crate.error().text();
  // Item 70 has a kind this format does not have: left out. The rest stays,
  // the unit-form `extern_type` included.
  EXPECT_EQ(crate->find(70), nullptr);
  ASSERT_NE(crate->find(71), nullptr);
  EXPECT_EQ(crate->find(71)->kind, rustdoc::ItemKind::ExternType);
  EXPECT_EQ(crate->index.size(), 21u);

  const rustdoc::Item* load = crate->find(30);
  ASSERT_NE(load, nullptr);
  // The ABI and its unwind flag are separate fields, so code that looks at the kind alone cannot
  // tell a plain C function from one that may unwind.
  EXPECT_TRUE(load->deprecated);
  ASSERT_TRUE(load->function.has_value());
  EXPECT_TRUE(load->function->header.is_unsafe);
  EXPECT_EQ(load->function->header.abi.kind, rustdoc::Abi::Kind::C);
  EXPECT_TRUE(load->function->header.abi.unwind);

  const rustdoc::Item* impl = crate->find(6);
  ASSERT_NE(impl, nullptr);
  ASSERT_TRUE(impl->impl && impl->impl->trait);
  // An impl keeps its trait path as one string, as the document writes it, while the paths table
  // holds the full path of an item in segments.
  EXPECT_EQ(impl->impl->trait->path, "fmt::Display");
  EXPECT_EQ(crate->paths.at(3).path, (std::vector<std::string>{"geo_lib", "geo", "Point"}));
}

TEST(RustdocReader, TheVersionIsJudgedBeforeTheShape) {
  // A newer format whose items look different is a version mismatch, not a
  // shape error, wherever `format_version` stands.
  const std::string odd_item = R"("index": {"1": {"id": 1, "crate_id": 0, "visibility": "public", "attrs": []}})";
  // The index stands ahead of the version here, and its item lacks `inner`. A reader that judged
  // each part as it came would meet the missing member first.
  auto newer = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 61})");
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind, IndexerError::Kind::FormatVersionMismatch);
  EXPECT_EQ(newer.error().emitted, 61u);

  // Only the version differs from the document above. With 60 accepted, the missing `inner`
  // becomes the error.
  auto same = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 60})");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().text(), "rustdoc JSON parse failed for `p`: missing field `inner` at line 1 column 78");

  // A syntax fault after the shape error still comes first.
  auto broken = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 60,})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text().find("trailing comma"), std::string::npos) << broken.error().text();

  // A member missing at the top level is reported without a line and column, unlike one missing
  // inside an item.
  auto no_index = read_rustdoc_document("p", R"({"paths": {}, "format_version": 60})");
  ASSERT_FALSE(no_index.has_value());
  EXPECT_EQ(no_index.error().text(), "rustdoc JSON parse failed for `p`: missing field `index`");
}

TEST(RustdocReader, ShapeErrorsNameTheFieldAndPlace) {
  const std::string head = R"({"format_version": 60, "paths": {}, "index": {"1": )";
  // The faults sit at different depths: a value of the wrong type, an unknown word, a repeated
  // key, and an unknown type form inside a function input. The last shows that an error deep in a
  // signature still reaches the caller with its own text.
  const struct {
    std::string item;
    std::string fragment;
  } cases[] = {
      {R"({"id": "1", "crate_id": 0, "visibility": "public", "attrs": [], "inner": "use"})",
       "invalid type: string \"1\", expected u32"},
      {R"({"id": 1, "crate_id": 0, "visibility": "everyone", "attrs": [], "inner": "use"})",
       "unknown variant `everyone`"},
      {R"({"id": 1, "id": 1, "crate_id": 0, "visibility": "public", "attrs": [], "inner": "use"})",
       "duplicate field `id`"},
      {R"({"id": 1, "crate_id": 0, "visibility": "public", "attrs": [], "inner": {"function": {"sig": {"inputs": [["x", {"slices": {}}]]}, "header": {}}}})",
       "unknown variant `slices`"},
  };
  for (const auto& c : cases) {
    auto r = read_rustdoc_document("p", head + c.item + "}}");
    ASSERT_FALSE(r.has_value()) << c.item;
    // Only a fragment and the presence of a position are compared here; the test for missing and
    // repeated members compares whole messages.
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
  }
}

// Every record reader: the first required member missing in member order is
// named, a member given twice is refused before its second value is read,
// and the error says where the object ended or the repeat began.
TEST(RustdocReader, RecordMembersMissingOrRepeated) {
  // This prefix is 51 characters long, so the item opens at column 52. A change to it, or to a
  // piece shared by several cases, shifts the columns expected below.
  const std::string head = R"({"format_version": 60, "paths": {}, "index": {"1": )";
  const std::string sig = R"("sig": {"inputs": [], "output": null})";
  const std::string header = R"("header": {"is_const": false, "is_unsafe": false, "is_async": false, "abi": "Rust"})";
  // `extra` goes in front of `attrs` and must bring its own trailing comma. `attrs` replaces the
  // whole array, so a case can put a faulty attribute there.
  const auto item = [](const std::string& inner, const std::string& extra = "", const std::string& attrs = "[]") {
    return R"({"id": 1, "crate_id": 0, "visibility": "public", )" + extra + R"("attrs": )" + attrs + R"(, "inner": )" +
           inner + "}";
  };
  // Wraps one type as the only input, `x`, of an otherwise complete function, so that the type is
  // the only thing that can fail.
  const auto function = [&](const std::string& inputs) {
    return item(R"({"function": {"sig": {"inputs": [["x", )" + inputs + R"(]], "output": null}, )" + header + "}}");
  };
  // The first three items are written out because the helper always supplies the members they
  // lack. The first lacks `id`, `crate_id` and `visibility` and the error names `id`; the second
  // has `id` but neither `crate_id` nor `attrs`, and the error names `crate_id`.
  const struct {
    std::string item;
    std::string error;
  } cases[] = {
      {R"({"attrs": [], "inner": "use"})", "missing field `id` at line 1 column 81"},
      {R"({"id": 1, "inner": "use", "visibility": "public"})", "missing field `crate_id` at line 1 column 101"},
      {R"({"id": 1, "crate_id": 0, "attrs": [], "inner": "use"})", "missing field `visibility` at line 1 column 105"},
      {item(R"("use")", R"("name": "a", "name": "b", )"), "duplicate field `name` at line 1 column 121"},
      {item(R"("use")", R"("span": {"filename": "a.rs", "end": [1, 2]}, )"),
       "missing field `begin` at line 1 column 143"},
      {item(R"("use")", R"("span": {"filename": "a.rs", "filename": "b.rs", "begin": [1, 1], "end": [1, 2]}, )"),
       "duplicate field `filename` at line 1 column 141"},
      {item(R"({"function": {"sig": {"output": null}, )" + header + "}}"), "missing field `inputs` at line 1 column 159"},
      {item(R"({"function": {)" + sig + "}}"), "missing field `header` at line 1 column 175"},
      {item(R"({"function": {)" + sig + ", " + sig + "}}"), "duplicate field `sig` at line 1 column 182"},
      {item(R"({"function": {)" + sig + R"(, "header": {"is_const": false, "is_unsafe": false, "is_async": false}}})"),
       "missing field `abi` at line 1 column 244"},
      {item(R"({"function": {)" + sig + R"(, "header": {"is_const": false, "is_unsafe": false, "is_async": false, "abi": {"C": {}}}}})"),
       "missing field `unwind` at line 1 column 260"},
      {function(R"({"array": {"type": {"generic": "T"}}})"), "missing field `len` at line 1 column 198"},
      {function(R"({"array": {"len": "3"}})"), "missing field `type` at line 1 column 184"},
      {function(R"({"borrowed_ref": {"type": {"generic": "T"}, "lifetime": null}})"),
       "missing field `is_mutable` at line 1 column 223"},
      {function(R"({"borrowed_ref": {"type": {"generic": "T"}, "is_mutable": true, "lifetime": null, "lifetime": null}})"),
       "duplicate field `lifetime` at line 1 column 255"},
      {function(R"({"impl_trait": [{"trait_bound": {}}]})"), "missing field `trait` at line 1 column 196"},
      {item(R"({"impl": {"trait": null, "items": []}})"), "missing field `for` at line 1 column 160"},
      {item(R"({"impl": {"for": {"generic": "T"}}})"), "missing field `items` at line 1 column 157"},
      {item(R"({"module": {}})"), "missing field `items` at line 1 column 136"},
      {item(R"("use")", "", R"([{"target_feature": {}}])"), "missing field `enable` at line 1 column 132"},
      {item(R"("use")", "", R"([{"repr": {"int": "u8"}}])"), "missing field `kind` at line 1 column 133"},
  };
  // The whole message is compared, so a wrong member name and a shifted column both fail.
  for (const auto& c : cases) {
    auto r = read_rustdoc_document("p", head + c.item + "}}");
    ASSERT_FALSE(r.has_value()) << c.item;
    EXPECT_EQ(r.error().text(), "rustdoc JSON parse failed for `p`: " + c.error) << c.item;
  }

  // Members read as they come: the last repeat stands, and a raw pointer
  // has no lifetime to read.
  const std::string kept = item(R"("use")", "",
                                R"([{"repr": {"kind": "c", "int": "u8", "int": "u16"}}, {"must_use": {"reason": "a", "reason": "b"}}])");
  auto ok = read_rustdoc_document("p", head + kept + "}}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  ASSERT_EQ(ok->index.at(0).attrs.size(), 2u);
  // The second `int` replaces the first, where a repeated `name` or `sig` in the table above is
  // refused.
  EXPECT_EQ(ok->index.at(0).attrs[0].repr_int, "u16");
  EXPECT_EQ(ok->index.at(0).attrs[1].text, "b");
  // In borrowed_ref a repeated `lifetime` is an error. Here the same member is skipped unread: two
  // of them, both numbers, do no harm, and `is_mutable` still arrives.
  auto raw = read_rustdoc_document(
      "p", head + function(R"({"raw_pointer": {"type": {"generic": "T"}, "is_mutable": true, "lifetime": 1, "lifetime": 2}})") + "}}");
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_TRUE(raw->index.at(0).function->inputs.at(0).second.is_mutable);

  // Entries of the paths table are checked like items: an empty one fails on its first required
  // member, `path`.
  auto summary = read_rustdoc_document("p", R"({"format_version": 60, "index": {}, "paths": {"1": {}}})");
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().text(), "rustdoc JSON parse failed for `p`: missing field `path` at line 1 column 54");
}

}  // namespace
}  // namespace tamrow::rust_indexer
