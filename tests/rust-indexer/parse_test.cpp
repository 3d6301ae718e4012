#include "rust-indexer/parse.hpp"
#include "rust-indexer/support.hpp"

#include <gtest/gtest.h>

namespace tamrow::rust_indexer {
namespace {

using testing::rust::read_fixture;

constexpr std::string_view kMissing =
    "rustdoc JSON parse failed for `p`: missing field `_format_version` at line 1 column 2";

TEST(FormatCheck, Table) {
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
  EXPECT_TRUE(load->deprecated);
  ASSERT_TRUE(load->function.has_value());
  EXPECT_TRUE(load->function->header.is_unsafe);
  EXPECT_EQ(load->function->header.abi.kind, rustdoc::Abi::Kind::C);
  EXPECT_TRUE(load->function->header.abi.unwind);

  const rustdoc::Item* impl = crate->find(6);
  ASSERT_NE(impl, nullptr);
  ASSERT_TRUE(impl->impl && impl->impl->trait);
  EXPECT_EQ(impl->impl->trait->path, "fmt::Display");
  EXPECT_EQ(crate->paths.at(3).path, (std::vector<std::string>{"geo_lib", "geo", "Point"}));
}

TEST(RustdocReader, TheVersionIsJudgedBeforeTheShape) {
  // A newer format whose items look different is a version mismatch, not a
  // shape error, wherever `format_version` stands.
  const std::string odd_item = R"("index": {"1": {"id": 1, "crate_id": 0, "visibility": "public", "attrs": []}})";
  auto newer = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 61})");
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().kind, IndexerError::Kind::FormatVersionMismatch);
  EXPECT_EQ(newer.error().emitted, 61u);

  auto same = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 60})");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().text(), "rustdoc JSON parse failed for `p`: missing field `inner` at line 1 column 78");

  // A syntax fault after the shape error still comes first.
  auto broken = read_rustdoc_document("p", "{" + odd_item + R"(, "paths": {}, "format_version": 60,})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().text().find("trailing comma"), std::string::npos) << broken.error().text();

  auto no_index = read_rustdoc_document("p", R"({"paths": {}, "format_version": 60})");
  ASSERT_FALSE(no_index.has_value());
  EXPECT_EQ(no_index.error().text(), "rustdoc JSON parse failed for `p`: missing field `index`");
}

TEST(RustdocReader, ShapeErrorsNameTheFieldAndPlace) {
  const std::string head = R"({"format_version": 60, "paths": {}, "index": {"1": )";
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
    EXPECT_NE(r.error().text().find(c.fragment), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(" at line 1 column "), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tamrow::rust_indexer
