/*
 * Brings the window under the pointer forward, giving false when there is no back end, no foreign
 * window, nothing to change or the activation fails.
 */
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

}  // namespace quill
