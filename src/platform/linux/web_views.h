// The shell's web views: one GTK window with one WebKit view each, created
// from its declaration, addressed by label, loading our pages from the app
// scheme, or, for a remote window, an https page in a web context of its own
// without the page API, the bridge or events.
//
// They live in a module of their own (libquill-talk-webview.so), loaded once
// the push-to-talk trigger is ready, so that the program's start does not
// wait for the dynamic loader to map and relocate WebKitGTK and its
// libraries. Nothing here includes a WebKit header. Every call is made on the
// event-loop thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "logging.h"
#include "platform/shell.h"

namespace quill {

// What the web views need from the rest of the program.
struct WebViewHooks {
  // Close requests, focus and scale changes of every window.
  std::function<void(std::string_view label, const WindowEvent&)> on_event;
  // The script injected at the start of every page of window `label`.
  std::function<std::string(std::string_view label)> page_script;
  // A message a page of window `label` (showing `uri`) posted; `answer` hands
  // the reply to the page and may be called from any thread.
  std::function<void(std::string_view label, std::string_view uri, std::string text,
                     std::function<void(std::string)> answer)>
      on_page_message;
  // Window life, for the events held for each page.
  std::function<void(std::string_view label)> window_added, window_removed, page_committed;
  std::function<void(std::string_view label, bool focused)> focus_changed;
  // Whether an address is one of our pages.
  std::function<bool(std::string_view uri)> is_app_page;
  // The extra trusted CA of the service, if any.
  std::optional<std::filesystem::path> ca_file;
  // The program's log.
  std::function<void(log::Level, std::string_view target, std::string line)> log;
  // Runs `f` on the event-loop thread later (the answer to a page).
  std::function<void(std::function<void()> f)> post;
};

// The windows that exist, by label; a missing window is an error
// ("window `{}` not found").
class WebViews {
 public:
  virtual ~WebViews() = default;
  virtual Status create(const WindowSpec& decl) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status set_size(std::string_view label, int width, int height) = 0;  // logical, > 0
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Status set_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  virtual Status start_dragging(std::string_view label) = 0;
  virtual Status request_close(std::string_view label) = 0;
  // Runs a script in the page of window `label` (nothing when it is gone).
  virtual void run_script(std::string_view label, const std::string& js) = 0;
};

// The module's entry point: makes the web views of `manifest` (whose asset
// function serves the app scheme); both arguments outlive the result.
extern "C" WebViews* quill_make_web_views(const ShellManifest* manifest, const WebViewHooks* hooks);
inline constexpr const char* kWebViewModule = "libquill-talk-webview.so";

// Loads the module (found through the program's run path) and makes the web
// views; an error says why the module could not be used.
Result<std::unique_ptr<WebViews>> load_web_views(const ShellManifest& manifest, const WebViewHooks& hooks);

}  // namespace quill
