// Window events and the second launch: closing the overlay or the panel only
// hides it; a display scale change re-places a visible overlay; a second
// launch brings the panel forward.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caret.h"
#include "platform/shell.h"

namespace quill {

// Shows the window, unminimizes it and gives it the focus; each step's error
// is ignored, a missing window does nothing.
void bring_forward(AppHandle& app, std::string_view label);

// Closing the overlay or the panel hides it; a display scale change has the
// engine re-show a visible overlay through `show`.
void handle_window_event(AppHandle& app, std::string_view label, const WindowEvent& event,
                         const ShowOverlayFn& show);
// The shell's window-event handler, with the overlay's show operation bound.
WindowEventHandler window_event_handler(ShowOverlayFn show);
void handle_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace quill
