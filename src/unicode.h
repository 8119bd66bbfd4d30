// UTF-8 helpers: validation, decoding, Unicode White_Space trimming,
// counting Unicode scalar values, and paths as UTF-8 text.
#pragma once

#include <cstddef>
#include <filesystem>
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

// A path's name as UTF-8 text: the native bytes where names are bytes
// (Linux), the UTF-16 name converted where names are UTF-16 (Windows), never
// through the ANSI code page. A lone surrogate comes out as the three bytes
// of its code point, which is_valid_utf8 refuses, as it refuses bytes that
// are not UTF-8 in a Linux name.
std::string path_text(const std::filesystem::path& p);
// The path that UTF-8 text names (on Windows its UTF-16 form; invalid bytes
// become U+FFFD there).
std::filesystem::path path_from_text(std::string_view text);

}  // namespace quill::unicode
