// Typing on Windows: SendInput with keyboard events (Unicode units, or the
// Return and Tab keys with their scan codes in the foreground window's
// keyboard layout).
#include "platform/injector.h"

#include "platform/windows/win.h"

#include <fmt/format.h>

#include <vector>

#include "platform/windows/wide.h"

namespace quill {

namespace {

class SendInputInjector final : public Injector {
 public:
  Result<uint32_t> scan_code(uint16_t vk) override {
    DWORD tid = 0;
    if (HWND fg = GetForegroundWindow()) tid = GetWindowThreadProcessId(fg, nullptr);
    HKL layout = GetKeyboardLayout(tid);
    return static_cast<uint32_t>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, layout));
  }

  Result<size_t> send(std::span<const KeyInput> events) override {
    if (events.empty()) return size_t{0};
    std::vector<INPUT> inputs(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      const KeyInput& e = events[i];
      INPUT& in = inputs[i];
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = e.vk;
      in.ki.wScan = e.scan;
      in.ki.dwFlags = e.flags();
      in.ki.time = 0;
      in.ki.dwExtraInfo = e.extra_info();
    }
    UINT n = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (n == 0) return fail(fmt::format("SendInput: {}", platform::win::last_error_text()));
    return static_cast<size_t>(n);
  }
};

static_assert(KeyInput::kFlagKeyUp == KEYEVENTF_KEYUP && KeyInput::kFlagUnicode == KEYEVENTF_UNICODE);

}  // namespace

namespace platform {
Result<std::unique_ptr<Injector>> make_injector() { return std::unique_ptr<Injector>(std::make_unique<SendInputInjector>()); }
}  // namespace platform

}  // namespace quill
