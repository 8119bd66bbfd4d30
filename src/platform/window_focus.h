// Top-level windows of the desktop: which one is under the pointer, which one
// is active, and activating one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace quill::platform {

using WindowId = uint64_t;

class WindowFocus {
 public:
  virtual ~WindowFocus() = default;
  // The top-level (client) window under the pointer; nullopt when none.
  virtual std::optional<WindowId> window_under_pointer() = 0;
  // True when the window belongs to this process.
  virtual bool is_own_window(WindowId w) = 0;
  // The active (foreground) window; nullopt when unknown.
  virtual std::optional<WindowId> active_window() = 0;
  // Asks the desktop to activate the window; true when that succeeded.
  virtual bool activate(WindowId w) = 0;
};

// The desktop's back end (X11 with an EWMH window manager); nullptr when
// there is no display.
std::unique_ptr<WindowFocus> make_window_focus();

}  // namespace quill::platform
