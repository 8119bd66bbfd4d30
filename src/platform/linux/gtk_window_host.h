// The shell's windows: one GTK window with one WebKit view each, created from
// its declaration, addressed by label, loading our pages from the app scheme,
// or, for a remote window, an https page in a web context of its own without
// the page API, the bridge or events.
// Every operation runs on the event-loop thread (see GtkMainThread).
//
// The declared windows are built after start-up, one at a time, on the
// event-loop thread. Until its window is built, an operation on a declared
// window is queued and answered at once from what is known (its declaration,
// the last size and position asked for, the screen as it was at start-up),
// so a caller never waits for a window being built; the queue is carried out
// in order right after the window is built.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/linux/gtk_event_delivery.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/shell.h"

namespace quill {

// One row band of a window shape, in window pixels.
struct ShapeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShapeRect&) const = default;
};
// The card of a `width` x `height` window as rectangles: the straight middle
// in one piece, the rounded corners row by row, every pixel wholly inside the
// rounded outline (a pixel the outline cuts is left out).
std::vector<ShapeRect> card_shape(const WindowSpec::Card& card, int width, int height);

class GtkWindowHost {
 public:
  // `on_event` gets the close requests, focus and scale changes of every window.
  using OnEvent = std::function<void(std::string_view label, const WindowEvent&)>;

  GtkWindowHost(const GtkMainThread& loop, const ShellManifest& manifest, GtkEventDelivery& events, OnEvent on_event);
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

  // The web view of a window, event-loop thread only.
  WebKitWebView* view(std::string_view label);

 private:
  struct Window;

  // A declared window not yet built: its queued operations and what callers
  // have asked of it so far.
  struct Deferred {
    WindowSpec decl;
    std::vector<std::function<void(Window&)>> ops;
    double width = 0, height = 0;  // logical
    std::optional<PhysicalPosition> position;
    bool visible = false;
  };
  Deferred* deferred(std::string_view label);  // under deferred_mu_

  // Runs `f` on the window's record on the event-loop thread; for a window
  // not yet built, `note` records the change and `f` is queued.
  template <class F, class N>
  Status with_window(std::string_view label, F f, N note);
  template <class F>
  Status with_window(std::string_view label, F f) {
    return with_window(label, std::move(f), [](Deferred&) {});
  }
  Window* find(std::string_view label);
  Status make_window(const WindowSpec& decl);
  bool close_requested(Window& w);
  void send(Window& w, const WindowEvent& e);

  static void on_scheme(WebKitURISchemeRequest* req, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data);
  static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert,
                                GTlsCertificateFlags errors, gpointer data);
  WebKitWebContext* remote_context();
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data);
  static void on_scale(GObject*, GParamSpec*, gpointer data);
  static gboolean on_extra_button(GtkWidget*, GdkEventButton* ev, gpointer data);
  static void fit_to_card(Window& w);
  static void on_card_size(GtkWidget*, GdkRectangle*, gpointer data);
  static void on_composited_changed(GdkScreen*, gpointer data);

  const GtkMainThread& loop_;
  const ShellManifest& manifest_;
  GtkEventDelivery& events_;
  OnEvent on_event_;
  WebKitWebContext* app_context();
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* remote_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // Declared windows still to be built, in declaration order, and the screen
  // as it was when they were declared.
  std::mutex deferred_mu_;
  std::vector<std::unique_ptr<Deferred>> deferred_;
  std::vector<Monitor> start_monitors_;
  int start_scale_ = 1;
};

}  // namespace quill
