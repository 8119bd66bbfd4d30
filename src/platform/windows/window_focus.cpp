// Top-level windows on Windows: the root window under the cursor, the
// foreground window and SetForegroundWindow.
#include "platform/window_focus.h"

#include "platform/windows/win.h"

namespace quill::platform {

namespace {

// A window handle is pointer-sized, so both directions pass through uintptr_t, which holds it
// without loss.
HWND to_hwnd(WindowId w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
WindowId to_id(HWND h) { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(h)); }

class Win32WindowFocus final : public WindowFocus {
 public:
  std::optional<WindowId> window_under_pointer() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    // The hit may be a child control; GA_ROOT below climbs to its top-level window, the kind of
    // window GetForegroundWindow returns.
    HWND w = WindowFromPoint(p);
    if (!w) return std::nullopt;
    HWND root = GetAncestor(w, GA_ROOT);
    if (!root) return std::nullopt;
    return to_id(root);
  }

  bool is_own_window(WindowId w) override {
    DWORD pid = 0;
    // Zero means the handle names no window, so one that has since closed counts as not ours.
    if (!GetWindowThreadProcessId(to_hwnd(w), &pid)) return false;
    return pid == GetCurrentProcessId();
  }

  std::optional<WindowId> active_window() override {
    // Null is an ordinary answer, for instance while activation is moving between windows.
    HWND fg = GetForegroundWindow();
    if (!fg) return std::nullopt;
    return to_id(fg);
  }

  bool activate(WindowId w) override { return SetForegroundWindow(to_hwnd(w)) != FALSE; }
};

}  // namespace

std::unique_ptr<WindowFocus> make_window_focus() { return std::make_unique<Win32WindowFocus>(); }

}  // namespace quill::platform
