/*
 * Feeds TOML text through the record readers and checks either the value that comes out or the
 * wording and position of the error. Constant field tables tie keys to members of small structs;
 * read_document turns text into a tree and hands its root to a callback, which calls read_record
 * with one of those tables. Tests of whole records go through read_outer or read_holder. Others
 * call parse, a single reader or render_position directly, or build the tree by hand to reach
 * states that text cannot produce, such as a repeated key or an error with no position.
 */
#include "base/toml_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamrow::toml {
namespace {

// A small record family with the shapes the real files use: required and
// defaulted fields, exact integer ranges, an enumeration, lists, a nested
// record and a list of records.
enum class Color { Red, Green };
// Names match by exact case, so `Red` is refused. The order here is also the order in which an
// unknown-variant message lists the choices.
constexpr std::array<std::pair<std::string_view, Color>, 2> kColors{{{"red", Color::Red}, {"green", Color::Green}}};

struct Inner {
  std::string name;
  // Optional rather than defaulted, so that an absent year stays distinct from a written `year =
  // 0`.
  std::optional<std::uint32_t> year;
  bool operator==(const Inner&) const = default;
};

// The order of the fields matters twice: a record given as an array is filled in this order, so
// `["n", 2020]` sets name and then year, and missing fields are reported in it. The first string
// is the text that follows "expected" in a type error.
const Record<Inner> kInner{"struct Inner",
                           {
                               req("name", &Inner::name, read_string),
                               opt("year", &Inner::year, read_u32),
                           }};

// The member initializers are the values a `dflt` field keeps when its key is absent, so changing
// one changes what a short document reads as.
struct Outer {
  std::uint32_t version = 0;
  std::string key;
  Color color = Color::Red;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> items;
  std::uint64_t size = 0;
  std::size_t count = 0;
  float ratio = 0;
  bool flag = false;
  std::optional<std::string> sector;
  std::optional<std::string> path;
  // The one default here that differs from the zero or empty value of its type, so it shows
  // whether an absent key really leaves the initializer alone.
  std::uint32_t algo = 1;
  bool operator==(const Outer&) const = default;
};

// An absent `req` key is an error, an absent `dflt` key keeps the initializer from Outer, and an
// absent `opt` key leaves nullopt. With both version and key absent, version is the one reported
// because it is declared first.
const Record<Outer> kOuter{"struct Outer",
                           {
                               req("version", &Outer::version, read_u32),
                               req("key", &Outer::key, read_string),
                               dflt("color", &Outer::color, enum_of(kColors)),
                               dflt("tags", &Outer::tags, seq_of(read_string)),
                               dflt("inner", &Outer::inner, record_of(kInner)),
                               dflt("items", &Outer::items, seq_of(record_of(kInner))),
                               dflt("size", &Outer::size, read_u64),
                               dflt("count", &Outer::count, read_usize),
                               dflt("ratio", &Outer::ratio, read_f32),
                               dflt("flag", &Outer::flag, read_bool),
                               opt("sector", &Outer::sector, read_char),
                               opt("path", &Outer::path, read_path),
                               dflt("algo", &Outer::algo, read_u32),
                           }};

// The text goes in together with the callback, so an error raised deep inside read_record can
// still be rendered with its line, column and an excerpt.
Read<Outer> read_outer(std::string_view text) {
  return read_document(text, [](const Value& root) { return read_record(root, kOuter); });
}

// A data-carrying enumeration with a record per variant, one of which
// refuses unknown keys.
struct PageSpan {
  std::uint32_t page = 0;
  float start = 0;
  float end = 0;
  bool operator==(const PageSpan&) const = default;
};
struct Segment {
  std::string session;
  std::uint32_t from_s = 0;
  std::optional<std::uint32_t> to_s;
  bool operator==(const Segment&) const = default;
};
using Loc = std::variant<PageSpan, Segment>;

// With unknown keys denied, the message lists the strangers in document order and then the known
// keys in declaration order: zeta and alpha come out as "zeta, alpha", not sorted.
const Record<PageSpan> kPageSpan{"struct variant Loc::PageSpan",
                                 {
                                     req("page", &PageSpan::page, read_u32),
                                     req("start", &PageSpan::start, read_f32),
                                     req("end", &PageSpan::end, read_f32),
                                 },
                                 /*deny_unknown_keys=*/true};
// No deny flag here, so an extra key in a lecture_segment table is skipped and reading goes on to
// the fields that are missing.
const Record<Segment> kSegment{"struct variant Loc::Segment",
                               {
                                   req("session", &Segment::session, read_string),
                                   req("from_s", &Segment::from_s, read_u32),
                                   opt("to_s", &Segment::to_s, read_u32),
                               }};
// The positions are used as numbers by read_loc: index 0 must stay PageSpan and index 1 Segment.
// Shape::Struct means a variant needs a payload, which is why the bare string `loc = "page_span"`
// is refused as a unit variant.
constexpr std::array<Variant, 2> kLocVariants{{{"page_span", Shape::Struct}, {"lecture_segment", Shape::Struct}}};

// Reads in two steps. read_tag picks the variant from the table's single key and returns its index
// with the value below it; the matching record table then reads that value. For `{ lecture_segment
// = { session = "s", from_s = 5 } }` the index is 1 and the result holds a Segment.
Read<Loc> read_loc(const Value& v) {
  auto tag = read_tag(v, kLocVariants);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  const auto key = std::string(kLocVariants[tag->index].name);
  // Generic because the two record reads return different types, which both end up as a Loc. The
  // record reader sees only the payload, so the variant's key has to be added to the error's key
  // path here.
  auto wrap = [&](auto r) -> Read<Loc> {
    if (!r) return tl::unexpected(std::move(r.error()).in_key(key));
    return Loc(std::move(*r));
  };
  // Every index other than 0 falls through to Segment, so a new entry in kLocVariants needs a
  // branch of its own.
  if (tag->index == 0) return wrap(read_record(*tag->payload, kPageSpan));
  return wrap(read_record(*tag->payload, kSegment));
}

// Gives the variant a key to sit under, so that it can be written as a section such as
// `[loc.page_span]` or as an inline table.
struct Holder {
  std::optional<Loc> loc;
};
const Record<Holder> kHolder{"struct Holder", {opt("loc", &Holder::loc, read_loc)}};

Read<Holder> read_holder(std::string_view text) {
  return read_document(text, [](const Value& root) { return read_record(root, kHolder); });
}

// The message is the bare error text, without the position and excerpt that render() puts around
// it.
struct MessageCase {
  const char* text;
  const char* message;
};

// Nearly all these documents lack required root keys, yet the expected error is about something
// else. That works because present keys are read before absent ones are looked for: in `[inner]`
// with only a year, the missing name inside inner is met first and the missing version at the root
// is never reached. A reader that checked for missing fields up front would break most of this
// table.
TEST(TomlReadMessages, RecordFieldsAndValues) {
  const MessageCase cases[] = {
      // Missing fields: the first in declaration order, after every present key was read.
      {"", "missing field `version`"},
      {"version = 1", "missing field `key`"},
      {"key = \"k\"", "missing field `version`"},
      {"zzz = 1\n[other]\nx = 1", "missing field `version`"},
      {"[inner]\nyear = 1", "missing field `name`"},
      // Integer ranges.
      {"version = -1", "invalid value: integer `-1`, expected u32"},
      {"version = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"size = -1", "invalid value: integer `-1`, expected u64"},
      {"count = -5", "invalid value: integer `-5`, expected usize"},
      // Wrong kinds, with the value found described.
      {"version = \"7\"", "invalid type: string \"7\", expected u32"},
      {"version = 1.5", "invalid type: floating point `1.5`, expected u32"},
      {"version = 2.0", "invalid type: floating point `2.0`, expected u32"},
      {"version = nan", "invalid type: floating point `NaN`, expected u32"},
      {"version = -inf", "invalid type: floating point `-inf`, expected u32"},
      {"version = \"a\\\"b\\\\c\\td\\n\\u0001\"", "invalid type: string \"a\\\"b\\\\c\\td\\n\\u{1}\", expected u32"},
      {"key = 5", "invalid type: integer `5`, expected a string"},
      {"key = true", "invalid type: boolean `true`, expected a string"},
      {"key = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
      {"key = 07:32:00", "invalid type: map, expected a string"},
      {"key = []", "invalid type: sequence, expected a string"},
      {"key = {}", "invalid type: map, expected a string"},
      {"flag = 1", "invalid type: integer `1`, expected a boolean"},
      {"ratio = \"x\"", "invalid type: string \"x\", expected f32"},
      {"path = 3", "invalid type: integer `3`, expected path string"},
      {"sector = \"ab\"", "invalid value: string \"ab\", expected a character"},
      {"sector = \"\"", "invalid value: string \"\", expected a character"},
      {"sector = 1", "invalid type: integer `1`, expected a character"},
      // Lists.
      {"tags = \"a\"", "invalid type: string \"a\", expected a sequence"},
      {"tags = [\"a\", 1]", "invalid type: integer `1`, expected a string"},
      {"[items]\nname = \"n\"", "invalid type: map, expected a sequence"},
      {"items = [\"n\"]", "invalid type: string \"n\", expected struct Inner"},
      {"[[items]]\nname = \"a\"\n[[items]]\nyear = 1", "missing field `name`"},
      // Records by position.
      {"inner = []", "invalid length 0, expected struct Inner with 2 elements"},
      {"inner = \"x\"", "invalid type: string \"x\", expected struct Inner"},
      {"inner = [1]", "invalid type: integer `1`, expected a string"},
      // Fieldless enumeration: a name, or a one-key table with an empty value.
      {"color = \"Red\"", "unknown variant `Red`, expected one of `red`, `green`"},
      {"color = { blue = {} }", "unknown variant `blue`, expected one of `red`, `green`"},
      {"color = 3", "wanted string or table"},
      {"color = [\"red\"]", "wanted string or table"},
      {"color = {}", "wanted exactly 1 element, found 0 elements"},
      {"color = { red = {}, green = {} }", "wanted exactly 1 element, more than 1 element"},
      {"color = { red = { x = 1 } }", "expected empty table"},
      {"color = { red = [1] }", "expected empty array"},
      {"color = { red = 1 }", "expected table, found integer"},
      {"color = { red = \"\" }", "expected table, found string"},
      {"color = { red = 1.0 }", "expected table, found float"},
      {"color = { red = false }", "expected table, found boolean"},
      {"color = { red = 2024-01-01 }", "expected table, found datetime"},
  };
  for (const auto& c : cases) {
    auto r = read_outer(c.text);
    // Stops the test here on an unexpected success, since error() may only be called on a result
    // that holds an error.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Covers both layers of read_loc: the choice of variant (unknown name, wrong kind, empty table)
// and then the fields of the record chosen. A bare `[loc]` is a present but empty table, so it
// fails the one-key rule instead of counting as an absent optional.
TEST(TomlReadMessages, VariantsWithFields) {
  const MessageCase cases[] = {
      {"loc = \"page_span\"", "invalid type: unit variant, expected struct variant"},
      {"loc = \"page\"", "unknown variant `page`, expected one of `page_span`, `lecture_segment`"},
      {"loc = { PageSpan = {} }", "unknown variant `PageSpan`, expected one of `page_span`, `lecture_segment`"},
      {"loc = 5", "wanted string or table"},
      {"[loc]", "wanted exactly 1 element, found 0 elements"},
      {"loc = { page_span = \"x\" }", "invalid type: string \"x\", expected struct variant Loc::PageSpan"},
      {"[loc.page_span]\npage = 1\nstart = 0.5\nzeta = 1\nend = 1.0\nalpha = 2",
       "unexpected keys in table: zeta, alpha, available keys: page, start, end"},
      {"[loc.page_span]\npage = 1\nstart = 0.5", "missing field `end`"},
      {"[loc.page_span]\npage = -3\nstart = 0.5\nend = 1", "invalid value: integer `-3`, expected u32"},
      {"[loc.lecture_segment]\nsession = \"s\"\nfrom_s = 1.5", "invalid type: floating point `1.5`, expected u32"},
      // Only the variant's own table refuses unknown keys.
      {"[loc.lecture_segment]\nsession = \"s\"\nextra = 1", "missing field `from_s`"},
  };
  for (const auto& c : cases) {
    auto r = read_holder(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Several lines use a less usual form that must still be accepted: `{ green = [] }` names a
// variant with an empty payload, `ratio = 1` gives an integer to a float field, and inner is
// filled by position. The single-quoted key is a TOML literal string, so its backslash is kept as
// it is. The sector value is two bytes but one character, which satisfies read_char.
TEST(TomlRead, AcceptsEveryFormOfAValidRecord) {
  auto r = read_outer(
      "# unknown keys of any kind are skipped\n"
      "unknown = { deep = [1, 2] }\n"
      "version = 4294967295\n"
      "key = 'lit\\eral'\n"
      "color = { green = [] }\n"
      "tags = [\"a\", \"b\"]\n"
      "size = 9223372036854775807\n"
      "count = 0\n"
      "ratio = 1\n"
      "flag = true\n"
      "sector = \"\xC3\xA9\"\n"
      "inner = [\"n\", 2020]\n"
      "[[items]]\n"
      "name = \"x\"\n"
      "[[items]]\n"
      "name = \"y\"\n"
      "year = 0\n");
  ASSERT_TRUE(r.has_value()) << r.error().render();
  // Fields not set below keep their initializers, so the comparison at the end also proves that
  // path stayed empty and algo stayed 1.
  Outer want;
  want.version = 4294967295u;
  want.key = "lit\\eral";
  want.color = Color::Green;
  want.tags = {"a", "b"};
  want.size = 9223372036854775807ull;
  want.ratio = 1.0f;
  want.flag = true;
  want.sector = "\xC3\xA9";
  want.inner = Inner{"n", 2020};
  // The first item has no year and the second has year 0; the two must not be confused.
  want.items = {Inner{"x", std::nullopt}, Inner{"y", 0u}};
  EXPECT_EQ(*r, want);
}

// An array shorter than its record is fine as long as the fields left over are optional:
// `["only"]` sets name and leaves year empty. Elements beyond the last field are ignored, so
// "extra" is dropped. An empty array is still an error, because name is required.
TEST(TomlRead, DefaultsStayWhenKeysAreAbsentAndPositionalTailsAreOptional) {
  auto r = read_outer("version = 0\nkey = \"\"\ninner = [\"only\"]\nitems = [[\"a\", 1, \"extra\"]]");
  ASSERT_TRUE(r.has_value()) << r.error().render();
  EXPECT_EQ(r->algo, 1u);
  EXPECT_EQ(r->color, Color::Red);
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
  // without them the comma inside Inner{...} would split the macro argument.
  EXPECT_EQ(r->inner, (Inner{"only", std::nullopt}));
  EXPECT_EQ(r->items, std::vector<Inner>{(Inner{"a", 1u})});
  EXPECT_FALSE(r->path.has_value());
}

// Values pass from double to float by rounding to the nearest. 16777217 is 2^24 + 1, which a float
// cannot hold, and the tie goes to the even neighbour 16777216. A magnitude beyond the float range
// becomes an infinity of the same sign and is not reported as an error.
TEST(TomlRead, SinglePrecisionFieldsAreRoundedNotOverflowed) {
  struct Case {
    const char* text;
    float want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"ratio = 0.3", 0.3f},
      {"ratio = 16777217", 16777216.0f},
      {"ratio = 3.4028235e38", std::numeric_limits<float>::max()},
      {"ratio = 1e300", inf},
      {"ratio = -1e39", -inf},
      {"ratio = inf", inf},
  };
  for (const auto& c : cases) {
    // The two required keys come first so that the ratio line alone decides the outcome.
    auto r = read_outer(std::string("version = 1\nkey = \"\"\n") + c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->ratio, c.want) << c.text;
  }
}

// A section header and an inline table must lead to the same kind of result. Both also leave
// something to the reader: `start = 1` is an integer for a float field, and the absent to_s
// becomes nullopt.
TEST(TomlRead, VariantRecordsFromSectionsOrInlineTables) {
  auto a = read_holder("[loc.page_span]\npage = 3\nstart = 1\nend = 0.3\n");
  ASSERT_TRUE(a.has_value()) << a.error().render();
  // std::get throws if the other alternative is held, so this line checks the choice of variant as
  // well as the values.
  EXPECT_EQ(std::get<PageSpan>(*a->loc), (PageSpan{3, 1.0f, 0.3f}));
  auto b = read_holder("loc = { lecture_segment = { session = \"s\", from_s = 5 } }");
  ASSERT_TRUE(b.has_value()) << b.error().render();
  EXPECT_EQ(std::get<Segment>(*b->loc), (Segment{"s", 5, std::nullopt}));
}

TEST(TomlRead, KeysAreVisitedInDocumentOrder) {
  // The parser's own tables are sorted by name ("key" < "version"); the
  // first error met in the file must win.
  auto r = read_outer("version = \"x\"\nkey = 5\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected u32");

  auto doc = parse("b = 1\n[z]\nq = 1\n[a]\nx = 1\n");
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> keys;
  // Only root members are listed, so q and x do not appear. Sorted order would have given a, b, z.
  for (const auto& m : doc->root.as_table().members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "z", "a"}));
}

TEST(TomlRead, ADuplicateFieldIsRefused) {
  // The parser refuses a repeated key itself; a tree with one can still
  // come from elsewhere, and the record reader must not let it through.
  Table t;
  // append adds the second version beside the first. key is present too, so no missing field can
  // hide the duplicate, and the reader refuses the record instead of letting either value win.
  t.append("version", Value(1)).append("key", Value("k")).append("version", Value(2));
  auto r = read_record(Value(std::move(t)), kOuter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `version`");
}

// map_of takes whatever keys it finds and returns key and value pairs in a sequence, which is why
// the results are reached by position. Sorting would have put alpha first.
TEST(TomlRead, FreeMapsKeepDocumentOrder) {
  auto reader = map_of(seq_of(read_string));
  auto doc = parse("[groups]\nzeta = [\"x\"]\nalpha = []\n");
  ASSERT_TRUE(doc.has_value());
  auto m = reader(*doc->root.as_table().find("groups"));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].first, "zeta");
  EXPECT_EQ((*m)[0].second, std::vector<std::string>{"x"});
  EXPECT_EQ((*m)[1].first, "alpha");

  auto bad = parse("groups = 1\nother = { a = [1] }");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(reader(*bad->root.as_table().find("groups")).error().message,
            "invalid type: integer `1`, expected a map");
  auto inner = reader(*bad->root.as_table().find("other"));
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message, "invalid type: integer `1`, expected a string");
  // The path starts at the value given to the reader. It was called on what lies under `other`, so
  // only `a` is recorded; a caller higher up has to add its own key.
  EXPECT_EQ(inner.error().keys, std::vector<std::string>{"a"});
}

// variant_index gives the position in the list or, on failure, the message itself as a string,
// since there is no document to point into. Matching is by exact case, as `Legal` shows.
TEST(TomlRead, NameLookupOutsideADocument) {
  constexpr std::array<std::string_view, 3> names{"legal", "pharma", "edu"};
  EXPECT_EQ(variant_index("pharma", names), 1u);
  EXPECT_EQ(variant_index("Legal", names).error(),
            "unknown variant `Legal`, expected one of `legal`, `pharma`, `edu`");
}

// ---------------------------------------------------------------------------
// The rendered report.

TEST(TomlReport, LocatesTheOffendingValue) {
  // The report is compared whole, down to the spaces in the gutter and the final line break.
  struct Case {
    const char* text;
    const char* report;
  };
  // Columns start at 1: `version = ` takes ten characters, so its value begins at column 11, and
  // three carets cover the x with both quotes. In the color case the value at fault is the whole
  // inline table, so all 22 of its characters are marked. With CRLF line ends the carriage return
  // is neither shown nor marked.
  const Case cases[] = {
      {"version = \"x\"",
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | version = \"x\"\n"
       "  |           ^^^\n"
       "invalid type: string \"x\", expected u32\n"},
      // Columns and marker widths count characters, not bytes.
      {"version = \"\xC3\xA9\"",
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | version = \"\xC3\xA9\"\n"
       "  |           ^^^\n"
       "invalid type: string \"\xC3\xA9\", expected u32\n"},
      // A missing field points at its table: the header of a section...
      {"version = 1\nkey = \"k\"\n\n[inner]\nyear = 1\n",
       "TOML parse error at line 4, column 1\n"
       "  |\n"
       "4 | [inner]\n"
       "  | ^^^^^^^\n"
       "missing field `name`\n"},
      // ...or the start of the document for the root.
      {"",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "missing field `version`\n"},
      {"x = 1\r\ny = 2\r\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | x = 1\n"
       "  | ^^^^^\n"
       "missing field `version`\n"},
      // A value spanning lines is marked to the end of its first line.
      {"tags = [\n  \"a\",\n  2,\n]\nversion = 1",
       "TOML parse error at line 3, column 3\n"
       "  |\n"
       "3 |   2,\n"
       "  |   ^\n"
       "invalid type: integer `2`, expected a string\n"},
      {"version = 1\nkey = \"k\"\ncolor = { red = 1, green = 2 }",
       "TOML parse error at line 3, column 9\n"
       "  |\n"
       "3 | color = { red = 1, green = 2 }\n"
       "  |         ^^^^^^^^^^^^^^^^^^^^^^\n"
       "wanted exactly 1 element, more than 1 element\n"},
  };
  for (const auto& c : cases) {
    auto r = read_outer(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().render(), c.report) << c.text;
  }
}

// An unterminated string is reported where the line stops. `name = "abc` has eleven characters, so
// the caret stands at column 12, one past the last of them.
TEST(TomlReport, SyntaxErrorsCarryTheParsersPosition) {
  auto r = parse("ok = 1\nname = \"abc\n");
  ASSERT_FALSE(r.has_value());
  const auto text = r.error().render();
  // Compares up to the end of the caret line only. What follows is the parser's own wording, which
  // is merely required to be non-empty.
  EXPECT_EQ(text.substr(0, text.find("\n", text.find("^"))),
            "TOML parse error at line 2, column 12\n"
            "  |\n"
            "2 | name = \"abc\n"
            "  |            ^");
  EXPECT_GT(r.error().message.size(), 0u);

  // A key given twice in one table is a syntax error, not a record error.
  auto dup = parse("a = 1\na = 2\n");
  ASSERT_FALSE(dup.has_value());
  // The position is that of the second occurrence, not of the key it clashes with.
  EXPECT_EQ(dup.error().span.begin.line, 2u);
  // Quoting does not make a different key: `"a"` and a bare `a` name the same entry.
  EXPECT_EQ(parse("a = 1\n\"a\" = 2\n").has_value(), false);
}

// Letters outside ASCII where white space may stand are plain syntax
// errors (at the letter), inside strings they are text, and after a
// line-ending backslash they end the skipped white space; only real white
// space outside ASCII is refused as such.
TEST(TomlReport, NonAsciiCharactersWhereWhiteSpaceMayStand) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint32_t> error_column;  // none: parses
    std::string value;                           // of `y` when it parses
  };
  // The columns count characters, so the three-byte U+3001 right after `y` is at column 2. Where a
  // literal is split before a `b`, the split is needed: a hex escape takes in every hex digit that
  // follows, and `\x87b` would be read as one escape.
  const std::vector<Case> cases{
      {"U+0287 as a value", "y = \xca\x87\n", 5, ""},
      {"U+00E9 after a value", "y = 1\xc3\xa9\n", 6, ""},
      {"U+3001 before the equals sign", "y\xe3\x80\x81= 1\n", 2, ""},
      {"U+FE50 after a key", "y \xef\xb9\x90 = 1\n", 3, ""},
      {"ideographic space", "y =\xe3\x80\x80\"a\"\n", 4, ""},
      {"in a string", "y = \"\xca\x87\xc3\xa9\xe3\x80\x81\xef\xb9\x90\"\n", std::nullopt,
       "\xca\x87\xc3\xa9\xe3\x80\x81\xef\xb9\x90"},
      {"after a line-ending backslash", "y = \"\"\"a\\\n  \xca\x87" "b\"\"\"\n", std::nullopt, "a\xca\x87" "b"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the bytes themselves may not print readably.
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    if (c.error_column) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().span.begin.line, 1u);
      EXPECT_EQ(r.error().span.begin.column, *c.error_column) << r.error().render();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().render();
      const auto* y = r->root.as_table().find("y");
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(y->as_string(), c.value);
    }
  }
}

// The mark takes three bytes at the start of the text, but it is neither counted nor shown: the
// value is at column 11, just as it would be without it.
TEST(TomlReport, AByteOrderMarkDoesNotShiftColumns) {
  auto r = read_outer("\xEF\xBB\xBFversion = true");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "TOML parse error at line 1, column 11\n"
            "  |\n"
            "1 | version = true\n"
            "  |           ^^^^\n"
            "invalid type: boolean `true`, expected u32\n");
}

TEST(TomlReport, GutterWidensWithTheLineNumber) {
  std::string text = std::string(11, '\n') + "ab = 12";
  EXPECT_EQ(render_position(text, Pos{12, 6}, 2, "bad"),
            "TOML parse error at line 12, column 6\n"
            "   |\n"
            "12 | ab = 12\n"
            "   |      ^^\n"
            "bad\n");
  // The marker never runs past the line, but may stand just after it.
  EXPECT_EQ(render_position("ab", Pos{1, 3}, 5, "eof"),
            "TOML parse error at line 1, column 3\n"
            "  |\n"
            "1 | ab\n"
            "  |   ^\n"
            "eof\n");
}

// A tree built by hand has no source text, so the report falls back to the key path, outermost key
// first. The version and key fields are valid, which leaves the string in inner.year as the only
// fault.
TEST(TomlReport, WithoutAPositionTheKeyPathIsNamed) {
  Table inner;
  inner.set("year", Value("x"));
  Table root;
  root.set("version", Value(1)).set("key", Value("k")).set("inner", Value(std::move(inner)));
  auto r = read_record(Value(std::move(root)), kOuter);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "invalid type: string \"x\", expected u32\nin `inner.year`\n");
}

TEST(TomlReport, ExcerptCanBeLeftOutForCredentialFiles) {
  auto r = parse("api_key = \"s3cret\nuser_id = \"1\"\n");
  ASSERT_FALSE(r.has_value());
  const auto text = r.error().render(/*excerpt=*/false);
  // Searches the whole report, so neither an excerpt nor the parser's own message may quote the
  // value.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
  // position is still given when the excerpt is left out.
  EXPECT_EQ(text.rfind("TOML parse error at line 1, column ", 0), 0u) << text;
  EXPECT_EQ(r.error().to_error(false).message(), text);
}

}  // namespace
}  // namespace tamrow::toml
