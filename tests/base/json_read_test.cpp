/*
 * Checks how C++ types are read from JSON and written back through the descriptions in the fixture
 * namespace: records, named enums, and variants tagged inside or outside their data. Reading goes
 * one of two ways: from_text works on the text and can report positions, while from_value works on
 * an already parsed value and has none. The same input can fail differently on the two, so
 * text_error and value_error run tables against each and compare whole messages. Writing is
 * checked by exact text and by round trips. The descriptions are function-local statics, built on
 * first use and shared by the tests.
 */
#include "base/json_read.hpp"
#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fixture {

namespace json = tamrow::json;

// The type alone makes device optional: an absent key and a null both leave it empty. The other
// three members are required, and the first one missing in declared order is reported, so an empty
// object complains of page.
struct Page {
  std::uint32_t page = 0;
  float page_width = 0;
  std::optional<std::string> device;
  std::vector<std::uint32_t> sizes;
  bool operator==(const Page&) const = default;
};
// The Tag argument lets argument-dependent lookup find this overload from tamrow::json, because
// Tag<Page> brings in the namespace of Page; moved elsewhere, it could go unseen. "OcrPage" is the
// name error messages show, and the order of the field calls sets both the array positions and the
// order of output.
const json::Record<Page>& json_record(json::Tag<Page>) {
  static const auto r = json::Record<Page>("OcrPage")
                            .field("page", &Page::page)
                            .field("page_width", &Page::page_width)
                            .field("device", &Page::device)
                            .field("sizes", &Page::sizes);
  return r;
}

struct Strict {
  std::int32_t a = 0;
  std::string b = "default";
};
// A missing b keeps its initializer, but its type is not optional, so null is refused. Unknown
// keys are refused here, where Page skips them.
const json::Record<Strict>& json_record(json::Tag<Strict>) {
  static const auto r = json::Record<Strict>("Strict")
                            .field("a", &Strict::a)
                            .field("b", &Strict::b, json::MayBeAbsent)
                            .deny_unknown();
  return r;
}

enum class Function { Supporting, Mentioning, Contrasting };
// This enum and the next two have three, two and one names, because the message for an unknown
// name is worded for each: a list after "one of", a pair joined by "or", and a single name.
const json::EnumNames<Function>& json_enum(json::Tag<Function>) {
  static const json::EnumNames<Function> n{
      {{Function::Supporting, "supporting"}, {Function::Mentioning, "mentioning"}, {Function::Contrasting, "contrasting"}}};
  return n;
}
enum class Two { A, B };
const json::EnumNames<Two>& json_enum(json::Tag<Two>) {
  static const json::EnumNames<Two> n{{{Two::A, "a"}, {Two::B, "b"}}};
  return n;
}
enum class One { Only };
const json::EnumNames<One>& json_enum(json::Tag<One>) {
  static const json::EnumNames<One> n{{{One::Only, "only"}}};
  return n;
}

struct Scan {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> key;
  bool operator==(const Scan&) const = default;
};
struct Persist {
  // std::variant compares with == only if its alternatives do, so even a struct without members
  // needs the operator.
  bool operator==(const Persist&) const = default;
};
struct Box {
  std::array<float, 4> bbox{};
  bool operator==(const Box&) const = default;
};
using Progress = std::variant<Scan, Persist, Box>;

// Scan and Box get plain functions, not json_record overloads, as Progress passes their records in
// by hand. SkipIfNone acts on writing: an empty key is left out instead of written as null.
const json::Record<Scan>& scan_record() {
  static const auto r = json::Record<Scan>("Scan")
                            .field("done", &Scan::done)
                            .field("total", &Scan::total)
                            .field("key", &Scan::key, json::SkipIfNone);
  return r;
}
const json::Record<Box>& box_record() {
  static const auto r = json::Record<Box>("Box").field("bbox", &Box::bbox);
  return r;
}
// The value under "phase" picks the variant. "SyncProgress" is joined with the record's name in
// errors, as in SyncProgress::Scan. Persist is given a name but no record, since it carries no
// data.
const json::Tagged<Progress>& json_tagged(json::Tag<Progress>) {
  static const auto t = json::Tagged<Progress>("SyncProgress", "phase")
                            .variant<Scan>("scan", scan_record())
                            .unit<Persist>("persist", "Persist")
                            .variant<Box>("box", box_record());
  return t;
}

struct Stream {
  std::vector<Progress> items;
};
const json::Record<Stream>& json_record(json::Tag<Stream>) {
  static const auto r = json::Record<Stream>("Stream").field("items", &Stream::items);
  return r;
}

struct Out {
  std::string name;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> note;
  float score = 0;
  float wide = 0;
  std::vector<std::string> tags;
  Function function = Function::Supporting;
  Progress progress;
};
const json::Record<Out>& json_record(json::Tag<Out>) {
  static const auto r = json::Record<Out>("Out")
                            .field("name", &Out::name)
                            .field("elapsed_ms", &Out::elapsed_ms, json::SkipIfNone)
                            .field("note", &Out::note)
                            .field("score", &Out::score)
                            .field("wide", &Out::wide, json::WideF32)
                            .field("tags", &Out::tags, json::SkipIfEmpty)
                            .field("function", &Out::function)
                            .field("progress", &Out::progress);
  return r;
}

struct Court {
  std::string name;
  bool operator==(const Court&) const = default;
};
struct Gone {
  bool operator==(const Gone&) const = default;
};
using Ident = std::variant<Court, Gone, std::string>;
const json::Record<Court>& court_record() {
  static const auto r = json::Record<Court>("Court").field("name", &Court::name);
  return r;
}
// Here the variant name is the outer key, as in {"court":{"name":"x"}}. A unit variant is written
// as a bare string, and a newtype one holds its value directly, without a record.
const json::Tagged<Ident>& json_tagged(json::Tag<Ident>) {
  static const auto t = json::Tagged<Ident>::externally_tagged("Ident")
                            .variant<Court>("court", court_record())
                            .unit<Gone>("gone", "Gone")
                            .newtype<std::string>("doi", "Doi");
  return t;
}

}  // namespace fixture

namespace tamrow::json {
namespace {

using fixture::Page;

// Gives "<ok>" on success, so a row that should fail shows up as a mismatch instead of asking a
// successful result for its error.
template <class T>
std::string text_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// Goes through parse() first, so positions and repeated keys are gone before from_value sees the
// input. A text that does not parse gets its own mark, so its message cannot pass for a reading
// error.
template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  if (!v) return "<bad fixture: " + v.error().message() + ">";
  auto r = from_value<T>(*v);
  return r ? std::string("<ok>") : r.error().message();
}

struct Case {
  const char* in;
  const char* want;
};

TEST(JsonRecord, ObjectFormReads) {
  // Keys may come in any order, and the unknown "extra" is skipped with everything nested in it.
  auto p = from_text<Page>(R"({"sizes":[3,4],"extra":{"deep":[1,{"x":null}]},"page_width":0.9,"page":7})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Page{7, 0.9f, std::nullopt, {3, 4}}));
  auto q = from_text<Page>(R"({"page":1,"page_width":2,"device":null,"sizes":[]})");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_FALSE(q->device.has_value());
  EXPECT_EQ(q->page_width, 2.0f);
}

TEST(JsonRecord, TextErrorsCarryPositions) {
  // A scalar of the wrong kind is placed at its last byte: in {"page":"x"} the string ends at
  // column 11. A list or object is placed before it is entered, at column 8, the colon. A missing
  // field is placed at the closing brace, and a repeated one at the end of its second key. For an
  // integer field 3.0 is refused although it is whole.
  const Case cases[] = {
      {R"({"page_width":2.5})", "missing field `page` at line 1 column 18"},
      {R"({})", "missing field `page` at line 1 column 2"},
      {R"({"page":1,"page_width":1})", "missing field `sizes` at line 1 column 25"},
      {R"({"page":1,"page":2})", "duplicate field `page` at line 1 column 16"},
      {R"({"page":"x"})", R"(invalid type: string "x", expected u32 at line 1 column 11)"},
      {R"({"page":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected u32 at line 1 column 16)"},
      {R"({"page":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"page":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"page":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 11"},
      {R"({"page":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 12"},
      {R"({"page":null})", "invalid type: null, expected u32 at line 1 column 12"},
      {R"({"page":true})", "invalid type: boolean `true`, expected u32 at line 1 column 12"},
      {R"({"page":[1]})", "invalid type: sequence, expected u32 at line 1 column 8"},
      {R"({"page":{}})", "invalid type: map, expected u32 at line 1 column 8"},
      {R"({"page":1,"device":5})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"page":1,"sizes":{}})", "invalid type: map, expected a sequence at line 1 column 18"},
      {R"({"page":1,"page_width":"w"})", R"(invalid type: string "w", expected f32 at line 1 column 26)"},
      {R"("x")", R"(invalid type: string "x", expected struct OcrPage at line 1 column 3)"},
      {R"(5)", "invalid type: integer `5`, expected struct OcrPage at line 1 column 1"},
      {R"([1, 2.5])", "invalid length 2, expected struct OcrPage with 4 elements at line 1 column 8"},
      {R"([1,2.5,null,[],5])", "trailing characters at line 1 column 16"},
      {"{\"page\":1,\n\"page\":2}", "duplicate field `page` at line 2 column 6"},
      {R"({"page":1,"page_width":1,"sizes":[]} x)", "trailing characters at line 1 column 38"},
      {R"({"page":1)", "EOF while parsing an object at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Page>(c.in), c.want) << c.in;
}

TEST(JsonRecord, ValueErrorsHaveNoPositions) {
  // An array that is too long is reported by its length here; from text, the fifth element is
  // simply trailing characters.
  const Case cases[] = {
      {R"({"page_width":2.5})", "missing field `page`"},
      {R"({"page":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"page":[1]})", "invalid type: sequence, expected u32"},
      {R"("x")", R"(invalid type: string "x", expected struct OcrPage)"},
      {R"([1])", "invalid length 1, expected struct OcrPage with 4 elements"},
      {R"([1,2.5,null,[],5])", "invalid length 5, expected fewer elements in array"},
      // The parse already kept the last of equal keys.
      {R"({"page":1,"page":2,"page_width":1,"sizes":[]})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Page>(c.in), c.want) << c.in;
}

TEST(JsonRecord, ArrayFormReadsByPosition) {
  // Positions follow the declared order. Device needs its own element, null if empty, as later
  // fields would otherwise shift.
  auto p = from_text<Page>(R"([1, 2.5, "cpu", [9]])");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Page{1, 2.5f, std::string("cpu"), {9}}));
}

// An array may stop before trailing fields that are not required only when
// the reader opts in; a variant's own fields stay one element each.
TEST(JsonRecord, ShortArraysKeepTrailingDefaultsOnlyWhenTheReaderOptsIn) {
  using tamrow::json::PositionalRecords;
  struct ShortCase {
    const char* in;
    PositionalRecords mode;
    std::string want;  // "<ok>" or the error
    int a = 0;
    std::string b = "default";
  };
  // [5] stops before b, which may be absent, so the opt-in accepts it and b stays "default". []
  // also lacks the required a and fails even in that mode. A third element is refused as well: the
  // mode allows fewer elements, not more.
  const ShortCase cases[] = {
      {"[5]", PositionalRecords::Strict, "invalid length 1, expected struct Strict with 2 elements at line 1 column 3"},
      {"[5]", PositionalRecords::TrailingDefaults, "<ok>", 5},
      {R"([5,"x"])", PositionalRecords::TrailingDefaults, "<ok>", 5, "x"},
      {"[]", PositionalRecords::TrailingDefaults, "invalid length 0, expected struct Strict with 2 elements at line 1 column 2"},
      {R"([5,"x",1])", PositionalRecords::TrailingDefaults, "trailing characters at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Declared inside the loop so that a successful row finds the initializer of b, not a value
    // left by an earlier row.
    fixture::Strict out;
    auto r = tamrow::json::decode_text_first(
        c.in, [&](tamrow::json::Source& s) { return tamrow::json::decode(s, out); }, c.mode);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.want);
    if (r) {
      EXPECT_EQ(out.a, c.a);
      EXPECT_EQ(out.b, c.b);
    }
  }
  // `sizes` is required: the page may not stop before it.
  fixture::Page page;
  auto short_page = tamrow::json::decode_text_first(
      "[1,2.5]", [&](tamrow::json::Source& s) { return tamrow::json::decode(s, page); },
      PositionalRecords::TrailingDefaults);
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().message(), "invalid length 2, expected struct OcrPage with 4 elements at line 1 column 7");
  // Scan's `key` is optional, but a tagged variant's fields are read strictly.
  fixture::Progress progress;
  // The length in the message leaves out the tag: 1 and 2 fill two of Scan's three fields.
  auto scan = tamrow::json::decode_text_first(
      R"(["scan",1,2])", [&](tamrow::json::Source& s) { return tamrow::json::decode(s, progress); },
      PositionalRecords::TrailingDefaults);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "invalid length 2, expected struct variant SyncProgress::Scan with 3 elements");
}

TEST(JsonRecord, DenyUnknownAndMayBeAbsent) {
  auto s = from_text<fixture::Strict>(R"({"a":-5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->a, -5);
  EXPECT_EQ(s->b, "default");
  // Column 12 is the end of the key zzz, so the error points at the key and not at its value.
  EXPECT_EQ(text_error<fixture::Strict>(R"({"a":1,"zzz":2})"),
            "unknown field `zzz`, expected `a` or `b` at line 1 column 12");
  EXPECT_EQ(text_error<fixture::Strict>(R"({"a":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
  // A field that may be absent still refuses null.
  EXPECT_EQ(text_error<fixture::Strict>(R"({"a":1,"b":null})"),
            "invalid type: null, expected a string at line 1 column 15");
}

TEST(JsonRecord, IntegerRangesAndFloatNarrowing) {
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  // 2^64 fits no integer kind, so the parser makes it a double and the error is one of type, not
  // of range. 2^63 below still fits an unsigned integer, which is why i64 reports an invalid value
  // for it.
  EXPECT_EQ(text_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
  EXPECT_EQ(text_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(text_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(from_text<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(text_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(text_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(text_error<Usize>("-1"), "invalid value: integer `-1`, expected usize at line 1 column 2");
  EXPECT_EQ(text_error<std::uint32_t>("-0"), "invalid type: floating point `-0.0`, expected u32 at line 1 column 2");
  EXPECT_EQ(from_text<float>("0.9").value(), 0.9f);
  EXPECT_EQ(from_text<float>("3").value(), 3.0f);
  // Too large for a float but not for a double, so it narrows to infinity without an error; 1e400
  // already fails in the parser.
  EXPECT_EQ(from_text<float>("1e300").value(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(from_text<float>("-3.4028235e38").value(), -std::numeric_limits<float>::max());
  EXPECT_EQ(from_text<double>("7").value(), 7.0);
  EXPECT_EQ(text_error<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean at line 1 column 6)");
  using Bbox = std::array<float, 4>;
  EXPECT_EQ(text_error<Bbox>("[1,2,3]"),
            "invalid length 3, expected an array of length 4 at line 1 column 7");
}

TEST(JsonEnum, StringOrOneKeyObject) {
  EXPECT_EQ(from_text<fixture::Function>(R"("mentioning")").value(), fixture::Function::Mentioning);
  EXPECT_EQ(from_text<fixture::Function>(R"({"contrasting":null})").value(), fixture::Function::Contrasting);
  // Text and value reports differ for the same input. From text, 5 cannot begin an enum and gives
  // just "expected value"; a second key fails at column 18, the end of the null, after which the
  // object had to close. From a value, the message names the type found or asks for a single key.
  const Case text_cases[] = {
      {R"("x")", "unknown variant `x`, expected one of `supporting`, `mentioning`, `contrasting` at line 1 column 3"},
      {R"(5)", "expected value at line 1 column 1"},
      {R"(null)", "expected value at line 1 column 1"},
      {R"({"supporting":1})", "invalid type: integer `1`, expected unit at line 1 column 15"},
      {R"({"supporting":null,"x":1})", "expected value at line 1 column 18"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_error<fixture::Function>(c.in), c.want) << c.in;
  const Case value_cases[] = {
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({"supporting":null,"mentioning":null})", "invalid value: map, expected map with a single key"},
      {R"({"x":null})", "unknown variant `x`, expected one of `supporting`, `mentioning`, `contrasting`"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_error<fixture::Function>(c.in), c.want) << c.in;
  EXPECT_EQ(text_error<fixture::Two>(R"("c")"), "unknown variant `c`, expected `a` or `b` at line 1 column 3");
  EXPECT_EQ(text_error<fixture::One>(R"("c")"), "unknown variant `c`, expected `only` at line 1 column 3");
}

TEST(JsonTagged, TagAnywhereAndUnitVariant) {
  // The tag comes last here, so done and total must be kept until the variant is known and then
  // read as fields of Scan.
  auto scan = from_text<fixture::Progress>(R"({"done":1,"total":2,"phase":"scan"})");
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(*scan, fixture::Progress(fixture::Scan{1, 2, std::nullopt}));
  auto persist = from_text<fixture::Progress>(R"({"extra":[1],"phase":"persist"})");
  ASSERT_TRUE(persist) << persist.error().message();
  EXPECT_TRUE(std::holds_alternative<fixture::Persist>(*persist));
  // In the array form the tag is the first element and the fields follow in declared order, so "k"
  // lands in key.
  auto positional = from_text<fixture::Progress>(R"(["scan",3,4,"k"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional, fixture::Progress(fixture::Scan{3, 4, "k"}));
  auto from_val = from_value<fixture::Progress>(*parse(R"({"total":2,"done":1,"phase":"scan"})"));
  ASSERT_TRUE(from_val);
  EXPECT_EQ(*from_val, fixture::Progress(fixture::Scan{1, 2, std::nullopt}));
}

TEST(JsonTagged, Errors) {
  // Errors about the tag itself keep a position: "nope" ends at column 15. An empty array counts
  // as a missing tag, not as a wrong length. Once the variant is chosen, too few and too many
  // elements are worded differently, as the two rows for scan arrays and the two for bbox lengths
  // show.
  const Case cases[] = {
      {R"({"phase":"nope"})", "unknown variant `nope`, expected one of `scan`, `persist`, `box` at line 1 column 15"},
      {R"({"done":1})", "missing field `phase` at line 1 column 10"},
      {R"({"phase":"scan","phase":"scan"})", "duplicate field `phase` at line 1 column 23"},
      {R"({"phase":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"("scan")", R"(invalid type: string "scan", expected internally tagged enum SyncProgress at line 1 column 6)"},
      {R"([])", "missing field `phase` at line 1 column 2"},
      // The variant's own members are read from a buffered copy: at the top
      // level their errors carry no position.
      {R"({"phase":"scan","done":"x"})", R"(invalid type: string "x", expected u64)"},
      {R"({"phase":"scan","done":1})", "missing field `total`"},
      {R"({"phase":"scan","done":1,"done":2,"total":1})", "duplicate field `done`"},
      {R"({"phase":"scan","total":1,"done":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["scan",1])", "invalid length 1, expected struct variant SyncProgress::Scan with 3 elements"},
      {R"(["scan",1,2,null,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"phase":"box","bbox":[1,2,3,4,5]})", "invalid length 5, expected 4 elements in sequence"},
      {R"({"phase":"box","bbox":[1,2,3]})", "invalid length 3, expected an array of length 4"},
      {R"({"phase":"box","bbox":"b"})", R"(invalid type: string "b", expected an array of length 4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<fixture::Progress>(c.in), c.want) << c.in;
}

TEST(JsonTagged, NestedErrorsTakeTheEnclosingPosition) {
  // The inner object ends at column 37, but the error takes its position from the list around it,
  // whose closing bracket is at column 38. In the second text the list closes at column 47 in the
  // same way.
  EXPECT_EQ(text_error<fixture::Stream>(R"({"items":[{"phase":"scan","done":"x"}]})"),
            R"(invalid type: string "x", expected u64 at line 1 column 38)");
  EXPECT_EQ(text_error<fixture::Stream>(R"({"items":[{"phase":"persist"},{"phase":"scan"}]})"),
            "missing field `done` at line 1 column 47");
}

TEST(JsonExternal, VariantsWithAndWithoutData) {
  // The written member is the form to_text settles on, which may differ from the input: gone with
  // a null turns into a bare string, the array form of Court into an object, and unknown members
  // drop out.
  struct Ok {
    const char* in;
    fixture::Ident want;
    const char* written;
  };
  const Ok oks[] = {
      {R"("gone")", fixture::Gone{}, R"("gone")"},
      {R"({"gone":null})", fixture::Gone{}, R"("gone")"},
      {R"({"court":{"name":"x","other":1}})", fixture::Court{"x"}, R"({"court":{"name":"x"}})"},
      {R"({"court":["x"]})", fixture::Court{"x"}, R"({"court":{"name":"x"}})"},
      {R"({"doi":"10.1/x"})", std::string("10.1/x"), R"({"doi":"10.1/x"})"},
  };
  for (const auto& c : oks) {
    auto r = from_text<fixture::Ident>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
    EXPECT_EQ(to_text(*r), c.written);
  }
  // A bare name is enough only for a unit variant; court and doi need data. Errors inside the data
  // keep their own position, unlike those of Progress, because the name comes before the data and
  // nothing has to be held back.
  const Case text_cases[] = {
      {R"("court")", "invalid type: unit variant, expected struct variant"},
      {R"("doi")", "invalid type: unit variant, expected newtype variant"},
      {R"({"court":5})", "invalid type: integer `5`, expected struct variant Ident::Court at line 1 column 10"},
      {R"({"court":{}})", "missing field `name` at line 1 column 11"},
      {R"({"doi":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"x":1})", "unknown variant `x`, expected one of `court`, `gone`, `doi` at line 1 column 4"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_error<fixture::Ident>(c.in), c.want) << c.in;
  EXPECT_EQ(value_error<fixture::Ident>(R"({"court":5})"), "invalid type: integer `5`, expected struct variant");
  EXPECT_EQ(value_error<fixture::Ident>(R"({"court":{"name":"y"}})"), "<ok>");
}

TEST(JsonWriteRecord, DeclaredOrderAndOmissions) {
  fixture::Out o;
  o.name = "n";
  o.score = 0.9f;
  o.wide = 0.9f;
  o.function = fixture::Function::Contrasting;
  o.progress = fixture::Scan{1, 2, std::nullopt};
  // The unset elapsed_ms and the empty tags are left out while note becomes null, and the order is
  // that of the field calls. Both floats hold 0.9f: score is written with just the digits that
  // identify the float, wide as the double it equals, 0.8999999761581421.
  EXPECT_EQ(to_text(o),
            R"({"name":"n","note":null,"score":0.9,"wide":0.8999999761581421,"function":"contrasting",)"
            R"("progress":{"phase":"scan","done":1,"total":2}})");
  o.elapsed_ms = 12;
  o.note = "x";
  o.tags = {"t"};
  o.progress = fixture::Persist{};
  EXPECT_EQ(to_text(o),
            R"({"name":"n","elapsed_ms":12,"note":"x","score":0.9,"wide":0.8999999761581421,"tags":["t"],)"
            R"("function":"contrasting","progress":{"phase":"persist"}})");
}

TEST(JsonWriteRecord, RoundTrip) {
  // The floats in this test are exact in binary, so == holds without any tolerance. The pretty
  // form also checks that reading accepts the white space it adds.
  const Page p{3, 0.25f, std::string("gpu"), {1, 2}};
  auto back = from_text<Page>(to_text(p, Style::Pretty));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
  const fixture::Progress prog = fixture::Box{{1.5f, 2, 3, 4}};
  auto again = from_text<fixture::Progress>(to_text(prog));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, prog);
  auto as_value = to_value(p);
  EXPECT_EQ(write(as_value), R"({"page":3,"page_width":0.25,"device":"gpu","sizes":[1,2]})");
}

TEST(JsonMessages, FoundStringsAreQuotedLikeLiterals) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // The length is given because the text begins with a zero byte, where a plain literal would end.
  // Zero has a short escape; 0x1b has only the numeric form.
  EXPECT_EQ(debug_quoted(std::string("\x00\x1b", 2)), R"("\0\u{1b}")");
  // The accented letter and the ordinary space stay as they are; the no-break space and the line
  // separator, hard to tell by eye, are written by number.
  EXPECT_EQ(debug_quoted("caf\u00e9 \u00a0\u2028"), "\"caf\u00e9 \\u{a0}\\u{2028}\"");
  EXPECT_EQ(debug_quoted("it's"), "\"it's\"");
}

// The short escapes other quoted forms share: the quote escaped is the one
// the text stands between, and a character without a short escape is left
// to the caller, untouched.
TEST(JsonMessages, ShortEscapesFollowTheQuoteAndLeaveTheRestToTheCaller) {
  struct Case {
    char32_t c;
    char32_t quote;
    bool escaped;
    const char* out;
  };
  const Case cases[] = {
      {U'\'', U'\'', true, "\\'"},   {U'"', U'\'', false, ""},   {U'"', U'"', true, "\\\""},
      {U'\'', U'"', false, ""},        {U'\\', U'"', true, "\\\\"}, {0, U'"', true, "\\0"},
      {U'\t', U'"', true, "\\t"},     {U'\x1b', U'"', false, ""}, {U'\u00e9', U'"', false, ""},
  };
  for (const auto& c : cases) {
    // Starts with "<" so the comparison also shows that earlier text is kept and that a character
    // without a short escape adds nothing.
    std::string out = "<";
    EXPECT_EQ(append_debug_escape(out, c.c, c.quote), c.escaped) << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(out, std::string("<") + c.out) << static_cast<std::uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace tamrow::json
