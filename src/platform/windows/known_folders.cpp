// Per-user folders on Windows: the known folder LocalAppData and the
// temporary folder.
#include "platform/known_folders.h"

#include "platform/windows/win.h"
#include <knownfolders.h>
#include <shlobj.h>

namespace quill::platform {

std::optional<std::filesystem::path> local_app_data() {
  PWSTR p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &p);
  std::optional<std::filesystem::path> out;
  // The UTF-16 text goes into the path as it is, so nothing is lost.
  if (SUCCEEDED(hr) && p && p[0]) out = std::filesystem::path(std::wstring(p));
  CoTaskMemFree(p);  // also after a failed call
  return out;
}

// Windows gives no per-user runtime folder: named objects live in the session.
std::optional<std::filesystem::path> user_runtime_dir() { return std::nullopt; }

std::filesystem::path runtime_dir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n > 0 && n <= MAX_PATH) return std::filesystem::path(std::wstring(buf, n));
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace quill::platform
