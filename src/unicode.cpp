/*
 * Decodes, checks, repairs and trims UTF-8, and converts path names to and from it. next_scalar is
 * the decoder the other loops over UTF-8 share: it moves its index by at least one byte per call,
 * so a loop that runs while the index is below the size must end. append_utf8 is the encoder, used
 * for repairing text and for converting UTF-16 names.
 */
#include "unicode.h"

namespace quill::unicode {

// The index must be below s.size() on entry, since the first byte is read without a check.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n;
  char32_t cp;
  // The smallest code point that needs n bytes; a lower result is an overlong form, such as C0 AF,
  // which decodes to 0x2F.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end gives up one byte only, so E2 82 at the end of the text yields
  // two U+FFFD.
  if (i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: ED A0 80 decodes to
  // 0xD800 and is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // A genuine U+FFFD is the three bytes EF BF BD, so the distance moved tells it from a decoding
    // failure.
    size_t before = i;
    char32_t cp = next_scalar(s, i);
    // U+FFFD decoded from a single byte means the input was invalid there.
    if (cp == 0xFFFD && i - before == 1) return false;
  }
  return true;
}

// Does not check cp: a surrogate is written as three bytes, which native_to_text relies on for
// lone surrogates.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!is_white_space(next_scalar(s, i))) break;
    start = i;
  }
  size_t end = start;  // end of the last non-space scalar
  size_t i = start;
  // Decoding runs forwards only, so the rest is scanned and end moves past each non-space scalar:
  // "a b " ends at 3. Text of white space alone leaves end at start, an empty view.
  while (i < s.size()) {
    char32_t cp = next_scalar(s, i);
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

size_t count_scalars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_scalar(s, i);
  return n;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Only a first guess, as each invalid byte grows to three.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) append_utf8(out, next_scalar(s, i));
  return out;
}

namespace {

// The two directions for one kind of native name; templates, so that only
// this platform's kind is compiled.
template <class Char>
std::string native_to_text(const std::basic_string<Char>& name) {
  if constexpr (sizeof(Char) == 1) {
    return std::string(name.begin(), name.end());
  } else {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
      char32_t c = static_cast<char16_t>(name[i]);
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size()) {
        const char32_t low = static_cast<char16_t>(name[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      append_utf8(out, c);
    }
    return out;
  }
}

template <class Char>
std::basic_string<Char> text_to_native(std::string_view text) {
  if constexpr (sizeof(Char) == 1) {
    return std::basic_string<Char>(text.begin(), text.end());
  } else {
    std::basic_string<Char> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      const char32_t c = next_scalar(text, i);
      if (c >= 0x10000) {
        // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits give D83D and lower
        // ten bits DE00.
        out += static_cast<Char>(0xD800 + ((c - 0x10000) >> 10));
        out += static_cast<Char>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        out += static_cast<Char>(c);
      }
    }
    return out;
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& p) { return native_to_text(p.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(text_to_native<std::filesystem::path::value_type>(text));
}

}  // namespace quill::unicode
