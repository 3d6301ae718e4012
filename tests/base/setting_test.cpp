/*
 * Runs one table of texts through parse_unsigned under three rule sets, expecting either the
 * number or nullopt for a refusal.
 */
#include "base/setting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamrow::setting {
namespace {

TEST(ParseUnsigned, AcceptsWholeDecimalsOnlyUnderEachRule) {
  // The defaults take one leading plus but no blanks: "+30" gives 30, " 5" is refused.
  const UnsignedRules plain{};
  const UnsignedRules no_plus{.allow_plus = false};
  // Only the ends are trimmed: " \t+12\n" gives 12, but "1 2" is refused, and blanks alone give
  // nullopt, not 0.
  const UnsignedRules trimmed{.allow_plus = true, .trim_blanks = true};
  struct Case {
    std::string text;
    UnsignedRules rules;
    // One past UINT64_MAX must come back as nullopt, neither wrapped to 0 nor clamped.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", plain, 0},
      {"007", plain, 7},
      {"+30", plain, 30},
      {"18446744073709551615", plain, UINT64_MAX},
      {"18446744073709551616", plain, std::nullopt},
      {"99999999999999999999", plain, std::nullopt},
      {"", plain, std::nullopt},
      {"+", plain, std::nullopt},
      {"++1", plain, std::nullopt},
      {"-1", plain, std::nullopt},
      {"1.5", plain, std::nullopt},
      {"1e3", plain, std::nullopt},
      {"0x10", plain, std::nullopt},
      {"\xd9\xa3", plain, std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a digit here
      {" 5", plain, std::nullopt},
      {"5\n", plain, std::nullopt},
      {"+30", no_plus, std::nullopt},
      {"30", no_plus, 30},
      {" \t+12\n", trimmed, 12},
      {"\xe2\x80\x83" "8\xe2\x80\x83", trimmed, 8},  // EM SPACE is white space
      {"+ 12", trimmed, std::nullopt},
      {"1 2", trimmed, std::nullopt},
      {"   ", trimmed, std::nullopt},
      {"\xff" "1", trimmed, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row's text, as the rows share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_unsigned(c.text, c.rules), c.want);
  }
}

}  // namespace
}  // namespace tamrow::setting
