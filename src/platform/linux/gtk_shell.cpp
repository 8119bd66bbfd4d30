// The desktop shell on GTK3 + WebKitGTK 4.1: the application handle over the
// window host (whose web views live in a module loaded once the setup hook
// has run), the tray host and the event delivery, the single-instance
// hand-over, the setup hook and the event loop.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "logging.h"
#include "platform/autostart.h"
#include "platform/linux/gtk_main_thread.h"
#include "platform/linux/gtk_tray_host.h"
#include "platform/linux/gtk_window_host.h"
#include "platform/page_events.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace quill {

// Ends the process at once, without destructors or exit handlers. _Exit need not flush streams,
// hence the explicit flush.
void StateRegistry::duplicate(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

constexpr const char* kTitle = "MIVO-Vizuz";

// Both the shell and the handle that the program's hooks receive. It must be owned by a shared_ptr
// before init() runs, and init() must succeed before run() or any call that forwards to the
// windows, trays or events, since those members are null until then.
class GtkShell final : public Shell, public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellBuilder b, ShellManifest m) : builder_(std::move(b)), manifest_(std::move(m)) {}

  Status init(const std::filesystem::path& exe_path) {
    // State is registered before anything that could ask for it, such as the setup hook or a
    // page's command.
    for (auto& f : builder_.managed) f(state_);
    if (builder_.autostart_args) {
      autostart_ = make_xdg_autostart(manifest_.identifier, kTitle, exe_path, *builder_.autostart_args);
    }
    // gtk_init would end the process when there is no display; the checking form lets the caller
    // get an error instead.
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display (is DISPLAY set?)");
    // A weak handle, because the members made below are owned by this object and a strong one
    // would keep it alive for good. It is also why this work is not in the constructor, where no
    // shared owner exists yet.
    auto weak = weak_from_this();
    // The script callback reads `windows_` only when it is called, so it may be set up while that
    // is still null. The reverse order would not work: web_view_hooks() takes the events pointer
    // as it stands at that moment.
    events_ = make_page_events(
        [loop = &loop_](std::function<void()> f) { loop->post(std::move(f)); }, weak, builder_.invoke_handler,
        manifest_.authorize,
        [this](std::string_view label, const std::string& js) { windows_->run_script(label, js); });
    windows_ = std::make_unique<GtkWindowHost>(loop_, manifest_, web_view_hooks());
    trays_ = std::make_unique<GtkTrayHost>(loop_, manifest_.identifier, kTitle, weak);
    if (auto s = windows_->declare(); !s) return s;
    if (builder_.single_instance) {
      // The listener must not keep the shell alive, so it locks the weak handle per hand-over. The
      // posted call then holds a strong one until the hook has run on the event-loop thread.
      auto s = builder_.single_instance->listen([weak](Handover h) {
        auto self = weak.lock();
        if (!self) return;
        self->loop_.post([self, h = std::move(h)] {
          if (self->builder_.on_second_instance) self->builder_.on_second_instance(*self, h.args, h.cwd);
        });
      });
      if (!s) return fail(std::move(s.error()).context("single instance"));
    }
    return {};
  }

  std::shared_ptr<AppHandle> handle() override { return shared_from_this(); }

  int run() override {
    // Setup runs inside the loop, not before it, so an exit() called from the hook finds
    // `running_` set and ends the loop normally. High priority puts it ahead of work already
    // posted from other threads, which is queued at default priority.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<GtkShell*>(p);
          self->run_setup();
          // The windows are built once the trigger is ready, one per turn of
          // the loop, after whatever else the loop has to do.
          g_idle_add_full(
              G_PRIORITY_DEFAULT_IDLE,
              [](gpointer p) -> gboolean {
                // True keeps this idle source for another turn; false removes it. Its low priority
                // lets input and posted work go first between two windows.
                return static_cast<GtkShell*>(p)->windows_->build_next_declared() ? G_SOURCE_CONTINUE
                                                                                  : G_SOURCE_REMOVE;
              },
              self, nullptr);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    running_ = true;
    gtk_main();
    running_ = false;
    // Tray changes may still be queued for the bus once the loop has stopped, and no later turn
    // would send them.
    trays_->flush();
    return exit_code_.load();
  }

  // Success means only that the event was handed over for delivery, not that a page received it.
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    events_->emit(event, payload);
    return {};
  }
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
    events_->emit_to(label, event, payload);
    return {};
  }

  // The window calls below only forward to the window host and hand back its answer unchanged.
  bool window_exists(std::string_view label) override { return windows_->exists(label); }
  Status show(std::string_view label) override { return windows_->show(label); }
  Status hide(std::string_view label) override { return windows_->hide(label); }
  Status unminimize(std::string_view label) override { return windows_->unminimize(label); }
  Status set_focus(std::string_view label) override { return windows_->set_focus(label); }
  Status set_size(std::string_view label, double width, double height) override {
    return windows_->set_size(label, width, height);
  }
  Result<PhysicalSize> outer_size(std::string_view label) override { return windows_->outer_size(label); }
  Status set_position(std::string_view label, PhysicalPosition pos) override {
    return windows_->set_position(label, pos);
  }
  Status set_always_on_top(std::string_view label, bool on) override { return windows_->set_always_on_top(label, on); }
  Result<bool> is_visible(std::string_view label) override { return windows_->is_visible(label); }
  Result<double> scale_factor(std::string_view label) override { return windows_->scale_factor(label); }
  Result<std::vector<Monitor>> available_monitors() override { return windows_->available_monitors(); }
  Result<std::optional<Monitor>> current_monitor(std::string_view label) override {
    return windows_->current_monitor(label);
  }
  Status start_dragging(std::string_view label) override { return windows_->start_dragging(label); }
  Status request_close(std::string_view label) override { return windows_->request_close(label); }
  std::optional<WindowSpec> window_declaration(std::string_view label) override {
    return windows_->declaration(label);
  }
  Status create_window(const WindowSpec& decl) override { return windows_->create(decl); }

  Status build_tray(TraySpec decl) override { return trays_->build(std::move(decl)); }
  bool tray_exists(std::string_view id) override { return trays_->exists(id); }
  // `still_wanted` is asked on the event-loop thread just before the change, so an outdated
  // picture can be dropped while it waits in the queue. An empty condition means the change is
  // made.
  Status set_tray_icon(std::string_view id, const RgbaImage& image, Condition still_wanted) override {
    return trays_->set_icon(id, image, still_wanted);
  }
  Status set_tray_tooltip(std::string_view id, std::string_view text, Condition still_wanted) override {
    return trays_->set_tooltip(id, text, still_wanted);
  }

  void exit(int code) override {
    // Stored before the loop is told to quit, because run() reads it as soon as the loop returns.
    exit_code_ = code;
    // Outside the loop there is nothing to quit, so the process ends here. _Exit skips the usual
    // cleanup, so the log is flushed by hand first.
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
    // init() makes this object only when the builder carries autostart arguments. Otherwise the
    // first call makes one with an empty argument list, as a reference has to be returned.
    if (!autostart_) autostart_ = make_xdg_autostart(manifest_.identifier, kTitle, "/proc/self/exe", {});
    return *autostart_;
  }

  Runtime& async_runtime() override { return runtime_.get(); }

 private:
  void run_setup() {
    if (!builder_.setup) return;
    auto s = builder_.setup(shared_from_this());
    // A failed setup hook is final: the process ends with 101, the same code as for a duplicate
    // state, before any declared window is built by the loop.
    if (!s) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", s.error().chain().c_str());
      std::fflush(stderr);
      log::flush_for_exit();
      std::_Exit(101);
    }
  }

  // What the web views' module gets from the shell.
  WebViewHooks web_view_hooks() {
    WebViewHooks h;
    h.on_event = [this](std::string_view label, const WindowEvent& e) {
      if (builder_.on_window_event) builder_.on_window_event(*this, label, e);
    };
    // A plain pointer is enough for the hooks below: `events_` is declared before `windows_`, so
    // it is destroyed after the window host that holds them. It must already be set when this
    // function is called.
    PageEvents* ev = events_.get();
    h.page_script = [ev](std::string_view label) { return ev->page_script(label); };
    h.on_page_message = [ev](std::string_view label, std::string_view uri, std::string text,
                             std::function<void(std::string)> answer) {
      ev->on_page_message(label, uri, text, std::move(answer));
    };
    h.window_added = [ev](std::string_view label) { ev->window_added(label); };
    h.window_removed = [ev](std::string_view label) { ev->window_removed(label); };
    h.page_committed = [ev](std::string_view label) { ev->page_committed(label); };
    h.focus_changed = [ev](std::string_view label, bool focused) { ev->focus_changed(label, focused); };
    h.is_app_page = [](std::string_view uri) { return is_app_page(uri); };
    h.ca_file = builder_.extra_ca_file;
    // The line is passed as an argument, not as the format, so braces in a library's text stay
    // literal.
    h.log = [](log::Level level, std::string_view target, std::string line) {
      log::write(level, target, "{}", line);
    };
    h.post = [loop = &loop_](std::function<void()> f) { loop->post(std::move(f)); };
    return h;
  }

  ShellBuilder builder_;
  ShellManifest manifest_;
  // Records the thread that constructs the shell as the event-loop thread, so build_shell() and
  // run() must be called on the same one. Declared ahead of the events, windows and trays, which
  // refer to it and are destroyed first.
  GtkMainThread loop_;
  StateRegistry state_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<PageEvents> events_;
  std::unique_ptr<GtkWindowHost> windows_;
  std::unique_ptr<GtkTrayHost> trays_;
  // Atomic because exit() may be called from any thread while run() is in the loop.
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
  ShellRuntime runtime_;
};

}  // namespace

Result<std::unique_ptr<Shell>> build_shell(ShellBuilder builder, ShellManifest manifest,
                                           const std::filesystem::path& exe_path) {
  auto shell = std::make_shared<GtkShell>(std::move(builder), std::move(manifest));
  auto s = shell->init(exe_path);
  if (!s) return fail(s.error());
  // The shell lives as long as the process; the returned owner keeps it.
  struct Owner final : Shell {
    // Callers want a unique_ptr, but the shell needs shared ownership for its weak and strong
    // handles. This adapter holds one shared reference and forwards both calls, so handles given
    // out can outlive it.
    std::shared_ptr<GtkShell> s;
    std::shared_ptr<AppHandle> handle() override { return s->handle(); }
    int run() override { return s->run(); }
  };
  auto owner = std::make_unique<Owner>();
  owner->s = std::move(shell);
  return std::unique_ptr<Shell>(std::move(owner));
}

}  // namespace quill
