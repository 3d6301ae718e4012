/*
 * Checks that canonical_json gives one fixed text for a JSON value: keys sorted by bytes, no spare
 * whitespace, and numbers that show whether they are integers or floats. One test parses text
 * first, so escapes and number spellings pass through the nlohmann parser; the other builds values
 * in memory and so reaches ones that no JSON text can express.
 */
#include "hypergraph-core/canonical.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace tamrow::hypergraph {
namespace {

using nlohmann::json;

TEST(CanonicalJson, TextsReadFromJson) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Floats switch notation at both ends of the range: 0.00001 stays positional while 0.000001
  // becomes 1e-6, and 1e15 is written out with a trailing .0 while 1e16 becomes 1e+16.
  const Case cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"[1, false, \"x\" ]", "[1,false,\"x\"]"},
      {"{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}}", "{\"a\":{\"c\":{},\"d\":[]},\"b\":1}"},
      {"[{\"z\":1,\"y\":2}]", "[{\"y\":2,\"z\":1}]"},
      // A key that is a prefix of another sorts first; bytes, not code points.
      {"{\"ab\":1,\"a\":2,\"\xC3\xA9\":3,\"z\":4}", "{\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":3}"},
      {"\"\\u001f\"", "\"\\u001f\""},
      {"\"\\u0000\\u0007\"", "\"\\u0000\\u0007\""},
      {"\"\\b\\t\\n\\f\\r\\\"\\\\\"", "\"\\b\\t\\n\\f\\r\\\"\\\\\""},
      {"\"\\u007f \\u00e9 / \\ud83d\\ude00\"", "\"\x7f \xC3\xA9 / \xF0\x9F\x98\x80\""},
      {"1", "1"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"100", "100"},
      {"100.0", "100.0"},
      {"12.34", "12.34"},
      {"0.5", "0.5"},
      {"0.00001", "0.00001"},
      {"0.001234", "0.001234"},
      {"0.000001", "1e-6"},
      {"5e-7", "5e-7"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1e21", "1e+21"},
      {"1.234e33", "1.234e+33"},
      {"-2.5e-10", "-2.5e-10"},
      {"123456789012345.6", "123456789012345.6"},
      // Beyond the integer ranges a number reads as a float.
      {"18446744073709551616", "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_json(json::parse(c.input)), c.expected) << c.input;
  }
}

TEST(CanonicalJson, ValuesBuiltInMemoryKeepTheirRepresentation) {
  EXPECT_EQ(canonical_json(json(3)), "3");
  EXPECT_EQ(canonical_json(json(3.0)), "3.0");
  // The sum is not the double nearest 0.3, so all seventeen digits are needed to read the same
  // value back.
  EXPECT_EQ(canonical_json(json(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(canonical_json(json(std::numeric_limits<double>::max())), "1.7976931348623157e+308");
  EXPECT_EQ(canonical_json(json(std::numeric_limits<double>::denorm_min())), "5e-324");
  // JSON has no spelling for NaN, so it is written as null.
  EXPECT_EQ(canonical_json(json(std::nan(""))), "null");
  EXPECT_EQ(canonical_json(json::object({{"q", json::array({2.0, 1})}})), "{\"q\":[2.0,1]}");
}

}  // namespace
}  // namespace tamrow::hypergraph
