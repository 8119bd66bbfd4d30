// Per-user folders on Windows: the known folder LocalAppData and the
// temporary folder.
#include "platform/known_folders.h"

#include "platform/windows/win.h"
#include <knownfolders.h>
#include <shlobj.h>

#include <mutex>

namespace quill::platform {

namespace {
std::mutex override_mu;
std::optional<LocalAppDataOverride> override_answer;
}  // namespace

void set_local_app_data_override(std::optional<LocalAppDataOverride> answer) {
  std::lock_guard lk(override_mu);
  override_answer = std::move(answer);
}

std::optional<std::filesystem::path> local_app_data() {
  {
    std::lock_guard lk(override_mu);
    if (override_answer) return override_answer->folder;
  }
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
