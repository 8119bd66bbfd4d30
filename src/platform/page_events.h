// What the shell's web views use of the pages' side: the scheme and origin
// our own pages are served from, the mouse buttons a web view keeps from a
// page, and the page events (the page API script of each window, the
// messages its pages post, the events the program sends them). Defined in
// portable code (bridge.cpp, page_api.cpp, page_events.cpp).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/shell.h"

namespace quill {

// The scheme and host our own pages are served from.
inline constexpr std::string_view kAppScheme = "quill";
inline constexpr std::string_view kAppOrigin = "quill://localhost";

// True for an address of one of our pages ("quill://localhost/...").
bool is_app_page(std::string_view uri);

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

// Between the pages and the program: the page API script each window gets,
// the messages its pages post (answered on the event-loop thread), and the
// events the program sends to the pages.
class PageEvents {
 public:
  // Runs a script in the page of a window by label (nothing when the window
  // is gone); event-loop thread.
  using RunScript = std::function<void(std::string_view label, const std::string& js)>;
  // Queues work for the event-loop thread (at once when already there).
  using Post = std::function<void(std::function<void()>)>;
  using Authorize = std::function<Status(std::string_view label, std::string_view key)>;

  virtual ~PageEvents() = default;

  // The script injected at the start of every page of window `label`.
  virtual std::string page_script(std::string_view label) const = 0;

  // Events to every window, or to one; callable from any thread.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;

  // A message a page of window `label`, showing `uri`, posted; `answer`
  // hands the reply to the page (callable from any thread).
  virtual void on_page_message(std::string_view label, std::string_view uri, std::string_view text,
                               std::function<void(std::string)> answer) = 0;

  // Window life, event-loop thread only.
  virtual void window_added(std::string_view label) = 0;
  virtual void window_removed(std::string_view label) = 0;
  virtual void page_committed(std::string_view label) = 0;
  virtual void focus_changed(std::string_view label, bool focused) = 0;
};

// The page events of a shell: `app` is the shell's handle (queued work keeps
// it alive, answers are dropped once it is gone), `handler` runs the pages'
// commands, `authorize` checks their "plugin:" keys.
std::unique_ptr<PageEvents> make_page_events(PageEvents::Post post, std::weak_ptr<AppHandle> app,
                                             InvokeHandler handler, PageEvents::Authorize authorize,
                                             PageEvents::RunScript run_script);

}  // namespace quill
