#include "platform/windows/command_line.h"

namespace quill::platform::win {

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled too.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
  // The program part is read by other rules (no backslash escapes): always
  // quoted, and a program path never holds a quote.
  std::wstring out = L"\"";
  out += program;
  out += L'"';
  for (const auto& a : args) {
    out += L' ';
    out += quote_argument(a);
  }
  return out;
}

}  // namespace quill::platform::win
