// Window events and the second launch: closing the overlay or the panel only
// hides it; a display scale change re-places a visible overlay; a second
// launch brings the panel forward.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace quill {

struct CaretAnchor;
struct UiContext;

// Shows the window, unminimizes it and gives it the focus; each step's error
// is ignored, a missing window does nothing.
void bring_forward(AppHandle& app, std::string_view label);

void handle_window_event(AppHandle& app, std::string_view label, const WindowEvent& event);
void handle_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The overlay's show operation of the dictation pipeline, which re-places the
// overlay at an anchor. The dictation engine installs it; until then a scale
// change only logs.
using ShowOverlayFn = std::function<void(const UiContext&, std::optional<CaretAnchor>)>;
void set_show_overlay_hook(ShowOverlayFn fn);

}  // namespace quill
