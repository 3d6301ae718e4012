// The pieces `verify` and `numerics` share in their reports: the status
// word and the indented blocks of captured output.
#include "cli/support/verifier_run.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrow::cli::support {
namespace {

using verifier::VerificationStatus;

// With colour on, the word sits in two nested escape pairs, bold outside and colour inside, so two
// resets close it. Verified is green, Failed red, and both NotFound and ToolchainError yellow;
// without colour the bare word has no escape bytes at all.
TEST(VerificationLabel, WordAndColourPerStatus) {
  struct Case {
    VerificationStatus status;
    const char* plain;
    const char* styled;
  } cases[] = {
      {VerificationStatus::Verified, "VERIFIED", "\x1b[1m\x1b[32mVERIFIED\x1b[0m\x1b[0m"},
      {VerificationStatus::Failed, "FAILED", "\x1b[1m\x1b[31mFAILED\x1b[0m\x1b[0m"},
      {VerificationStatus::NotFound, "NOT_FOUND", "\x1b[1m\x1b[33mNOT_FOUND\x1b[0m\x1b[0m"},
      {VerificationStatus::ToolchainError, "TOOLCHAIN_ERROR", "\x1b[1m\x1b[33mTOOLCHAIN_ERROR\x1b[0m\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(verification_label(c.status, false), c.plain);
    EXPECT_EQ(verification_label(c.status, true), c.styled);
  }
}

// The body is trimmed at both ends before its lines are counted against the cap, and a cut leaves
// no marker behind. An inner blank line still gets the two-space indent.
TEST(AppendBlock, TrimsIndentsAndCaps) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t max_lines;
    std::string want;
  } cases[] = {
      {"blank body adds nothing", " \n\t\n", 20, ""},
      {"ends trimmed, inner blank line kept", "\n  a\r\n\r\nb \n\n", 20, "  --- err ---\n  a\n  \n  b\n"},
      {"lone carriage return inside a line stays", "a\rb", 20, "  --- err ---\n  a\rb\n"},
      {"lines past the cap are left out", "1\n2\n3\n4", 2, "  --- err ---\n  1\n  2\n"},
      {"a body exactly at the cap is whole", "1\n2", 2, "  --- err ---\n  1\n  2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the string must survive, and a blank body must leave it as it was, without
    // even a header.
    std::string out = "before\n";
    append_block(out, "err", c.body, c.max_lines);
    EXPECT_EQ(out, "before\n" + c.want);
  }
  std::string uncapped;
  std::string many;
  for (int i = 0; i < 50; ++i) many += "x\n";
  append_block(uncapped, "out", many);
  // Each "x" line grows from 2 to 4 bytes through the indent, so 50 lines give 200 bytes after the
  // header.
  EXPECT_EQ(uncapped.size(), std::string("  --- out ---\n").size() + 50 * 4) << "no cap unless one is given";
}

}  // namespace
}  // namespace tamrow::cli::support
