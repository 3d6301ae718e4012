/*
 * Pins down how strict decode is about padding, alphabet and leftover bits, and the wording of its
 * errors.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace tamrow::base64 {
namespace {

TEST(Base64, OnlyCanonicalStandardBase64Decodes) {
  EXPECT_EQ(decode("").value(), "");
  EXPECT_EQ(decode("aGk=").value(), "hi");
  EXPECT_EQ(decode("aGVsbG8=").value(), "hello");
  EXPECT_EQ(decode("+/+/").value(), "\xfb\xff\xbf");
  // "aGl=" differs from "aGk=" only in bits that padding discards.
  for (const char* bad : {"aGk", "aGl=", "a===", "aG=k", "aGk-", "aGk_", "aGk=aGk="}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

TEST(Base64, RefusalsSayWhereTheTextWentWrong) {
  EXPECT_EQ(decode("aGk").error(), "invalid length 3");
  // Byte 45 is the hyphen, at offset 3 counted from zero.
  EXPECT_EQ(decode("aGk-").error(), "invalid byte 45, offset 3");
}

}  // namespace
}  // namespace tamrow::base64
