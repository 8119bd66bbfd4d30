// Text at the Win32 boundary: the portable code speaks UTF-8, the wide
// ("W") functions UTF-16. Every conversion goes through these functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::platform::win {

// UTF-8 to UTF-16; a byte sequence that is not UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view wide);

// The system's text for an error code (GetLastError, HRESULT), without the
// trailing line break; "error 0x%08x" when the system has none.
std::string system_error_text(uint32_t code);

// The text of GetLastError() as it is now.
std::string last_error_text();

}  // namespace quill::platform::win
