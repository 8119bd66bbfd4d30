// Opening an address in the user's browser: the shell's "open" verb on the
// address (no command line is built, so nothing in it is interpreted).
#include "platform/url_opener.h"

#include "platform/windows/win.h"
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/windows/wide.h"

namespace quill::platform {

Status open_url(std::string_view url) {
  // Only web addresses: anything else would let the text start a program.
  if (url.substr(0, 8) != "https://" && url.substr(0, 7) != "http://")
    return fail(fmt::format("not a web address: {}", url));
  std::wstring w = win::to_wide(url);
  auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return fail(fmt::format("open {}: {}", url, win::last_error_text()));
  return {};
}

}  // namespace quill::platform
