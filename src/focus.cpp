#include "focus.h"

namespace quill {

bool focus_window_under_mouse(platform::WindowFocus& desktop) {
  auto w = desktop.window_under_pointer();
  if (!w || desktop.is_own_window(*w)) return false;
  if (desktop.active_window() == w) return false;
  return desktop.activate(*w);
}

bool focus_window_under_mouse() {
  auto desktop = platform::make_window_focus();
  return desktop && focus_window_under_mouse(*desktop);
}

Task<void> bring_window_under_mouse_forward(std::chrono::milliseconds settle) {
  if (!focus_window_under_mouse()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, settle);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quill
