// The Windows version as the kernel reports it: RtlGetVersion, which (unlike
// GetVersionEx) is not bent by the program's compatibility manifest.
#include "platform/os_info.h"

#include <fmt/format.h>

#include "platform/windows/win.h"

namespace quill::platform {

OsVersion os_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OsVersion out{OsType::Windows, "Windows", ""};
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (get && get(&v) == 0)
    out.version = fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
  return out;
}

}  // namespace quill::platform
