/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into readable UTF-8
 * messages. The error functions build on to_utf8 and fall back to the number when the system has
 * no text.
 */
#include "platform/windows/wide.h"

#include "platform/windows/win.h"

#include <fmt/format.h>

#include <climits>

namespace quill::platform::win {

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// needed or counted. Empty input, input beyond INT_MAX and failed conversions all give an empty
// string.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  if (utf8.size() > static_cast<size_t>(INT_MAX)) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  if (wide.size() > static_cast<size_t>(INT_MAX)) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string system_error_text(uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    std::wstring_view w(buf, n);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.remove_suffix(1);
    text = to_utf8(w);
  }
  // The system allocated this buffer, so it is freed only after the text was copied out.
  if (buf) LocalFree(buf);
  if (text.empty()) text = fmt::format("error 0x{:08x}", code);
  return text;
}

// Call it right after the failure, before another API call can overwrite the thread's last error.
std::string last_error_text() { return system_error_text(GetLastError()); }

}  // namespace quill::platform::win
