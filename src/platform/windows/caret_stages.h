// The two stages of the caret lookup on Windows, callable on their own.
#pragma once

#include <optional>

#include "platform/caret.h"

namespace quill::platform::win {

// The caret of the foreground window's GUI thread, in screen coordinates.
std::optional<CaretAnchor> gui_thread_caret();
// UI Automation: the focused element's selection, else its rectangle when small.
std::optional<CaretAnchor> ui_automation_caret();

}  // namespace quill::platform::win
