/*
 * Checks that context added to a failure builds up in its message while the cause stays bare, that
 * a success passes through unchanged, and that an errno error keeps number and text.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamrow {
namespace {

Res<int> parse_positive(int v) {
  if (v <= 0) return failf("value {} is not positive", v);
  return v;
}

TEST(Result, ContextChainsOutermostFirst) {
  // The inner call runs first, so the outer text ends up in front.
  auto r = with_context(with_context(parse_positive(-1), "read limit"), "load config");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load config: read limit: value -1 is not positive");
  EXPECT_EQ(r.error().cause(), "value -1 is not positive");
  EXPECT_EQ(fmt::format("{}", r.error()), r.error().message());
}

TEST(Result, SuccessPassesThroughContext) {
  auto r = with_context(parse_positive(3), "unused");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3);
}

TEST(Result, ErrnoKeepsNumberAndText) {
  Error e = Error::from_errno(ENOENT, "open /nope");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  EXPECT_EQ(e.message(), "open /nope: No such file or directory");
}

}  // namespace
}  // namespace tamrow
