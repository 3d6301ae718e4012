/*
 * Feeds JSON text to parse() and checks the exact message and position on failure, and the number
 * kinds, decoded strings and key order on success. Where the result as a whole matters, it goes
 * through write() and is compared as text, so these tests depend on the writer's compact form and
 * number format too. The wording of errors is part of what is tested: rewording one in the parser
 * means changing the table here.
 */
#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tamrow::json {
namespace {

TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {std::string("\"a\x01\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nxll", "expected ident at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(JsonParse, ErrorCategories) {
  EXPECT_EQ(parse("").error().category, JsonError::Category::Eof);
  // Eof marks input that stopped too early, Syntax input that is already wrong; a list left open
  // is of the first kind.
  EXPECT_EQ(parse("[1").error().category, JsonError::Category::Eof);
  EXPECT_EQ(parse("x").error().category, JsonError::Category::Syntax);
  EXPECT_EQ(parse("1 2").error().category, JsonError::Category::Syntax);
}

TEST(JsonParse, DepthJustBelowTheLimitParses) {
  // 127 open brackets are the deepest nesting that parses; the table above shows the 128th refused
  // at its own column.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  auto r = parse(deep);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(write(*r), deep);
}

TEST(JsonParse, NumbersStayExactWhereTheyCan) {
  // 18446744073709551615 is 2^64 - 1, the last value kept as unsigned; one more becomes a double,
  // and so does one below -2^63. Minus zero becomes a double as well, since no integer kind can
  // hold its sign. Exponents too small for a double give a signed zero rather than an error.
  auto v = parse(R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-0,0,1e-400,-1e-400,5e-324,2.5])");
  ASSERT_TRUE(v) << v.error().message();
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_EQ(a[1].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  EXPECT_TRUE(a[5].is_number_unsigned());
  EXPECT_EQ(a[6].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_EQ(a[8].get<double>(), 5e-324);
  // A whole or zero double is written with .0 or an exponent, so it reads back as floating point.
  EXPECT_EQ(write(*v), R"([18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18,-0.0,0,0.0,-0.0,5e-324,2.5])");
}

TEST(JsonParse, StringEscapesDecode) {
  // The pair d83d de00 joins into one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1F600.
  // Unescaped UTF-8 comes through as it is.
  auto v = parse(R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac","\ud83d\ude00","é😀"])");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\u00e9\u20ac");
  EXPECT_EQ((*v)[2], "\U0001F600");
  EXPECT_EQ((*v)[3], "\u00e9\U0001F600");
}

TEST(JsonParse, RepeatedKeysKeepFirstPlaceLastValue) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":3,"b":2})");
}

TEST(JsonParse, WhitespaceAroundTheValueIsAccepted) {
  auto v = parse(" \t\r\n{ \"a\" : [ 1 , 2 ] }\n ");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), R"({"a":[1,2]})");
}

}  // namespace
}  // namespace tamrow::json
