// The page API object `window.__QUILL__` that the shell injects into the
// pages of its own windows at document start (docs/page-api.md).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quill {

// The script that defines the object for the window `label`; `token` is the
// per-process secret the bridge expects in every message.
std::string page_api_script(std::string_view label, std::string_view token);

// The script that hands one event to the page's listeners.
std::string deliver_script(std::string_view event, const nlohmann::json& payload);

// The mouse's back and forward buttons (X buttons 8 and 9) reach a page in
// WebKitGTK as button 0, the number of the main button. The shell keeps them
// from the web view and hands the page its own mouse event with the web's
// numbers instead: 3 back, 4 forward. Any other X button: nothing.
std::optional<int> page_mouse_button(unsigned x_button);

struct PageMouseEvent {
  bool press = true;  // mousedown, else mouseup
  int button = 0;     // the web's button number
  double x = 0, y = 0;  // CSS pixels in the page's viewport
  bool ctrl = false, alt = false, shift = false, meta = false;
};

// The script that dispatches `e` at the element under its point (the body
// when there is none), bubbling and cancelable like a real press.
std::string mouse_event_script(const PageMouseEvent& e);

}  // namespace quill
