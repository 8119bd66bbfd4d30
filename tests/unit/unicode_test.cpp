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

TEST(PathText, NamesRoundTripAsUtf8WithoutTheCodePage) {
  const std::string text = "/数据/用户 😀/quill-talk";
  const auto p = path_from_text(text);
  EXPECT_EQ(path_text(p), text);
  EXPECT_EQ(path_text(p / path_from_text("模型")), text + static_cast<char>(std::filesystem::path::preferred_separator) + "模型");
#ifdef _WIN32
  // The UTF-16 name, the emoji as a surrogate pair.
  EXPECT_EQ(p.native(), std::wstring(L"/\u6570\u636e/\u7528\u6237 \xD83D\xDE00/quill-talk"));
  // A lone surrogate is no Unicode text: its bytes are not valid UTF-8.
  EXPECT_FALSE(is_valid_utf8(path_text(std::filesystem::path(std::wstring(L"a\xD800" "b")))));
  EXPECT_EQ(path_from_text("a\xff" "b").native(), std::wstring(L"a\uFFFD" "b"));
#else
  // Names are bytes: whatever they hold comes through.
  EXPECT_EQ(path_text(std::filesystem::path("a\xff" "b")), "a\xff" "b");
  EXPECT_EQ(path_from_text("a\xff" "b").native(), "a\xff" "b");
#endif
}
