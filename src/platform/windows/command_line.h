// Windows command lines: one text that the started program splits back into
// its arguments (CommandLineToArgvW / the C runtime's rules).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::win {

// One argument, quoted when it is empty or holds a space, a tab or a quote;
// backslashes are doubled only where they come before a quote.
std::wstring quote_argument(std::wstring_view arg);

// The program and its arguments as one command line.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace quill::platform::win
