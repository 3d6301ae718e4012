// Locators: the one-key variant table, the strict field table, the number
// conversions, and the section written back.

#include "cite/library/entry_toml.hpp"

#include "base/toml_read.hpp"
#include "base/toml_write.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tamrow::cite {
namespace {

// Parses a whole document and reads its top-level `locator`. The text must contain that key,
// because the result of find is dereferenced unchecked. EXPECT is used because ASSERT cannot
// return from a function with a result; unparsable text is recorded as a failure and then returned
// as an error, so callers never see a made-up locator.
toml::Read<Locator> read_doc(const std::string& doc_text) {
  auto doc = toml::parse(doc_text);
  EXPECT_TRUE(doc) << doc_text;
  if (!doc) return tl::unexpected(toml::error_at("unparsable test input", {}));
  return read_locator(*doc->root.as_table().find("locator"));
}

// Wraps a bare value as `locator = ...`, so the variants arrive as inline tables. Use read_doc
// directly for the `[locator]` section form.
toml::Read<Locator> read_value(const std::string& value) { return read_doc("locator = " + value + "\n"); }

TEST(LocatorRead, RefusesMalformedValuesWithTheirMessage) {
  const char* seven =
      "one of `page_span`, `section`, `chapter_section`, `outcome_measure`, `arm`, `label_section`, "
      "`lecture_segment`";
  // A known name given as a bare string fails differently from an unknown one, and names are
  // case-sensitive. Having two variants is an error even when both are valid. Extra fields are
  // reported together, not one at a time. For numbers, `1.5` for a u32 is the wrong type, while
  // `-1` is the right type with a value out of range, hence the different wording.
  struct Case {
    std::string value;
    std::string message;
  } cases[] = {
      {R"("section")", "invalid type: unit variant, expected struct variant"},
      {R"("nowhere")", std::string("unknown variant `nowhere`, expected ") + seven},
      {R"({ Section = { path = "1" } })", std::string("unknown variant `Section`, expected ") + seven},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {R"({ section = { path = "1" }, arm = { id = "a" } })", "wanted exactly 1 element, more than 1 element"},
      {"5", "wanted string or table"},
      {"[]", "wanted string or table"},
      {"{ page_span = { page = 1, start = 0, end = 1, extra = 2, more = 3 } }",
       "unexpected keys in table: extra, more, available keys: page, start, end"},
      {"{ chapter_section = {} }", "missing field `chapter`"},
      {R"({ lecture_segment = { session = "s", from_s = 1.5 } })",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({ lecture_segment = { session = "s", from_s = 1, to_s = -1 } })",
       "invalid value: integer `-1`, expected u32"},
      {"{ page_span = { page = -1, start = 0, end = 0 } }", "invalid value: integer `-1`, expected u32"},
      {R"({ page_span = { page = 1, start = "a", end = 1 } })", "invalid type: string \"a\", expected f32"},
      {R"({ section = "x" })", "invalid type: string \"x\", expected struct variant Locator::Section"},
      {"{ arm = 3 }", "invalid type: integer `3`, expected struct variant Locator::Arm"},
      {"{ label_section = { loinc = 34067 } }", "invalid type: integer `34067`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = read_value(c.value);
    ASSERT_FALSE(got) << c.value;
    // Only the message is compared; where in the text the error points is not checked here.
    EXPECT_EQ(got.error().message, c.message) << c.value;
  }
}

TEST(LocatorRead, AnEmptyLocatorSectionHasNoVariant) {
  // A section header with nothing under it is an empty table, so it must give the same error as
  // `{}` above.
  auto got = read_doc("[locator]\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "wanted exactly 1 element, found 0 elements");
}

TEST(LocatorRead, ReadsEachVariantAsGivenAndWritesItBack) {
  struct Case {
    // 0.8 is stored as a 32-bit float and written with the digits of that float,
    // 0.800000011920929, which reads back to the same value; 0.75 is exact and stays short. Fields
    // are written in a fixed order whatever the input order, as the chapter_section case shows,
    // and an absent to_s is left out. 4294967295 is the largest u32.
    std::string value;
    Locator want;
    const char* section;  // the written form under [metadata]
  } cases[] = {
      // integers become floats; start past end stays as given
      {"{ page_span = { page = 0, start = 7, end = 2 } }", PageSpan{0, 7.0f, 2.0f},
       "[metadata.locator.page_span]\npage = 0\nstart = 7.0\nend = 2.0\n"},
      {"{ page_span = { page = 3, start = 0.8, end = 0.75 } }", PageSpan{3, 0.8f, 0.75f},
       "[metadata.locator.page_span]\npage = 3\nstart = 0.800000011920929\nend = 0.75\n"},
      {R"({ section = { path = "2.3.1" } })", Section{"2.3.1"}, "[metadata.locator.section]\npath = \"2.3.1\"\n"},
      {R"({ chapter_section = { section = "b", chapter = "" } })", ChapterSection{"", "b"},
       "[metadata.locator.chapter_section]\nchapter = \"\"\nsection = \"b\"\n"},
      {R"({ outcome_measure = { id = "OM1" } })", OutcomeMeasure{"OM1"},
       "[metadata.locator.outcome_measure]\nid = \"OM1\"\n"},
      {R"({ arm = { id = "A" } })", Arm{"A"}, "[metadata.locator.arm]\nid = \"A\"\n"},
      {R"({ label_section = { loinc = "34067-9" } })", LabelSection{"34067-9"},
       "[metadata.locator.label_section]\nloinc = \"34067-9\"\n"},
      {R"({ lecture_segment = { session = "L3", from_s = 90 } })", LectureSegment{"L3", 90, std::nullopt},
       "[metadata.locator.lecture_segment]\nsession = \"L3\"\nfrom_s = 90\n"},
      {R"({ lecture_segment = { session = "L3", from_s = 90, to_s = 4294967295 } })",
       LectureSegment{"L3", 90, 4294967295u},
       "[metadata.locator.lecture_segment]\nsession = \"L3\"\nfrom_s = 90\nto_s = 4294967295\n"},
  };
  for (const auto& c : cases) {
    auto got = read_value(c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().render();
    EXPECT_EQ(*got, c.want) << c.value;

    // The locator is nested under metadata as in an entry file. Neither metadata nor locator has
    // plain values of its own here, so only the innermost header is printed.
    toml::Table meta;
    meta.set("locator", write_locator(*got));
    toml::Table doc;
    doc.set("metadata", std::move(meta));
    const std::string text = toml::to_toml(doc);
    EXPECT_EQ(text, c.section);

    auto parsed = toml::parse(text);
    ASSERT_TRUE(parsed);
    // The second read takes the section form, while the first took an inline table, so both
    // spellings are shown to give the same locator.
    auto again = read_locator(*parsed->root.as_table().find("metadata")->as_table().find("locator"));
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, c.want) << text;
  }
}

TEST(LocatorRead, NotANumberSurvivesTheRoundTrip) {
  auto got = read_value("{ page_span = { page = 1, start = nan, end = -inf } }");
  ASSERT_TRUE(got);
  const auto& span = std::get<PageSpan>(*got);
  EXPECT_TRUE(std::isnan(span.start));
  // Ordinary float comparison says NaN differs from itself. Locators must still compare equal to
  // themselves, or an entry holding one would never match its own reloaded copy.
  EXPECT_EQ(*got, *got);
  toml::Table doc;
  doc.set("locator", write_locator(*got));
  // TOML has its own words for these values, so they are written as bare nan and -inf and not as
  // strings.
  EXPECT_EQ(toml::to_toml(doc), "[locator.page_span]\npage = 1\nstart = nan\nend = -inf\n");
}

}  // namespace
}  // namespace tamrow::cite
