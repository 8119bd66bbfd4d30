// The desktop shell on GTK3 + WebKitGTK 4.1: the declared windows, the app
// scheme serving the embedded pages, the page API and its command bridge,
// events to the pages, window events, the tray and the event loop.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#undef Status  // Xlib's macro; ours is a type

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "logging.h"
#include "page_api.h"
#include "platform/autostart.h"
#include "platform/linux/sni_tray.h"
#include "platform/shell.h"
#include "runtime.h"
#include "single_instance.h"

namespace quill {

void StateRegistry::duplicate(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

constexpr std::string_view kTarget = "quill_talk";

std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

// The test hook: with QUILL_TEST_DESKTOP=1 and QUILL_TALK_TEST_ASSETS naming a
// folder, "/__test__/<file>" is served from that folder and a window whose
// "<label>.html" exists there loads it instead of its own page.
std::optional<std::filesystem::path> test_assets_dir() {
  const char* on = std::getenv("QUILL_TEST_DESKTOP");
  const char* dir = std::getenv("QUILL_TALK_TEST_ASSETS");
  if (!on || std::string_view(on) != "1" || !dir || dir[0] != '/') return std::nullopt;
  return std::filesystem::path(dir);
}

std::optional<std::string> read_test_asset(const std::filesystem::path& dir, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return std::nullopt;
  std::ifstream in(dir / std::string(name), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class GtkShell;

struct WindowRec {
  GtkShell* shell = nullptr;
  WindowSpec decl;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  int scale = 1;
};

class GtkShell final : public Shell, public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellBuilder b, ShellManifest m)
      : builder_(std::move(b)), manifest_(std::move(m)), main_id_(std::this_thread::get_id()) {}

  Status init(const std::filesystem::path& exe_path) {
    for (auto& f : builder_.managed) f(state_);
    if (builder_.autostart_args) {
      autostart_ = make_xdg_autostart(manifest_.identifier, "MIVO-Vizuz", exe_path, *builder_.autostart_args);
    }
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
    test_dir_ = test_assets_dir();
    bridge_ = std::make_unique<Bridge>(
        builder_.invoke_handler, manifest_.authorize, random_token(),
        [this](const EventHub::Delivery& d) { deliver(d); });

    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &GtkShell::on_scheme, this,
                                           nullptr);
    for (auto& decl : manifest_.windows) {
      auto s = make_window(decl);
      if (!s) return fail(std::move(s.error()).context(fmt::format("create window {}", decl.label)));
    }
    if (builder_.single_instance) {
      auto weak = weak_from_this();
      auto s = builder_.single_instance->listen([weak](Handover h) {
        auto self = weak.lock();
        if (!self) return;
        self->post([self, h = std::move(h)] {
          if (self->builder_.on_second_instance) self->builder_.on_second_instance(*self, h.args, h.cwd);
        });
      });
      if (!s) return fail(std::move(s.error()).context("single instance"));
    }
    return {};
  }

  // ---- Shell -----------------------------------------------------------------

  std::shared_ptr<AppHandle> handle() override { return shared_from_this(); }

  int run() override {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          static_cast<GtkShell*>(p)->run_setup();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    running_ = true;
    gtk_main();
    running_ = false;
    std::lock_guard lk(trays_mu_);
    for (auto& [id, t] : trays_) t->flush();
    return exit_code_.load();
  }

  // ---- AppHandle: events -----------------------------------------------------

  Status emit(std::string_view event, const nlohmann::json& payload) override {
    post([self = shared_from_this(), e = std::string(event), payload] { self->bridge_->emit(e, payload); });
    return {};
  }
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    post([self = shared_from_this(), l = std::string(label), e = std::string(event), payload] {
      self->bridge_->emit(e, payload, l);
    });
    return {};
  }

  // ---- AppHandle: windows ------------------------------------------------------

  bool window_exists(std::string_view label) override {
    return on_main([&]() -> bool { return find(label) != nullptr; });
  }
  Status show(std::string_view label) override {
    return with_window(label, [](WindowRec& w) -> Status {
      gtk_widget_show(w.window);
      return {};
    });
  }
  Status hide(std::string_view label) override {
    return with_window(label, [](WindowRec& w) -> Status {
      gtk_widget_hide(w.window);
      return {};
    });
  }
  Status unminimize(std::string_view label) override {
    return with_window(label, [](WindowRec& w) -> Status {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      return {};
    });
  }
  Status set_focus(std::string_view label) override {
    return with_window(label, [](WindowRec& w) -> Status {
      guint32 t = GDK_CURRENT_TIME;
      GdkWindow* gw = gtk_widget_get_window(w.window);
      if (gw && GDK_IS_X11_WINDOW(gw)) t = gdk_x11_get_server_time(gw);
      gtk_window_present_with_time(GTK_WINDOW(w.window), t);
      return {};
    });
  }
  Status set_size(std::string_view label, double width, double height) override {
    return with_window(label, [=](WindowRec& w) -> Status {
      int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
      if (cw <= 0 || ch <= 0) return fail("window size out of range");
      gtk_widget_set_size_request(GTK_WIDGET(w.view), cw, ch);
      gtk_window_resize(GTK_WINDOW(w.window), cw, ch);
      return {};
    });
  }
  Result<PhysicalSize> outer_size(std::string_view label) override {
    return on_main([&]() -> Result<PhysicalSize> {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      int cw = 0, ch = 0;
      gtk_widget_get_size_request(GTK_WIDGET(w->view), &cw, &ch);
      if (gtk_widget_get_visible(w->window) || cw <= 0) gtk_window_get_size(GTK_WINDOW(w->window), &cw, &ch);
      int s = gtk_widget_get_scale_factor(w->window);
      return PhysicalSize{static_cast<uint32_t>(std::max(cw, 0) * s), static_cast<uint32_t>(std::max(ch, 0) * s)};
    });
  }
  Status set_position(std::string_view label, PhysicalPosition pos) override {
    return with_window(label, [=](WindowRec& w) -> Status {
      int s = std::max(1, gtk_widget_get_scale_factor(w.window));
      gtk_window_move(GTK_WINDOW(w.window), pos.x / s, pos.y / s);
      return {};
    });
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    return with_window(label, [=](WindowRec& w) -> Status {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
      return {};
    });
  }
  Result<bool> is_visible(std::string_view label) override {
    return on_main([&]() -> Result<bool> {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      return static_cast<bool>(gtk_widget_get_visible(w->window));
    });
  }
  Result<double> scale_factor(std::string_view label) override {
    return on_main([&]() -> Result<double> {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      return static_cast<double>(gtk_widget_get_scale_factor(w->window));
    });
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return on_main([&]() -> Result<std::vector<Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return fail("no display");
      std::vector<Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor(gdk_display_get_monitor(d, i)));
      return out;
    });
  }
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override {
    return on_main([&]() -> Result<std::optional<Monitor>> {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      GdkWindow* gw = gtk_widget_get_window(w->window);
      GdkDisplay* d = gdk_display_get_default();
      if (!gw || !d) return std::optional<Monitor>();
      GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw);
      if (!m) return std::optional<Monitor>();
      return std::optional<Monitor>(monitor(m));
    });
  }
  Status start_dragging(std::string_view label) override {
    return with_window(label, [](WindowRec& w) -> Status {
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
  Status request_close(std::string_view label) override {
    return on_main([&]() -> Status {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      if (!close_requested(*w)) gtk_widget_destroy(w->window);
      return {};
    });
  }
  std::optional<WindowSpec> window_declaration(std::string_view label) override {
    for (auto& s : manifest_.windows)
      if (s.label == label) return s;
    return std::nullopt;
  }
  Status create_window(const WindowSpec& decl) override {
    return on_main([&]() -> Status {
      if (find(decl.label)) return fail(fmt::format("a window with label `{}` already exists", decl.label));
      return make_window(decl);
    });
  }

  // ---- AppHandle: tray ---------------------------------------------------------

  Status build_tray(TraySpec decl) override {
    return on_main([&]() -> Status {
      std::lock_guard lk(trays_mu_);
      if (trays_.count(decl.id)) return fail(fmt::format("tray `{}` already exists", decl.id));
      auto weak = weak_from_this();
      SniTray::Callbacks cb;
      cb.on_menu = [weak, f = decl.on_menu](const std::string& id) {
        if (auto self = weak.lock(); self && f) f(*self, id);
      };
      cb.on_icon = [weak, f = decl.on_icon](const TrayIconEvent& e) {
        if (auto self = weak.lock(); self && f) f(*self, e);
      };
      auto t = SniTray::create(manifest_.identifier, "MIVO-Vizuz", decl, std::move(cb));
      if (!t) return fail(t.error());
      trays_.emplace(decl.id, std::move(*t));
      return {};
    });
  }
  bool tray_exists(std::string_view id) override {
    std::lock_guard lk(trays_mu_);
    return trays_.find(std::string(id)) != trays_.end();
  }
  Status set_tray_icon(std::string_view id, const RgbaImage& image, Condition still_wanted) override {
    return on_main([&]() -> Status {
      if (still_wanted && !still_wanted()) return {};
      SniTray* t = tray(id);
      if (!t) return fail(fmt::format("tray `{}` not found", id));
      return t->set_icon(image);
    });
  }
  Status set_tray_tooltip(std::string_view id, std::string_view text, Condition still_wanted) override {
    return on_main([&]() -> Status {
      if (still_wanted && !still_wanted()) return {};
      SniTray* t = tray(id);
      if (!t) return fail(fmt::format("tray `{}` not found", id));
      return t->set_tooltip(std::string(text));
    });
  }

  // ---- AppHandle: the rest -------------------------------------------------------

  void exit(int code) override {
    exit_code_ = code;
    if (!running_) {
      log::flush_for_exit();
      std::_Exit(code);
    }
    // Queued even on the event-loop thread, so that the handler that asked
    // (a menu click over D-Bus) still answers before the loop ends.
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }

  StateRegistry& state() override { return state_; }

  Autostart& autostart() override {
    if (!autostart_) autostart_ = make_xdg_autostart(manifest_.identifier, "MIVO-Vizuz", "/proc/self/exe", {});
    return *autostart_;
  }

  Runtime& async_runtime() override {
    std::call_once(runtime_once_, [this] {
      auto rt = Runtime::build(2);
      if (!rt) {
        std::fprintf(stderr, "failed to build the shell's asynchronous runtime\n");
        std::_Exit(101);
      }
      runtime_ = std::move(*rt);
    });
    return *runtime_;
  }

 private:
  // ---- threads -------------------------------------------------------------------

  bool on_main_thread() const { return std::this_thread::get_id() == main_id_; }

  // Runs `f` on the event-loop thread and waits for its result; at once when
  // already there.
  template <class F>
  auto on_main(F&& f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::exception&) {
      if constexpr (std::is_same_v<R, bool>)
        return false;
      else
        return fail("the shell's event loop has stopped");
    }
  }

  // Queues `f` for the event-loop thread (runs it at once when already there).
  template <class F>
  void post(F&& f) {
    if (on_main_thread()) {
      f();
      return;
    }
    auto* fn = new std::function<void()>(std::forward<F>(f));
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(src, nullptr);
    g_source_unref(src);
  }

  template <class F>
  Status with_window(std::string_view label, F f) {
    return on_main([&]() -> Status {
      WindowRec* w = find(label);
      if (!w) return fail(missing(label));
      return f(*w);
    });
  }

  static std::string missing(std::string_view label) { return fmt::format("window `{}` not found", label); }

  WindowRec* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  SniTray* tray(std::string_view id) {
    std::lock_guard lk(trays_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }

  static Monitor monitor(GdkMonitor* m) {
    GdkRectangle r{};
    gdk_monitor_get_geometry(m, &r);
    int s = std::max(1, gdk_monitor_get_scale_factor(m));
    return Monitor{r.x * s, r.y * s, static_cast<uint32_t>(std::max(r.width, 0) * s),
                   static_cast<uint32_t>(std::max(r.height, 0) * s), static_cast<double>(s)};
  }

  // ---- setup -----------------------------------------------------------------------

  void run_setup() {
    if (!builder_.setup) return;
    auto s = builder_.setup(shared_from_this());
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().chain().c_str());
      std::fflush(stderr);
      log::flush_for_exit();
      std::_Exit(101);
    }
  }

  // ---- windows -----------------------------------------------------------------------

  Status make_window(const WindowSpec& decl) {
    auto rec = std::make_unique<WindowRec>();
    rec->shell = this;
    rec->decl = decl;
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
    WebKitUserScript* script =
        webkit_user_script_new(page_api_script(decl.label, bridge_->token()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(rec->ucm, script);
    webkit_user_script_unref(script);
    g_signal_connect(rec->ucm, "script-message-with-reply-received::quill", G_CALLBACK(&GtkShell::on_script_message),
                     rec.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(rec->ucm, "quill", nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (test_dir_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             rec->ucm, "settings", settings, nullptr));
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

    g_signal_connect(rec->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), rec.get());
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), rec.get());
    g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), rec.get());
    g_signal_connect(win, "delete-event", G_CALLBACK(&GtkShell::on_delete), rec.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&GtkShell::on_destroy), rec.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(&GtkShell::on_focus), rec.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(&GtkShell::on_focus), rec.get());
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(&GtkShell::on_scale), rec.get());

    gtk_widget_realize(win);
    rec->scale = gtk_widget_get_scale_factor(win);
    if (decl.visible) gtk_widget_show(win);

    std::string page = "/" + decl.page;
    if (test_dir_ && std::filesystem::exists(*test_dir_ / (decl.label + ".html"))) page = "/__test__/" + decl.label + ".html";
    std::string uri = std::string(kAppOrigin) + page;
    bridge_->events().add_window(decl.label);
    WindowRec* raw = rec.get();
    windows_[decl.label] = std::move(rec);
    webkit_web_view_load_uri(raw->view, uri.c_str());
    return {};
  }

  // True when the window is kept (the handler prevented the close).
  bool close_requested(WindowRec& w) {
    bool prevent = false;
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    e.prevent_close = &prevent;
    if (builder_.on_window_event) builder_.on_window_event(*this, w.decl.label, e);
    return prevent;
  }

  void deliver(const EventHub::Delivery& d) {
    WindowRec* w = find(d.label);
    if (!w) return;
    std::string js = deliver_script(d.event, d.payload);
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- GTK / WebKit callbacks -------------------------------------------------------

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    GtkShell* self = w->shell;
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s ? s : "";
      g_free(s);
    }
    const char* uri = webkit_web_view_get_uri(w->view);
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    std::weak_ptr<GtkShell> weak = self->weak_from_this();
    auto r = std::make_shared<Reply>([weak, reply, ctx](std::string envelope) {
      auto answer = [reply, ctx, envelope] {
        JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      };
      if (auto s = weak.lock()) s->post(answer);
    });
    self->bridge_->on_message(self->shared_from_this(), w->decl.label, uri ? uri : "", text, std::move(r));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view u = uri ? uri : "";
    if (is_app_page(u) || u == "about:blank" || u == "about:srcdoc") return FALSE;
    QUILL_LOG_WARN(kTarget, "window {}: navigation to {} blocked", w->decl.label, u.substr(0, 200));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    if (ev == WEBKIT_LOAD_COMMITTED) w->shell->bridge_->events().page_reset(w->decl.label);
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    QUILL_LOG_WARN(kTarget, "window {}: the page's web process ended; reloading", w->decl.label);
    webkit_web_view_reload(view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    return w->shell->close_requested(*w) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    GtkShell* self = w->shell;
    std::string label = w->decl.label;
    self->bridge_->events().remove_window(label);
    auto it = self->windows_.find(label);
    if (it != self->windows_.end() && it->second.get() == w) {
      g_object_unref(w->ucm);
      self->windows_.erase(it);
    }
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    bool focused = ev->in != 0;
    w->shell->bridge_->emit(kFocusEvent, focused, w->decl.label);
    WindowEvent e;
    e.kind = WindowEvent::Kind::Focused;
    e.focused = focused;
    if (w->shell->builder_.on_window_event) w->shell->builder_.on_window_event(*w->shell, w->decl.label, e);
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<WindowRec*>(data);
    int s = gtk_widget_get_scale_factor(w->window);
    if (s == w->scale) return;
    w->scale = s;
    WindowEvent e;
    e.kind = WindowEvent::Kind::ScaleFactorChanged;
    e.scale_factor = s;
    if (w->shell->builder_.on_window_event) w->shell->builder_.on_window_event(*w->shell, w->decl.label, e);
  }

  static void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    const char* p = webkit_uri_scheme_request_get_path(req);
    std::string path = p ? p : "/";
    std::optional<std::string> body;
    if (is_app_page(uri) || uri == kAppOrigin) {
      if (path.empty() || path == "/") path = "/index.html";
      if (self->test_dir_ && path.rfind("/__test__/", 0) == 0)
        body = read_test_asset(*self->test_dir_, std::string_view(path).substr(10));
      else if (self->manifest_.asset)
        body = self->manifest_.asset(path);
    }
    GBytes* bytes = body ? g_bytes_new(body->data(), body->size()) : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(stream, body ? static_cast<gint64>(body->size()) : 0);
    if (body) {
      webkit_uri_scheme_response_set_status(resp, 200, "OK");
      webkit_uri_scheme_response_set_content_type(resp, mime_for(path).c_str());
    } else {
      webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  ShellBuilder builder_;
  ShellManifest manifest_;
  std::thread::id main_id_;
  StateRegistry state_;
  std::unique_ptr<Autostart> autostart_;
  std::optional<std::filesystem::path> test_dir_;
  std::unique_ptr<Bridge> bridge_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>> windows_;
  std::mutex trays_mu_;
  std::map<std::string, std::unique_ptr<SniTray>> trays_;
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
  std::once_flag runtime_once_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace

Result<std::unique_ptr<Shell>> build_shell(ShellBuilder builder, ShellManifest manifest,
                                           const std::filesystem::path& exe_path) {
  auto shell = std::make_shared<GtkShell>(std::move(builder), std::move(manifest));
  auto s = shell->init(exe_path);
  if (!s) return fail(s.error());
  // The shell lives as long as the process; the returned owner keeps it.
  struct Owner final : Shell {
    std::shared_ptr<GtkShell> s;
    std::shared_ptr<AppHandle> handle() override { return s->handle(); }
    int run() override { return s->run(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->s = std::move(shell);
  return std::unique_ptr<Shell>(std::move(owner));
}

}  // namespace quill
