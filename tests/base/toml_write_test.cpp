/*
 * Checks the exact text written for floats, strings, keys and whole tables, and parses much of it
 * again to see that the values survive. The layout tests build a Table by hand and compare the
 * output of to_toml with a fixed document, which is then also used as input for a second write.
 * The last test takes a struct through write_sample, to_toml, read_document and read_record and
 * expects an equal struct, so the writer and the field table must agree on keys and types.
 */
#include "base/toml_write.hpp"

#include "base/toml_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tamrow::toml {
namespace {

// Whole numbers keep a trailing `.0`, because without it TOML would read them back as integers.
TEST(TomlWrite, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  // The plain form holds for 1e20 and 1e-7, while -1e21 and 1.5e-8 already take an exponent.
  // 999999999999999900000.0 is stored as the double just below 1e21, 131072 less, and is written
  // out in full. A NaN loses its sign, so both NaN cases give `nan`.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {66.66666666666666, "66.66666666666666"},
      {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      // Past the plain range the exponent form is shorter, and the plain
      // one would be longer than a reader accepts.
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {-1e21, "-1e21"},
      {1.5e-8, "1.5e-8"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {999999999999999900000.0, "999999999999999868928.0"},
      // Single-precision values are written widened to double precision.
      {static_cast<double>(0.8f), "0.800000011920929"},
      {static_cast<double>(0.3f), "0.30000001192092896"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.text);
    // Every form reads back to the same value.
    auto doc = parse(std::string("x = ") + format_float(c.value));
    ASSERT_TRUE(doc.has_value()) << c.text;
    double back = doc->root.as_table().find("x")->as_float();
    // NaN never equals itself, so it needs its own check.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(back, c.value) << c.text;
      // Equality treats -0.0 and 0.0 as the same, so the sign is compared separately.
      EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    }
  }
}

TEST(TomlWrite, StringFormsReadBackUnchanged) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Double quotes are the usual form. Text holding quotes or backslashes moves to single quotes,
  // which need no escapes, unless it also holds an apostrophe, as `it's "x"` does. A line feed
  // selects triple quotes with a line break after the opening; TOML drops that first break, so
  // text that begins with one keeps its own.
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"", "\"\""},
      {"tab\tinside", "\"tab\tinside\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"C:\\dir", "'C:\\dir'"},
      {"it's \"x\"", "\"it's \\\"x\\\"\""},
      {"bell\x07", "\"bell\\u0007\""},
      {"del\x7F", "\"del\\u007f\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"two\nlines", "\"\"\"\ntwo\nlines\"\"\""},
      {"\nleading break", "\"\"\"\n\nleading break\"\"\""},
      {"ends in quote\"\n\"", "\"\"\"\nends in quote\\\"\n\\\"\"\"\""},
      {"a\\b\r\nc'''", "\"\"\"\na\\\\b\\r\nc'''\"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_string(c.text), c.written);
    auto doc = parse("s = " + format_string(c.text));
    ASSERT_TRUE(doc.has_value()) << c.written << "\n" << doc.error().render();
    EXPECT_EQ(doc->root.as_table().find("s")->as_string(), c.text) << c.written;
  }
}

TEST(TomlWrite, KeysAreBareOnlyWhenTheyCanBe) {
  EXPECT_EQ(format_key("citekey_algorithm_version"), "citekey_algorithm_version");
  EXPECT_EQ(format_key("A-z_09"), "A-z_09");
  // Left bare, the dot would split this into key `2020` inside table `smith`.
  EXPECT_EQ(format_key("smith.2020"), "\"smith.2020\"");
  EXPECT_EQ(format_key(""), "\"\"");
  EXPECT_EQ(format_key("two words"), "\"two words\"");
  EXPECT_EQ(format_key("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // Keys stay in double quotes and escape the quote, where format_string would switch to single
  // quotes.
  EXPECT_EQ(format_key("q\""), "\"q\\\"\"");

  Table t;
  t.set("a.b", Value(1));
  Table sub;
  sub.set("k", Value(true));
  t.set("my table", Value(std::move(sub)));
  // Quoting applies in headers as well as before an equals sign.
  EXPECT_EQ(to_toml(t), "\"a.b\" = 1\n\n[\"my table\"]\nk = true\n");
}

Table table(std::initializer_list<std::pair<const char*, Value>> items) {
  Table t;
  // Elements of an initializer list are const, so each value is copied. They are set in list
  // order, which the layout tests depend on.
  for (const auto& [k, v] : items) t.set(k, v);
  return t;
}

// Built in declaration order, the way the entry writer builds an entry.
Table entry_like() {
  Table root;
  root.set("schema_version", 1);
  root.set("key", "smith2020");
  // Tables are mixed in before doi on purpose. Plain values must be written ahead of any subtable
  // header, or they would belong to that subtable, so doi has to move up. record_ident, legal and
  // locator hold nothing but tables and get no header of their own.
  root.set("metadata",
           table({{"type", "article"},
                  {"title", "On \"things\""},
                  {"authors", Array{"Ada", "Bob"}},
                  {"year", 2020},
                  {"record_ident", table({{"legal", table({{"bluebook", table({{"case_name", "A v. B"},
                                                                                   {"volume", 5}})}})}})},
                  {"locator", table({{"page_span", table({{"page", 3},
                                                          {"start", static_cast<double>(0.8f)},
                                                          {"end", 1.0}})}})},
                  {"doi", "10.1/x"}}));
  root.set("pdf", table({{"present", false}}));
  // A list made up only of tables becomes repeated `[[supplements]]` sections. The integrity table
  // must directly follow its own element, since `[supplements.integrity]` attaches to the latest
  // one.
  root.set("supplements",
           Array{table({{"label", ""}, {"tags", Array{"one"}}, {"integrity", table({{"blake3", "abc"}})}}),
                 table({{"label", "b"}})});
  // An empty list has no element to give a header to, so it is written as `audits = []` among the
  // plain values. The empty zotero table does keep its header, so it is not lost.
  root.set("audits", Array{});
  root.set("zotero", Table{});
  // One non-table element is enough to keep mixed a plain array, with its table written inline.
  // The offset is in minutes: -450 is seven and a half hours behind, written `-07:30`, and
  // 500000000 nanoseconds become `.5`.
  root.set("embeddings", table({{"grid", Array{Array{1, 2}, Array{3}}},
                                {"mixed", Array{1, table({{"a", 1}})}},
                                {"at", DateTime{Date{1979, 5, 27}, Time{7, 32, 0, 500000000}, -450}}}));
  root.set("citekey_algorithm_version", 2);
  return root;
}

// Serves both as the expected output for entry_like and as the input of the stability test. A list
// with one element stays on one line; longer ones are broken up with a trailing comma, while lists
// inside them stay inline.
constexpr const char* kEntryText =
    "schema_version = 1\n"
    "key = \"smith2020\"\n"
    "audits = []\n"
    "citekey_algorithm_version = 2\n"
    "\n"
    "[metadata]\n"
    "type = \"article\"\n"
    "title = 'On \"things\"'\n"
    "authors = [\n"
    "    \"Ada\",\n"
    "    \"Bob\",\n"
    "]\n"
    "year = 2020\n"
    "doi = \"10.1/x\"\n"
    "\n"
    "[metadata.record_ident.legal.bluebook]\n"
    "case_name = \"A v. B\"\n"
    "volume = 5\n"
    "\n"
    "[metadata.locator.page_span]\n"
    "page = 3\n"
    "start = 0.800000011920929\n"
    "end = 1.0\n"
    "\n"
    "[pdf]\n"
    "present = false\n"
    "\n"
    "[[supplements]]\n"
    "label = \"\"\n"
    "tags = [\"one\"]\n"
    "\n"
    "[supplements.integrity]\n"
    "blake3 = \"abc\"\n"
    "\n"
    "[[supplements]]\n"
    "label = \"b\"\n"
    "\n"
    "[zotero]\n"
    "\n"
    "[embeddings]\n"
    "grid = [\n"
    "    [1, 2],\n"
    "    [3],\n"
    "]\n"
    "mixed = [\n"
    "    1,\n"
    "    { a = 1 },\n"
    "]\n"
    "at = 1979-05-27T07:32:00.5-07:30\n";

TEST(TomlWrite, DocumentLayout) {
  EXPECT_EQ(to_toml(entry_like()), kEntryText);
}

// The blank line separates a header from what comes before it, so the first header gets none.
// Table a holds only b, which leaves `[a.b]` as the first line.
TEST(TomlWrite, ADocumentThatStartsWithAHeaderHasNoLeadingBlankLine) {
  Table root;
  root.set("a", table({{"b", table({{"x", 1}})}}));
  root.set("list", Array{table({{"y", 2}})});
  EXPECT_EQ(to_toml(root), "[a.b]\nx = 1\n\n[[list]]\ny = 2\n");
  EXPECT_EQ(to_toml(Table{}), "");
}

TEST(TomlWrite, WriteReadWriteIsStable) {
  auto doc = parse(kEntryText);
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  EXPECT_EQ(to_toml(doc->root.as_table()), kEntryText);

  // Native date-times of every kind come back as they were written.
  const char* dates =
      "a = 1979-05-27T07:32:00Z\n"
      "b = 1979-05-27T07:32:00.123456789+01:00\n"
      "c = 1979-05-27T07:32:00\n"
      "d = 1979-05-27\n"
      "e = 07:32:00.25\n";
  auto d = parse(dates);
  ASSERT_TRUE(d.has_value());
  // `Z` must not turn into `+00:00`, and fractions keep exactly the digits they had: nine in b,
  // two in e.
  EXPECT_EQ(to_toml(d->root.as_table()), dates);
}

TEST(TomlWrite, ValuesNoTomlIntegerHolds) {
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer. One more is refused
  // instead of wrapping to a negative number.
  EXPECT_EQ(Value::from_u64(9223372036854775807ull)->as_integer(), 9223372036854775807ll);
  auto big = Value::from_u64(9223372036854775808ull);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "out-of-range value for u64 type");

  EXPECT_EQ(path_value("/lib/caf\xC3\xA9.pdf")->as_string(), "/lib/caf\xC3\xA9.pdf");
  // The byte FF never occurs in UTF-8, so the path has no faithful TOML string and is refused, not
  // altered.
  auto bad = path_value("/lib/\xFF.pdf");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

// A record written through the emitter and read back through the record
// reader comes back equal.
struct Sample {
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::uint32_t> year;
  float overlap = 0;
  std::uint64_t size = 0;
  bool operator==(const Sample&) const = default;
};

const Record<Sample> kSample{"struct Sample",
                             {
                                 req("title", &Sample::title, read_string),
                                 req("authors", &Sample::authors, seq_of(read_string)),
                                 opt("year", &Sample::year, read_u32),
                                 req("overlap", &Sample::overlap, read_f32),
                                 req("size", &Sample::size, read_u64),
                             }};

// The keys must match those in kSample, but their order affects only the text.
Table write_sample(const Sample& s) {
  Table t;
  t.set("title", s.title);
  // With no authors this stays an empty array and is still written, as the key is required on
  // reading.
  Array authors;
  for (const auto& a : s.authors) authors.emplace_back(a);
  t.set("authors", std::move(authors));
  // TOML has no null, so an empty year must leave no key behind; the reader then returns nullopt
  // for it.
  t.set_opt("year", s.year);
  // Widening a float to double is exact, so rounding on the way back gives the same float: 0.3f is
  // written as 0.30000001192092896 and read as 0.3f again.
  t.set("overlap", static_cast<double>(s.overlap));
  // The dereference requires a size of at most 2^63 - 1, which the second sample reaches exactly.
  t.set("size", *Value::from_u64(s.size));
  return t;
}

TEST(TomlWrite, RecordsRoundTrip) {
  const Sample samples[] = {
      {"", {}, std::nullopt, 0.0f, 0},
      {"Line one\nline \"two\" \\ end", {"O'Brien", "\"Quoted\""}, 4294967295u, 0.3f, 9223372036854775807ull},
      {"caf\xC3\xA9\t", {"x"}, 0u, -1.5e-7f, 1},
  };
  for (const auto& s : samples) {
    Table root;
    root.set("sample", write_sample(s));
    auto text = to_toml(root);
    auto back = read_document(text, [](const Value& r) {
      // The record is read from below the root, so the callback looks up its section first.
      return read_record(*r.as_table().find("sample"), kSample);
    });
    ASSERT_TRUE(back.has_value()) << text << back.error().render();
    EXPECT_EQ(*back, s) << text;
  }
}

}  // namespace
}  // namespace tamrow::toml
