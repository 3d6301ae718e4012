/*
 * Pins the table of error codes and the process statuses derived from it. One test walks
 * ERROR_CODES and holds each entry to a distinct title, a non-empty explanation and a number that
 * converts back to the same code; others compare exit_code_for with a hand-written table and
 * require EXIT_CODES to document each status it returns. Adding or remapping a code therefore
 * usually means editing the count, the list of unassigned numbers or the status table here. The
 * tests share no state of their own.
 */
#include "cli/errors/codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>

namespace tamrow::cli::errors {
namespace {

TEST(ErrorCodes, TaxonomyIsAscendingAndComplete) {
  // An ASSERT, so a wrong count, zero included, ends the test before front() and back() are read.
  ASSERT_EQ(ERROR_CODES.size(), 69u);
  EXPECT_EQ(ERROR_CODES.front(), ErrorCode::E0000);
  EXPECT_EQ(ERROR_CODES.back(), ErrorCode::E9007);
  std::set<std::string_view> titles;
  for (std::size_t i = 0; i < ERROR_CODES.size(); ++i) {
    if (i > 0) {
      // Strictly less, so a repeated number fails as well as one out of order.
      EXPECT_LT(code_number(ERROR_CODES[i - 1]), code_number(ERROR_CODES[i]));
    }
    const ErrorCode c = ERROR_CODES[i];
    EXPECT_FALSE(error_code_explanation(c).empty()) << format_error_code(c);
    // The set holds views, not copies, so the characters behind each title must stay alive until
    // the loop ends. insert().second is false for a title already present, which reports the later
    // of the two codes.
    EXPECT_TRUE(titles.insert(error_code_title(c)).second) << "repeated title of " << format_error_code(c);
    EXPECT_EQ(error_code_from_number(code_number(c)), c);
  }
  // Numbers that belong to no code, the last two lying beyond E9007. The lookup must come back
  // empty for them rather than pick a neighbour: 9007 converts, 9008 does not.
  for (std::uint32_t n : {6u, 1000u, 1008u, 4009u, 8100u, 8104u, 9008u, 9999u}) EXPECT_FALSE(error_code_from_number(n)) << n;
}

TEST(ErrorCodes, TextForm) {
  EXPECT_EQ(format_error_code(ErrorCode::E0005), "E0005");
  EXPECT_EQ(format_error_code(ErrorCode::E0000), "E0000");
  EXPECT_EQ(format_error_code(ErrorCode::E3002), "E3002");
  // Four digits is a minimum width, not a limit: 5 is padded to E0005, while 123456 keeps all six
  // digits.
  EXPECT_EQ(format_error_code(123456u), "E123456");
}

TEST(ErrorCodes, SampleTexts) {
  EXPECT_EQ(error_code_title(ErrorCode::E3002), "stored citation drifted from upstream");
  EXPECT_EQ(error_code_title(ErrorCode::E8102), "sign-in denied");
  EXPECT_EQ(error_code_explanation(ErrorCode::E6006),
            "A SymPy evaluation in `\\numverify` raised an exception. Tamrow treats the underlying numeric claim as "
            "Unknown, not Clean.");
  EXPECT_EQ(error_code_explanation(ErrorCode::E0002),
            "The requested subcommand or code path is recognised but not yet implemented.");
}

TEST(ErrorCodes, ExitStatusOfEveryCode) {
  // Everything not listed here ends with 1.
  const std::pair<ErrorCode, int> special[] = {
      {ErrorCode::E0001, 2},  {ErrorCode::E0005, 2},  {ErrorCode::E7002, 10}, {ErrorCode::E7003, 11},
      {ErrorCode::E7004, 11}, {ErrorCode::E7005, 11}, {ErrorCode::E7006, 11}, {ErrorCode::E2001, 20},
      {ErrorCode::E2003, 20}, {ErrorCode::E3001, 20}, {ErrorCode::E3005, 20}, {ErrorCode::E4007, 20},
      {ErrorCode::E6004, 20}, {ErrorCode::E4008, 20}, {ErrorCode::E3002, 30}, {ErrorCode::E3003, 30}, {ErrorCode::E3007, 30},
      {ErrorCode::E4003, 30}, {ErrorCode::E7001, 30}, {ErrorCode::E5001, 40}, {ErrorCode::E5002, 40},
      {ErrorCode::E5003, 40}, {ErrorCode::E5004, 40}, {ErrorCode::E5005, 40}, {ErrorCode::E5006, 40},
      {ErrorCode::E5007, 40}, {ErrorCode::E8101, 51}, {ErrorCode::E8102, 51}, {ErrorCode::E8103, 51},
      {ErrorCode::E9003, 60}, {ErrorCode::E9004, 60}, {ErrorCode::E9006, 60}, {ErrorCode::E9007, 61}, {ErrorCode::E9001, 70},
      {ErrorCode::E9002, 70}, {ErrorCode::E9005, 70},
  };
  for (ErrorCode c : ERROR_CODES) {
    // Starts at the default and is replaced if the code is listed: E7003 ends up expecting 11,
    // E0000 stays at 1.
    int expected = 1;
    for (const auto& [sc, status] : special)
      if (sc == c) expected = status;
    EXPECT_EQ(exit_code_for(c), expected) << format_error_code(c);
  }
}

TEST(ExitCodes, EveryStatusAFailureEndsWithIsDocumentedInAscendingOrder) {
  for (std::size_t i = 0; i < EXIT_CODES.size(); ++i) {
    EXPECT_FALSE(EXIT_CODES[i].meaning.empty());
    if (i > 0) {
      // Strict order also means that no status has two rows.
      EXPECT_LT(static_cast<int>(EXIT_CODES[i - 1].code), static_cast<int>(EXIT_CODES[i].code));
    }
  }
  const auto documented = [](int status) {
    return std::any_of(EXIT_CODES.begin(), EXIT_CODES.end(),
                       [&](const ExitCodeRow& r) { return static_cast<int>(r.code) == status; });
  };
  for (ErrorCode c : ERROR_CODES) EXPECT_TRUE(documented(exit_code_for(c))) << format_error_code(c);
  // The statuses commands end with themselves: components, and Ctrl-C.
  EXPECT_TRUE(documented(61));
  // 130 is the shell convention of 128 plus the signal number, SIGINT being 2.
  EXPECT_TRUE(documented(130));
  // No code's failure ends with success; only the missing component's with
  // ComponentMissing.
  for (ErrorCode c : ERROR_CODES) {
    EXPECT_NE(exit_code_for(c), 0);
    // Comparing two booleans tests both directions: E9007 must give 61, and every other code must
    // give something else.
    EXPECT_EQ(exit_code_for(c) == 61, c == ErrorCode::E9007) << format_error_code(c);
  }
}

}  // namespace
}  // namespace tamrow::cli::errors
