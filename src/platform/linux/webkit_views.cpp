// The web views' module: WebKitGTK is loaded with it, after start-up.
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; ours is a type

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "platform/linux/window_common.h"
#include "platform/linux/web_views.h"
#include "platform/page_events.h"

namespace quill {

namespace {

constexpr std::string_view kTarget = "quill_talk";

// Whether the X input focus lies in `toplevel` (GTK moves it to a child of
// its own); nothing when the window is not an X11 one. A keyboard grab by
// another client does not move the input focus.
std::optional<bool> x_focus_inside(GtkWidget* toplevel) {
  GdkWindow* gw = gtk_widget_get_window(toplevel);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return std::nullopt;
  Display* d = GDK_WINDOW_XDISPLAY(gw);
  ::Window top = GDK_WINDOW_XID(gw), focus = None, root = None, parent = None, *kids = nullptr;
  int revert = 0;
  unsigned n = 0;
  gdk_x11_display_error_trap_push(gdk_window_get_display(gw));
  XGetInputFocus(d, &focus, &revert);
  for (int depth = 0; focus != None && focus != PointerRoot && focus != top && depth < 8; ++depth) {
    if (!XQueryTree(d, focus, &root, &parent, &kids, &n)) break;
    if (kids) XFree(kids);
    focus = parent == root ? None : parent;
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gw));
  return focus == top;
}

}  // namespace

class WebKitViews final : public WebViews {
 public:
  WebKitViews(const ShellManifest& manifest, const WebViewHooks& hooks) : manifest_(manifest), hooks_(hooks) {}

  Status create(const WindowSpec& decl) override;
  bool exists(std::string_view label) override { return find(label) != nullptr; }
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status set_focus(std::string_view label) override;
  Status set_size(std::string_view label, int width, int height) override;
  Result<PhysicalSize> outer_size(std::string_view label) override;
  Status set_position(std::string_view label, PhysicalPosition pos) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Result<bool> is_visible(std::string_view label) override;
  Result<double> scale_factor(std::string_view label) override;
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Status request_close(std::string_view label) override;
  void run_script(std::string_view label, const std::string& js) override;

 private:
  struct Window;

  template <class F>
  Status with_window(std::string_view label, F f);
  Window* find(std::string_view label);
  Status make_window(const WindowSpec& decl);
  bool close_requested(Window& w);
  void send(Window& w, const WindowEvent& e);
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    if (hooks_.log) hooks_.log(log::Level::Warn, kTarget, fmt::format(f, std::forward<Args>(args)...));
  }

  static void on_scheme(WebKitURISchemeRequest* req, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data);
  static gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert,
                                GTlsCertificateFlags errors, gpointer data);
  WebKitWebContext* app_context();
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

  const ShellManifest& manifest_;
  const WebViewHooks& hooks_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebContext* remote_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

struct WebKitViews::Window {
  WebKitViews* host = nullptr;
  WindowSpec decl;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  int scale = 1;
  // A remote page: no page API, no bridge, no events, https only.
  bool remote = false;
  // Hosts whose certificate was accepted through the extra trusted CA.
  std::vector<std::string> accepted_hosts;
  // Whether the page and the event handlers were last told the window has the
  // keyboard focus.
  bool focus_reported = false;
};

WebKitWebContext* WebKitViews::app_context() {
  if (!context_) {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &WebKitViews::on_scheme, this,
                                           nullptr);
  }
  return context_;
}

WebKitWebContext* WebKitViews::remote_context() {
  // Remote pages live apart from ours: without the app scheme, with their
  // own (ephemeral) storage.
  if (!remote_context_) remote_context_ = webkit_web_context_new_ephemeral();
  return remote_context_;
}

Status WebKitViews::create(const WindowSpec& decl) {
  if (find(decl.label)) return fail(fmt::format("a window with label `{}` already exists", decl.label));
  return make_window(decl);
}

template <class F>
Status WebKitViews::with_window(std::string_view label, F f) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  return f(*w);
}

WebKitViews::Window* WebKitViews::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void WebKitViews::run_script(std::string_view label, const std::string& js) {
  Window* w = find(label);
  if (!w || w->remote) return;
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

Status WebKitViews::show(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    gtk_widget_show(w.window);
    return {};
  });
}

Status WebKitViews::hide(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    gtk_widget_hide(w.window);
    return {};
  });
}

Status WebKitViews::unminimize(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Status WebKitViews::set_focus(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    // Already holding the input focus: nothing to ask the window manager for
    // (a fresh request would only outbid a window the user picks meanwhile).
    if (gtk_widget_get_visible(w.window) && x_focus_inside(w.window).value_or(false)) return {};
    guint32 t = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && GDK_IS_X11_WINDOW(gw)) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(w.window), t);
    return {};
  });
}

Status WebKitViews::set_size(std::string_view label, int cw, int ch) {
  return with_window(label, [=](Window& w) -> Status {
    if (cw <= 0 || ch <= 0) return fail("window size out of range");
    gtk_widget_set_size_request(GTK_WIDGET(w.view), cw, ch);
    gtk_window_resize(GTK_WINDOW(w.window), cw, ch);
    return {};
  });
}

Result<PhysicalSize> WebKitViews::outer_size(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  int cw = 0, ch = 0;
  gtk_widget_get_size_request(GTK_WIDGET(w->view), &cw, &ch);
  if (gtk_widget_get_visible(w->window) || cw <= 0) gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
  int s = gtk_widget_get_scale_factor(w->window);
  return PhysicalSize{static_cast<uint32_t>(std::max(cw, 0) * s), static_cast<uint32_t>(std::max(ch, 0) * s)};
}

Status WebKitViews::set_position(std::string_view label, PhysicalPosition pos) {
  return with_window(label, [=](Window& w) -> Status {
    int s = std::max(1, gtk_widget_get_scale_factor(w.window));
    gtk_window_move(GTK_WINDOW(w.window), pos.x / s, pos.y / s);
    return {};
  });
}

Status WebKitViews::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [=](Window& w) -> Status {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    return {};
  });
}

Result<bool> WebKitViews::is_visible(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  return static_cast<bool>(gtk_widget_get_visible(w->window));
}

Result<double> WebKitViews::scale_factor(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  return static_cast<double>(gtk_widget_get_scale_factor(w->window));
}

Result<std::optional<Monitor>> WebKitViews::current_monitor(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  GdkWindow* gw = gtk_widget_get_window(w->window);
  GdkDisplay* d = gdk_display_get_default();
  if (!gw || !d) return std::optional<Monitor>();
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
  if (!m) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(m));
}

Status WebKitViews::start_dragging(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    GdkDisplay* d = gtk_widget_get_display(w.window);
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!ptr) return fail("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(ptr, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Status WebKitViews::request_close(std::string_view label) {
  Window* w = find(label);
  if (!w) return fail(missing_window(label));
  if (!close_requested(*w)) gtk_widget_destroy(w->window);
  return {};
}

void WebKitViews::send(Window& w, const WindowEvent& e) {
  if (hooks_.on_event) hooks_.on_event(w.decl.label, e);
}

// True when the window is kept (the handler prevented the close).
bool WebKitViews::close_requested(Window& w) {
  bool prevent = false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.prevent_close = &prevent;
  send(w, e);
  return prevent;
}

Status WebKitViews::make_window(const WindowSpec& decl) {
  const bool remote = !decl.remote_url.empty();
  if (remote && !is_https(decl.remote_url)) return fail("a remote page must have an https address");
  auto rec = std::make_unique<Window>();
  rec->host = this;
  rec->decl = decl;
  rec->remote = remote;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!win) return fail("gtk_window_new failed");
  rec->window = win;
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_title(gw, decl.title.c_str());
  gtk_window_set_decorated(gw, decl.decorations);
  gtk_window_set_resizable(gw, decl.resizable);
  gtk_window_set_skip_taskbar_hint(gw, decl.skip_taskbar);
  gtk_window_set_skip_pager_hint(gw, decl.skip_taskbar);
  gtk_window_set_keep_above(gw, decl.always_on_top);
  gtk_window_set_deletable(gw, decl.closable);
  // A window that is not focused at creation never takes the keyboard when
  // shown: typing must stay in the application the user dictates into.
  gtk_window_set_focus_on_map(gw, decl.focused);
  gtk_window_set_accept_focus(gw, decl.focusable && decl.focused);
  if (!decl.maximizable || !decl.resizable)
    gtk_window_set_type_hint(gw, decl.decorations ? GDK_WINDOW_TYPE_HINT_DIALOG : GDK_WINDOW_TYPE_HINT_NORMAL);
  if (decl.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (!manifest_.window_icon.rgba.empty() && manifest_.window_icon.width > 0) {
    const RgbaImage& ic = manifest_.window_icon;
    GBytes* bytes = g_bytes_new(ic.rgba.data(), ic.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(ic.width),
                                              static_cast<int>(ic.height), static_cast<int>(ic.width * 4));
    gtk_window_set_icon(gw, pb);
    g_object_unref(pb);
    g_bytes_unref(bytes);
  }

  rec->ucm = webkit_user_content_manager_new();
  if (!remote) {
    WebKitUserScript* script =
        webkit_user_script_new(hooks_.page_script(decl.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(rec->ucm, "script-message-with-reply-received::quill",
                     G_CALLBACK(&WebKitViews::on_script_message), rec.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(rec->ucm, "quill", nullptr);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (manifest_.page_console_to_stdout) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", remote ? remote_context() : app_context(),
                                           "user-content-manager", rec->ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  if (decl.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  }
  int w = static_cast<int>(std::lround(decl.width)), h = static_cast<int>(std::lround(decl.height));
  gtk_widget_set_size_request(GTK_WIDGET(rec->view), w, h);
  gtk_window_set_default_size(gw, w, h);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(rec->view));
  gtk_widget_show(GTK_WIDGET(rec->view));
  if (decl.center)
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  else if (decl.position)
    gtk_window_move(gw, static_cast<int>(decl.position->first), static_cast<int>(decl.position->second));

  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(&WebKitViews::on_decide_policy), rec.get());
  if (remote)
    g_signal_connect(rec->view, "load-failed-with-tls-errors", G_CALLBACK(&WebKitViews::on_tls_errors), rec.get());
  else
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(&WebKitViews::on_load_changed), rec.get());
  if (!remote) {
    // Runs before the web view's own handling of the press, which it replaces
    // for the back and forward buttons.
    g_signal_connect(rec->view, "button-press-event", G_CALLBACK(&WebKitViews::on_extra_button), rec.get());
    g_signal_connect(rec->view, "button-release-event", G_CALLBACK(&WebKitViews::on_extra_button), rec.get());
  }
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(&WebKitViews::on_web_process_terminated),
                   rec.get());
  if (decl.transparent && decl.card) {
    g_signal_connect(win, "size-allocate", G_CALLBACK(&WebKitViews::on_card_size), rec.get());
    g_signal_connect(gtk_widget_get_screen(win), "composited-changed",
                     G_CALLBACK(&WebKitViews::on_composited_changed), rec.get());
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(&WebKitViews::on_delete), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(&WebKitViews::on_destroy), rec.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(&WebKitViews::on_focus), rec.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(&WebKitViews::on_focus), rec.get());
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(&WebKitViews::on_scale), rec.get());

  gtk_widget_realize(win);
  rec->scale = gtk_widget_get_scale_factor(win);
  if (decl.visible) gtk_widget_show(win);

  std::string uri = remote ? decl.remote_url : std::string(kAppOrigin) + "/" + decl.page;
  if (!remote) hooks_.window_added(decl.label);
  Window* raw = rec.get();
  windows_[decl.label] = std::move(rec);
  webkit_web_view_load_uri(raw->view, uri.c_str());
  return {};
}

// ---- GTK / WebKit callbacks -------------------------------------------------

gboolean WebKitViews::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* t = jsc_value_to_string(value);
    text = t ? t : "";
    g_free(t);
  }
  const char* uri = webkit_web_view_get_uri(w->view);
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  // The answer may come from any thread; it is handed to the page on the
  // event-loop thread.
  const WebViewHooks& hooks = w->host->hooks_;
  auto answer = [post = hooks.post, reply, ctx](std::string envelope) {
    post([reply, ctx, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  };
  hooks.on_page_message(w->decl.label, uri ? uri : "", std::move(text), std::move(answer));
  return TRUE;
}

gboolean WebKitViews::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  bool allowed = w->remote ? is_https(u) : w->host->hooks_.is_app_page(u);
  if (allowed || u == "about:blank" || u == "about:srcdoc") return FALSE;
  w->host->warn("window {}: navigation to {} blocked", w->decl.label, u.substr(0, 200));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The back and forward buttons go to our pages as the web numbers them; the
// web view would pass them on as the main button.
gboolean WebKitViews::on_extra_button(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto button = page_mouse_button(ev->button);
  if (!button) return FALSE;
  // Double and triple presses of these buttons are swallowed without a page event.
  if (ev->type != GDK_BUTTON_PRESS && ev->type != GDK_BUTTON_RELEASE) return TRUE;
  PageMouseEvent e;
  e.press = ev->type == GDK_BUTTON_PRESS;
  e.button = *button;
  e.x = ev->x;
  e.y = ev->y;
  e.ctrl = (ev->state & GDK_CONTROL_MASK) != 0;
  e.alt = (ev->state & GDK_MOD1_MASK) != 0;
  e.shift = (ev->state & GDK_SHIFT_MASK) != 0;
  e.meta = (ev->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  std::string js = mouse_event_script(e);
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void WebKitViews::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (ev == WEBKIT_LOAD_COMMITTED) w->host->hooks_.page_committed(w->decl.label);
}

// A remote page's certificate that the extra trusted CA of the service
// (QUILL_TALK_CA_FILE: a self-hosted service, the tests' fake) vouches for,
// for the page's own host, is accepted for that host and the page loaded
// again; anything else keeps WebKit's error page.
gboolean WebKitViews::on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert,
                                      GTlsCertificateFlags, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto& ca = w->host->hooks_.ca_file;
  if (!ca || !failing_uri || !cert) return FALSE;
  GUri* parsed = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return FALSE;
  std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  int port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  if (host.empty()) return FALSE;
  for (const auto& h : w->accepted_hosts)
    if (h == host) return FALSE;  // accepted once already: this is another fault
  GTlsDatabase* db = g_tls_file_database_new(ca->c_str(), nullptr);
  if (!db) return FALSE;
  GSocketConnectable* identity = g_network_address_new(host.c_str(), static_cast<guint16>(port > 0 ? port : 443));
  GError* err = nullptr;
  GTlsCertificateFlags flags = g_tls_database_verify_chain(db, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &err);
  bool trusted = !err && flags == 0;
  if (err) g_error_free(err);
  g_object_unref(identity);
  g_object_unref(db);
  if (!trusted) {
    w->host->warn("window {}: the certificate of {} is not trusted", w->decl.label, host);
    return FALSE;
  }
  w->accepted_hosts.push_back(host);
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

void WebKitViews::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->warn("window {}: the page's web process ended; reloading", w->decl.label);
  webkit_web_view_reload(view);
}

gboolean WebKitViews::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  return w->host->close_requested(*w) ? TRUE : FALSE;
}

// Without a compositor the window's transparent pixels show black: the
// window is cut to its card and drawn on the card's colour (so that the
// card's antialiased rim and the page's fade-out blend into the card, not
// into black). With a compositor the whole window stays as it is.
void WebKitViews::fit_to_card(Window& w) {
  if (!w.decl.card || !w.window) return;
  GtkWidget* win = w.window;
  if (gdk_screen_is_composited(gtk_widget_get_screen(win))) {
    gtk_widget_shape_combine_region(win, nullptr);
    gtk_widget_input_shape_combine_region(win, nullptr);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
    return;
  }
  const auto& card = *w.decl.card;
  GdkRGBA fill{((card.color >> 16) & 0xff) / 255.0, ((card.color >> 8) & 0xff) / 255.0, (card.color & 0xff) / 255.0, 1};
  webkit_web_view_set_background_color(w.view, &fill);
  cairo_region_t* region = cairo_region_create();
  for (auto& r : card_shape(card, gtk_widget_get_allocated_width(win), gtk_widget_get_allocated_height(win))) {
    cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gtk_widget_shape_combine_region(win, region);
  gtk_widget_input_shape_combine_region(win, region);
  cairo_region_destroy(region);
}

void WebKitViews::on_card_size(GtkWidget*, GdkRectangle*, gpointer data) { fit_to_card(*static_cast<Window*>(data)); }

void WebKitViews::on_composited_changed(GdkScreen*, gpointer data) { fit_to_card(*static_cast<Window*>(data)); }

void WebKitViews::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WebKitViews* self = w->host;
  std::string label = w->decl.label;
  if (!w->remote) self->hooks_.window_removed(label);
  auto it = self->windows_.find(label);
  // The record is freed below, while the window, its view and the view's
  // content manager live on until GTK has finished tearing them down (and
  // can still emit focus, load or message signals on the way). Every handler
  // that points at the record goes first.
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->window), w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  if (it != self->windows_.end() && it->second.get() == w) {
    g_object_unref(w->ucm);
    self->windows_.erase(it);
  }
}

gboolean WebKitViews::on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // GTK reports a keyboard grab by another client (the trigger's own key
  // grab, for one) as a loss of focus and its end as a gain, and it reports
  // a gain that the window manager has already taken back (the user, or a
  // trigger press, activated another window meanwhile). The page takes a
  // gain as the user coming back to it and brings itself forward, over the
  // window the user chose. So the page and the handlers are told the X input
  // focus as it is when the event is handled, and only when it changed.
  bool focused = x_focus_inside(w->window).value_or(ev->in != 0);
  if (focused == w->focus_reported) return FALSE;
  w->focus_reported = focused;
  if (!w->remote) w->host->hooks_.focus_changed(w->decl.label, focused);
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = focused;
  w->host->send(*w, e);
  return FALSE;
}

void WebKitViews::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  int s = gtk_widget_get_scale_factor(w->window);
  if (s == w->scale) return;
  w->scale = s;
  WindowEvent e;
  e.kind = WindowEvent::Kind::ScaleFactorChanged;
  e.scale_factor = s;
  w->host->send(*w, e);
}

// Our pages from the app scheme: the manifest's files by exact path, with the
// manifest's content types; anything else is 404.
void WebKitViews::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<WebKitViews*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  std::optional<ShellAsset> asset;
  if (self->hooks_.is_app_page(uri) || uri == kAppOrigin) {
    if (path.empty() || path == "/") path = "/index.html";
    if (self->manifest_.asset) asset = self->manifest_.asset(path);
  }
  GBytes* bytes = asset ? g_bytes_new(asset->bytes.data(), asset->bytes.size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->bytes.size()) : 0);
  if (asset) {
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, asset->mime_type.c_str());
  } else {
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace quill

extern "C" quill::WebViews* quill_make_web_views(const quill::ShellManifest* manifest,
                                                 const quill::WebViewHooks* hooks) {
  return new quill::WebKitViews(*manifest, *hooks);
}
