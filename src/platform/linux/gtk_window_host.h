// The shell's windows by label: the web views of the WebKit module (see
// web_views.h) behind a layer that lets every operation be called from any
// thread (it is carried out on the event-loop thread, see GtkMainThread).
//
// The declared windows are built after start-up, one at a time, on the
// event-loop thread; the first build loads the WebKit module. Until its
// window is built, an operation on a declared window is queued and answered
// at once from what is known (its declaration, the last size and position
// asked for, the screen as it was at start-up), so a caller never waits for a
// window being built; the queue is carried out in order right after the
// window is built.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/linux/web_views.h"
#include "platform/shell.h"

namespace quill {

class GtkWindowHost {
 public:
  GtkWindowHost(const GtkMainThread& loop, const ShellManifest& manifest, WebViewHooks hooks);
  ~GtkWindowHost();
  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  // Takes note of the declared windows (their pages' events are held from
  // now on) and of the screen; builds none of them. A declaration that
  // cannot be built (a remote page without https) is an error.
  Status declare();
  // Builds the next declared window, then carries out what was asked of it
  // meanwhile, in order. Event-loop thread; false once none is left.
  bool build_next_declared();
  Status create(const WindowSpec& decl);

  bool exists(std::string_view label);
  Status show(std::string_view label);
  Status hide(std::string_view label);
  Status unminimize(std::string_view label);
  Status set_focus(std::string_view label);
  Status set_size(std::string_view label, double width, double height);
  Result<PhysicalSize> outer_size(std::string_view label);
  Status set_position(std::string_view label, PhysicalPosition pos);
  Status set_always_on_top(std::string_view label, bool on);
  Result<bool> is_visible(std::string_view label);
  Result<double> scale_factor(std::string_view label);
  Result<std::vector<Monitor>> available_monitors();
  Result<std::optional<Monitor>> current_monitor(std::string_view label);
  Status start_dragging(std::string_view label);
  Status request_close(std::string_view label);
  std::optional<WindowSpec> declaration(std::string_view label) const;

  // Runs a script in the page of window `label`; event-loop thread only.
  void run_script(std::string_view label, const std::string& js);

 private:
  // A declared window not yet built: its queued operations and what callers
  // have asked of it so far.
  struct Deferred {
    WindowSpec decl;
    std::vector<std::function<void(WebViews&)>> ops;
    double width = 0, height = 0;  // logical
    std::optional<PhysicalPosition> position;
    bool visible = false;
  };
  Deferred* deferred(std::string_view label);  // under deferred_mu_
  // The web views, loading the module on first use (event-loop thread); null
  // when it cannot be loaded.
  WebViews* views();

  // Runs `f` on the web views on the event-loop thread; for a window not yet
  // built, `note` records the change and `f` is queued.
  template <class F, class N>
  Status with_window(std::string_view label, F f, N note);
  template <class F>
  Status with_window(std::string_view label, F f) {
    return with_window(label, std::move(f), [](Deferred&) {});
  }
  // A query, on the event-loop thread.
  template <class R, class F>
  R ask(std::string_view label, F f);

  const GtkMainThread& loop_;
  const ShellManifest& manifest_;
  WebViewHooks hooks_;
  std::unique_ptr<WebViews> views_;
  bool load_failed_ = false;
  // Declared windows still to be built, in declaration order, and the screen
  // as it was when they were declared.
  std::mutex deferred_mu_;
  std::vector<std::unique_ptr<Deferred>> deferred_;
  std::vector<Monitor> start_monitors_;
  int start_scale_ = 1;
};

}  // namespace quill
