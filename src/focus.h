// Focus follows the mouse at a press: the window under the pointer is brought
// to the front unless it is one of ours or already active.
#pragma once

#include <chrono>

#include "platform/window_focus.h"

namespace quill {

// Pause after a window was brought to the front, before the caret is looked up.
inline constexpr std::chrono::milliseconds kFocusSettle{50};

// True when a window was activated (the engine then waits kFocusSettle).
// Every failure along the way just ends the step.
bool focus_window_under_mouse(platform::WindowFocus& desktop);
bool focus_window_under_mouse();

}  // namespace quill
