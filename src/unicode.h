// UTF-8 helpers: validation, decoding, Unicode White_Space trimming and
// counting Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::unicode {

bool is_valid_utf8(std::string_view s);
// Decodes the scalar at s[i] and advances i; invalid bytes decode as U+FFFD one byte at a time.
char32_t next_scalar(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);
// The Unicode White_Space property (U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t cp);
std::string_view trim_white_space(std::string_view s);
size_t count_scalars(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace quill::unicode
