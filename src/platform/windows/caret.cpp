// The caret locator on Windows: the caret of the foreground window's GUI
// thread (GetGUIThreadInfo), converted to screen coordinates, and the
// foreground window's rectangle.
#include "platform/caret.h"

#include "platform/windows/win.h"

#include <cstdlib>
#include <mutex>

namespace quill::platform {

namespace {

std::optional<CaretAnchor> gui_thread_caret() {
  HWND fg = GetForegroundWindow();
  if (!fg) return std::nullopt;
  DWORD tid = GetWindowThreadProcessId(fg, nullptr);
  if (tid == 0) return std::nullopt;
  DWORD self = GetCurrentThreadId();
  bool attached = tid != self && AttachThreadInput(self, tid, TRUE);
  std::optional<CaretAnchor> anchor;
  GUITHREADINFO gti{};
  gti.cbSize = sizeof gti;  // 72 bytes
  if (GetGUIThreadInfo(tid, &gti) && gti.hwndCaret) {
    POINT bottom_left{gti.rcCaret.left, gti.rcCaret.bottom};
    POINT top_left{gti.rcCaret.left, gti.rcCaret.top};
    if (ClientToScreen(gti.hwndCaret, &bottom_left) && ClientToScreen(gti.hwndCaret, &top_left) &&
        !(bottom_left.x == 0 && bottom_left.y == 0))
      anchor = CaretAnchor{bottom_left.x, top_left.y, bottom_left.y};
  }
  if (attached) AttachThreadInput(self, tid, FALSE);
  return anchor;
}

class Win32CaretLocator final : public CaretLocator {
 public:
  explicit Win32CaretLocator(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::optional<CaretAnchor> find_caret_anchor() override { return gui_thread_caret(); }

  std::optional<ScreenRect> foreground_window_rect() override {
    HWND fg = GetForegroundWindow();
    RECT r{};
    if (!fg || !GetWindowRect(fg, &r)) return std::nullopt;
    return ScreenRect{r.left, r.top, r.right, r.bottom};
  }

 private:
  std::chrono::milliseconds timeout_;
};

static_assert(sizeof(GUITHREADINFO) == 72);

}  // namespace

std::shared_ptr<CaretLocator> make_caret_locator(std::chrono::milliseconds timeout) {
  return std::make_shared<Win32CaretLocator>(timeout);
}

std::shared_ptr<CaretLocator> caret_locator() {
  static std::once_flag once;
  static std::shared_ptr<CaretLocator> locator;
  std::call_once(once, [] {
    std::chrono::milliseconds timeout{300};
    if (const char* v = std::getenv("QUILL_TALK_CARET_TIMEOUT_MS"); v && *v) {
      char* end = nullptr;
      long ms = std::strtol(v, &end, 10);
      if (end && *end == '\0' && ms > 0) timeout = std::chrono::milliseconds(ms);
    }
    locator = make_caret_locator(timeout);
  });
  return locator;
}

}  // namespace quill::platform
