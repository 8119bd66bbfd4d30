#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; ours is a type

#include "platform/linux/gtk_window_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "logging.h"
#include "page_api.h"
#include "tls_trust.h"

namespace quill {

namespace {

constexpr std::string_view kTarget = "quill_talk";

std::string missing(std::string_view label) { return fmt::format("window `{}` not found", label); }

bool is_https(std::string_view uri) {
  if (uri.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != "https://"[i]) return false;
  return true;
}

Monitor monitor_of(GdkMonitor* m) {
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return Monitor{r.x * s, r.y * s, static_cast<uint32_t>(std::max(r.width, 0) * s),
                 static_cast<uint32_t>(std::max(r.height, 0) * s), static_cast<double>(s)};
}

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

struct GtkWindowHost::Window {
  GtkWindowHost* host = nullptr;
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

GtkWindowHost::GtkWindowHost(const GtkMainThread& loop, const ShellManifest& manifest, GtkEventDelivery& events,
                             OnEvent on_event)
    : loop_(loop), manifest_(manifest), events_(events), on_event_(std::move(on_event)) {}

GtkWindowHost::~GtkWindowHost() = default;

WebKitWebContext* GtkWindowHost::remote_context() {
  // Remote pages live apart from ours: without the app scheme, with their
  // own (ephemeral) storage.
  if (!remote_context_) remote_context_ = webkit_web_context_new_ephemeral();
  return remote_context_;
}

WebKitWebContext* GtkWindowHost::app_context() {
  if (!context_) {
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &GtkWindowHost::on_scheme, this,
                                           nullptr);
  }
  return context_;
}

Status GtkWindowHost::declare() {
  GdkDisplay* d = gdk_display_get_default();
  if (d)
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      start_monitors_.push_back(monitor_of(gdk_display_get_monitor(d, i)));
  if (GdkWindow* root = gdk_get_default_root_window()) start_scale_ = std::max(1, gdk_window_get_scale_factor(root));
  std::lock_guard lk(deferred_mu_);
  for (auto& decl : manifest_.windows) {
    if (!decl.remote_url.empty() && !is_https(decl.remote_url))
      return fail(fmt::format("create window {}: a remote page must have an https address", decl.label));
    auto d = std::make_unique<Deferred>();
    d->decl = decl;
    d->width = decl.width;
    d->height = decl.height;
    if (decl.position)
      d->position = PhysicalPosition{static_cast<int32_t>(std::lround(decl.position->first * start_scale_)),
                                     static_cast<int32_t>(std::lround(decl.position->second * start_scale_))};
    d->visible = decl.visible;
    if (decl.remote_url.empty()) events_.window_added(decl.label);
    deferred_.push_back(std::move(d));
  }
  return {};
}

bool GtkWindowHost::build_next_declared() {
  WindowSpec decl;
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred_.empty()) return false;
    decl = deferred_.front()->decl;
  }
  auto built = make_window(decl);
  std::vector<std::function<void(Window&)>> ops;
  bool more = false;
  {
    std::lock_guard lk(deferred_mu_);
    ops = std::move(deferred_.front()->ops);
    deferred_.erase(deferred_.begin());
    more = !deferred_.empty();
  }
  if (!built) {
    events_.window_removed(decl.label);
    QUILL_LOG_ERROR(kTarget, "create window {}: {}", decl.label, built.error());
    return more;
  }
  // An operation may close the window; the rest then find none.
  for (auto& op : ops)
    if (Window* w = find(decl.label)) op(*w);
  return more;
}

GtkWindowHost::Deferred* GtkWindowHost::deferred(std::string_view label) {
  for (auto& d : deferred_)
    if (d->decl.label == label) return d.get();
  return nullptr;
}

Status GtkWindowHost::create(const WindowSpec& decl) {
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred(decl.label)) return fail(fmt::format("a window with label `{}` already exists", decl.label));
  }
  return loop_.run([&]() -> Status {
    if (find(decl.label)) return fail(fmt::format("a window with label `{}` already exists", decl.label));
    return make_window(decl);
  });
}

template <class F, class N>
Status GtkWindowHost::with_window(std::string_view label, F f, N note) {
  {
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) {
      note(*d);
      d->ops.emplace_back([f](Window& w) { (void)f(w); });
      return {};
    }
  }
  return loop_.run([&]() -> Status {
    Window* w = find(label);
    if (!w) return fail(missing(label));
    return f(*w);
  });
}

GtkWindowHost::Window* GtkWindowHost::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebKitWebView* GtkWindowHost::view(std::string_view label) {
  Window* w = find(label);
  return w ? w->view : nullptr;
}

bool GtkWindowHost::exists(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred(label)) return true;
  }
  return loop_.run([&]() -> bool { return find(label) != nullptr; });
}

Status GtkWindowHost::show(std::string_view label) {
  return with_window(
      label,
      [](Window& w) -> Status {
        gtk_widget_show(w.window);
        return {};
      },
      [](Deferred& d) { d.visible = true; });
}

Status GtkWindowHost::hide(std::string_view label) {
  return with_window(
      label,
      [](Window& w) -> Status {
        gtk_widget_hide(w.window);
        return {};
      },
      [](Deferred& d) { d.visible = false; });
}

Status GtkWindowHost::unminimize(std::string_view label) {
  return with_window(label, [](Window& w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Status GtkWindowHost::set_focus(std::string_view label) {
  return with_window(
      label,
      [](Window& w) -> Status {
    // Already holding the input focus: nothing to ask the window manager for
    // (a fresh request would only outbid a window the user picks meanwhile).
    if (gtk_widget_get_visible(w.window) && x_focus_inside(w.window).value_or(false)) return {};
    guint32 t = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(w.window);
    if (gw && GDK_IS_X11_WINDOW(gw)) t = gdk_x11_get_server_time(gw);
    gtk_window_present_with_time(GTK_WINDOW(w.window), t);
    return {};
      },
      [](Deferred& d) { d.visible = true; });
}

Status GtkWindowHost::set_size(std::string_view label, double width, double height) {
  int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
  if (cw <= 0 || ch <= 0) return fail("window size out of range");
  return with_window(
      label,
      [=](Window& w) -> Status {
        gtk_widget_set_size_request(GTK_WIDGET(w.view), cw, ch);
        gtk_window_resize(GTK_WINDOW(w.window), cw, ch);
        return {};
      },
      [=](Deferred& d) {
        d.width = cw;
        d.height = ch;
      });
}

Result<PhysicalSize> GtkWindowHost::outer_size(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label))
      return PhysicalSize{static_cast<uint32_t>(std::lround(d->width)) * start_scale_,
                          static_cast<uint32_t>(std::lround(d->height)) * start_scale_};
  }
  return loop_.run([&]() -> Result<PhysicalSize> {
    Window* w = find(label);
    if (!w) return fail(missing(label));
    int cw = 0, ch = 0;
    gtk_widget_get_size_request(GTK_WIDGET(w->view), &cw, &ch);
    if (gtk_widget_get_visible(w->window) || cw <= 0) gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
    int s = gtk_widget_get_scale_factor(w->window);
    return PhysicalSize{static_cast<uint32_t>(std::max(cw, 0) * s), static_cast<uint32_t>(std::max(ch, 0) * s)};
  });
}

Status GtkWindowHost::set_position(std::string_view label, PhysicalPosition pos) {
  return with_window(
      label,
      [=](Window& w) -> Status {
        int s = std::max(1, gtk_widget_get_scale_factor(w.window));
        gtk_window_move(GTK_WINDOW(w.window), pos.x / s, pos.y / s);
        return {};
      },
      [=](Deferred& d) { d.position = pos; });
}

Status GtkWindowHost::set_always_on_top(std::string_view label, bool on) {
  return with_window(label, [=](Window& w) -> Status {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    return {};
  });
}

Result<bool> GtkWindowHost::is_visible(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) return d->visible;
  }
  return loop_.run([&]() -> Result<bool> {
    Window* w = find(label);
    if (!w) return fail(missing(label));
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

Result<double> GtkWindowHost::scale_factor(std::string_view label) {
  {
    std::lock_guard lk(deferred_mu_);
    if (deferred(label)) return static_cast<double>(start_scale_);
  }
  return loop_.run([&]() -> Result<double> {
    Window* w = find(label);
    if (!w) return fail(missing(label));
    return static_cast<double>(gtk_widget_get_scale_factor(w->window));
  });
}

Result<std::vector<Monitor>> GtkWindowHost::available_monitors() {
  {
    // While windows are being built the event loop may be busy for a while:
    // the screen as it was at start-up.
    std::lock_guard lk(deferred_mu_);
    if (!deferred_.empty()) return start_monitors_;
  }
  return loop_.run([&]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return fail("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i)));
    return out;
  });
}

Result<std::optional<Monitor>> GtkWindowHost::current_monitor(std::string_view label) {
  {
    // A window not yet built is on the monitor that holds its position, else
    // on the first one.
    std::lock_guard lk(deferred_mu_);
    if (Deferred* d = deferred(label)) {
      if (start_monitors_.empty()) return std::optional<Monitor>();
      PhysicalPosition p = d->position.value_or(PhysicalPosition{});
      for (const auto& m : start_monitors_)
        if (p.x >= m.x && p.y >= m.y && p.x - int64_t{m.x} < int64_t{m.width} && p.y - int64_t{m.y} < int64_t{m.height})
          return std::optional<Monitor>(m);
      return std::optional<Monitor>(start_monitors_.front());
    }
  }
  return loop_.run([&]() -> Result<std::optional<Monitor>> {
    Window* w = find(label);
    if (!w) return fail(missing(label));
    GdkWindow* gw = gtk_widget_get_window(w->window);
    GdkDisplay* d = gdk_display_get_default();
    if (!gw || !d) return std::optional<Monitor>();
    GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_of(m));
  });
}

Status GtkWindowHost::start_dragging(std::string_view label) {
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

Status GtkWindowHost::request_close(std::string_view label) {
  return with_window(label, [this](Window& w) -> Status {
    if (!close_requested(w)) gtk_widget_destroy(w.window);
    return {};
  });
}

std::optional<WindowSpec> GtkWindowHost::declaration(std::string_view label) const {
  for (auto& s : manifest_.windows)
    if (s.label == label) return s;
  return std::nullopt;
}

void GtkWindowHost::send(Window& w, const WindowEvent& e) {
  if (on_event_) on_event_(w.decl.label, e);
}

// True when the window is kept (the handler prevented the close).
bool GtkWindowHost::close_requested(Window& w) {
  bool prevent = false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  e.prevent_close = &prevent;
  send(w, e);
  return prevent;
}

Status GtkWindowHost::make_window(const WindowSpec& decl) {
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
        webkit_user_script_new(events_.page_script(decl.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(rec->ucm, "script-message-with-reply-received::quill",
                     G_CALLBACK(&GtkWindowHost::on_script_message), rec.get());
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

  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(&GtkWindowHost::on_decide_policy), rec.get());
  if (remote)
    g_signal_connect(rec->view, "load-failed-with-tls-errors", G_CALLBACK(&GtkWindowHost::on_tls_errors), rec.get());
  else
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(&GtkWindowHost::on_load_changed), rec.get());
  if (!remote) {
    // Runs before the web view's own handling of the press, which it replaces
    // for the back and forward buttons.
    g_signal_connect(rec->view, "button-press-event", G_CALLBACK(&GtkWindowHost::on_extra_button), rec.get());
    g_signal_connect(rec->view, "button-release-event", G_CALLBACK(&GtkWindowHost::on_extra_button), rec.get());
  }
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(&GtkWindowHost::on_web_process_terminated),
                   rec.get());
  if (decl.transparent && decl.card) {
    g_signal_connect(win, "size-allocate", G_CALLBACK(&GtkWindowHost::on_card_size), rec.get());
    g_signal_connect(gtk_widget_get_screen(win), "composited-changed",
                     G_CALLBACK(&GtkWindowHost::on_composited_changed), rec.get());
  }
  g_signal_connect(win, "delete-event", G_CALLBACK(&GtkWindowHost::on_delete), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(&GtkWindowHost::on_destroy), rec.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkWindowHost::on_focus), rec.get());
  g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkWindowHost::on_focus), rec.get());
  g_signal_connect(win, "notify::scale-factor", G_CALLBACK(&GtkWindowHost::on_scale), rec.get());

  gtk_widget_realize(win);
  rec->scale = gtk_widget_get_scale_factor(win);
  if (decl.visible) gtk_widget_show(win);

  std::string uri = remote ? decl.remote_url : std::string(kAppOrigin) + "/" + decl.page;
  if (!remote) events_.window_added(decl.label);
  Window* raw = rec.get();
  windows_[decl.label] = std::move(rec);
  webkit_web_view_load_uri(raw->view, uri.c_str());
  return {};
}

// ---- GTK / WebKit callbacks -------------------------------------------------

gboolean GtkWindowHost::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->events_.on_page_message(w->decl.label, w->view, value, reply);
  return TRUE;
}

gboolean GtkWindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
  bool allowed = w->remote ? is_https(u) : is_app_page(u);
  if (allowed || u == "about:blank" || u == "about:srcdoc") return FALSE;
  QUILL_LOG_WARN(kTarget, "window {}: navigation to {} blocked", w->decl.label, u.substr(0, 200));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The back and forward buttons go to our pages as the web numbers them; the
// web view would pass them on as the main button.
gboolean GtkWindowHost::on_extra_button(GtkWidget*, GdkEventButton* ev, gpointer data) {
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

void GtkWindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (ev == WEBKIT_LOAD_COMMITTED) w->host->events_.page_committed(w->decl.label);
}

// A remote page's certificate that the extra trusted CA of the service
// (QUILL_TALK_CA_FILE: a self-hosted service, the tests' fake) vouches for,
// for the page's own host, is accepted for that host and the page loaded
// again; anything else keeps WebKit's error page.
gboolean GtkWindowHost::on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert,
                                      GTlsCertificateFlags, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto ca = service_ca_file();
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
    QUILL_LOG_WARN(kTarget, "window {}: the certificate of {} is not trusted", w->decl.label, host);
    return FALSE;
  }
  w->accepted_hosts.push_back(host);
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

void GtkWindowHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  QUILL_LOG_WARN(kTarget, "window {}: the page's web process ended; reloading", w->decl.label);
  webkit_web_view_reload(view);
}

gboolean GtkWindowHost::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  return w->host->close_requested(*w) ? TRUE : FALSE;
}

std::vector<ShapeRect> card_shape(const WindowSpec::Card& card, int width, int height) {
  std::vector<ShapeRect> out;
  const int x0 = card.left, y0 = card.top, x1 = width - card.right, y1 = height - card.bottom;
  if (x1 <= x0 || y1 <= y0) return out;
  const int r = std::clamp(card.radius, 0, std::min(x1 - x0, y1 - y0) / 2);
  // Row i of a corner (0 at the outer edge): the outline's inset at the row's
  // edge nearer the corner, which is where the row reaches out furthest.
  auto inset = [r](int i) {
    double dy = r - i;
    return static_cast<int>(std::ceil(r - std::sqrt(static_cast<double>(r) * r - dy * dy) - 1e-9));
  };
  auto row = [&](int y, int in) {
    if (x1 - x0 - 2 * in > 0) out.push_back({x0 + in, y, x1 - x0 - 2 * in, 1});
  };
  for (int i = 0; i < r; ++i) row(y0 + i, inset(i));
  if (y1 - y0 - 2 * r > 0) out.push_back({x0, y0 + r, x1 - x0, y1 - y0 - 2 * r});
  for (int i = r - 1; i >= 0; --i) row(y1 - 1 - i, inset(i));
  return out;
}

// Without a compositor the window's transparent pixels show black: the
// window is cut to its card and drawn on the card's colour (so that the
// card's antialiased rim and the page's fade-out blend into the card, not
// into black). With a compositor the whole window stays as it is.
void GtkWindowHost::fit_to_card(Window& w) {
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

void GtkWindowHost::on_card_size(GtkWidget*, GdkRectangle*, gpointer data) { fit_to_card(*static_cast<Window*>(data)); }

void GtkWindowHost::on_composited_changed(GdkScreen*, gpointer data) { fit_to_card(*static_cast<Window*>(data)); }

void GtkWindowHost::on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkWindowHost* self = w->host;
  std::string label = w->decl.label;
  if (!w->remote) self->events_.window_removed(label);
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

gboolean GtkWindowHost::on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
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
  if (!w->remote) w->host->events_.focus_changed(w->decl.label, focused);
  WindowEvent e;
  e.kind = WindowEvent::Kind::Focused;
  e.focused = focused;
  w->host->send(*w, e);
  return FALSE;
}

void GtkWindowHost::on_scale(GObject*, GParamSpec*, gpointer data) {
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
void GtkWindowHost::on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<GtkWindowHost*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  std::optional<ShellAsset> asset;
  if (is_app_page(uri) || uri == kAppOrigin) {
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
