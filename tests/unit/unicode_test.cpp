#include <gtest/gtest.h>

#include "unicode.h"

using namespace quill::unicode;

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("\u3000 你好 \u00A0\n"), "你好");
  EXPECT_EQ(trim_white_space("\u2028a b\u205F"), "a b");
  EXPECT_EQ(trim_white_space("\u200B x"), "\u200B x");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \t\r\n"), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Unicode, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalars("你好"), 2u);
  EXPECT_EQ(count_scalars("a😀b"), 3u);
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_TRUE(is_valid_utf8("你好😀"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xe4\xbd"));      // truncated
}

TEST(Unicode, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_valid_utf8("\xe4\xbd"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_utf8("低高"), "低高");
  EXPECT_EQ(to_valid_utf8(""), "");
}
