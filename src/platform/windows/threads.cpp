// Thread names through SetThreadDescription, looked up at run time: systems
// before Windows 10 1607 lack it, and a name is no reason to fail.
#include "platform/threads.h"

#include "platform/windows/win.h"
#include "platform/windows/wide.h"

namespace quill::platform {

void name_current_thread(std::string_view name) {
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = [] {
    HMODULE k = GetModuleHandleW(L"kernel32.dll");
    return k ? reinterpret_cast<SetThreadDescriptionFn>(
                   reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")))
             : nullptr;
  }();
  if (set) set(GetCurrentThread(), win::to_wide(name).c_str());
}

}  // namespace quill::platform
