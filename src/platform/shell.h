// The web-view desktop shell as the rest of the program sees it.
//
// `AppHandle` is the application handle: events to the pages, window
// operations by label, the tray, the shared state records and exit. Every
// operation may be called from any thread; the implementation carries it out
// on the shell's event-loop (GTK main) thread and, when called from another
// thread, waits for the result. Called on the event-loop thread itself, an
// operation runs at once (it never queues work for its own thread and waits).
//
// `ShellBuilder` collects what start-up configures before the shell exists
// (extensions, shared state, handlers); `build_shell` opens the display and
// takes note of the manifest's windows, and `Shell::run` runs the setup hook,
// then the event loop, which builds the windows (hidden unless declared
// visible) once the setup hook has returned. Until a declared window is built,
// operations on it are queued and carried out in order once it is; queries
// are answered from its declaration and what was asked of it since.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "error.h"

namespace quill {

class Runtime;
class Autostart;
class Reply;

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
// A display: position and size in physical pixels.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// 8-bit RGBA pixels, rows top to bottom.
struct RgbaImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const RgbaImage&) const = default;
};

// What the shell needs to know to create one window.
struct WindowSpec {
  std::string label;
  std::string page;  // path below the asset root, without the leading "/" ("index.html")
  // A remote page: an https address loaded instead of `page`. Such a window
  // gets no command bridge, no page API object and no events, and stays on
  // https pages; it is the only kind of window that may show a remote page.
  std::string remote_url;
  std::string title;
  std::optional<std::pair<double, double>> position;  // logical pixels
  bool center = false;
  double width = 800;  // logical pixels
  double height = 600;
  bool visible = false;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // A transparent window whose page draws one opaque rounded card: where the
  // card sits (insets from the window's edges and corner radius, logical
  // pixels) and its colour (0xRRGGBB). Without a compositor the window is cut
  // to the card, since its transparent parts would be drawn black.
  struct Card {
    int left = 0, top = 0, right = 0, bottom = 0, radius = 0;
    uint32_t color = 0xffffff;
  };
  std::optional<Card> card;
};

// A file the app scheme serves: its bytes and content type.
struct ShellAsset {
  std::string bytes;
  std::string mime_type;
};

// The manifest as the shell consumes it.
struct ShellManifest {
  std::string identifier;             // reverse-domain application id
  std::vector<WindowSpec> windows;    // built once the setup hook has run
  // The file served at `path` (with the leading "/"), if there is one.
  std::function<std::optional<ShellAsset>(std::string_view path)> asset;
  // Decides a page's call of a "plugin:" key from the window `label`; the
  // refusal carries the text the page gets.
  std::function<Status(std::string_view label, std::string_view key)> authorize;
  RgbaImage window_icon;
  // Pages' console messages also go to standard output (for tests).
  bool page_console_to_stdout = false;
};

// Shared state records, found by their type. Registering a type twice is a
// programming error.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = items_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!fresh) duplicate(typeid(T).name());
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  [[noreturn]] static void duplicate(const char* type);
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> items_;
};

// A tray icon event: only a left-button release acts in this program.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  enum class Button { Left, Right, Middle } button = Button::Left;
  enum class State { Up, Down } state = State::Up;
};

class AppHandle;
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  std::function<void(AppHandle&, std::string_view item_id)> on_menu;
  std::function<void(AppHandle&, const TrayIconEvent&)> on_icon;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Events to the pages: every window, or one window by label. A page that
  // has not yet listened to the event name gets it when it does.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;

  // Window operations by label; a missing window is an error ("window {} not found").
  virtual bool window_exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status set_focus(std::string_view label) = 0;
  virtual Status set_size(std::string_view label, double width, double height) = 0;  // logical
  virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
  virtual Status set_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Result<bool> is_visible(std::string_view label) = 0;
  // Starts a window move with the pointer (the page's drag region).
  virtual Status start_dragging(std::string_view label) = 0;
  // Asks to close the window, as the window manager's close would (the
  // window-event handler may keep it).
  virtual Status request_close(std::string_view label) = 0;
  virtual Result<double> scale_factor(std::string_view label) = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<std::optional<Monitor>> current_monitor(std::string_view label) = 0;
  // The declaration a window was created from at start-up.
  virtual std::optional<WindowSpec> window_declaration(std::string_view label) = 0;
  // Creates a window (hidden unless the decl says visible); fails when the label is taken.
  virtual Status create_window(const WindowSpec& decl) = 0;

  // The tray.
  virtual Status build_tray(TraySpec decl) = 0;
  virtual bool tray_exists(std::string_view id) = 0;
  // Image and tooltip changes are carried out on the event-loop thread in the
  // order they were asked for, without waiting for it (they fail only for a
  // tray that does not exist); `still_wanted`, when given, is evaluated there
  // right before the change, which is skipped when it is false.
  using Condition = std::function<bool()>;
  virtual Status set_tray_icon(std::string_view id, const RgbaImage& image, Condition still_wanted = {}) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view text, Condition still_wanted = {}) = 0;

  // Asks the event loop to end; the process then exits with `code`. When the
  // loop cannot take the request the process ends at once with `code`.
  virtual void exit(int code) = 0;

  virtual StateRegistry& state() = 0;
  // The start-with-system extension.
  virtual Autostart& autostart() = 0;
  // The shell's own asynchronous runtime (asynchronous commands, update check).
  virtual Runtime& async_runtime() = 0;
};

// The shell's asynchronous runtime (2 workers), built on first use by any
// thread; when it cannot be built the process ends (exit code 101). Defined
// with the runtime (runtime.cpp).
class ShellRuntime {
 public:
  Runtime& get();

 private:
  std::once_flag once_;
  std::shared_ptr<Runtime> runtime_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, ScaleFactorChanged, Focused, Other } kind = Kind::Other;
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged
  // A close request: set true to keep the window.
  bool* prevent_close = nullptr;
};

// One command call of a page, as the command handler gets it.
struct CommandRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window;  // the calling window's label
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Reply> reply;
};

// Returns false when `command` is not one of its commands (the shell then
// answers "Command {} not found").
using InvokeHandler = std::function<bool(CommandRequest&)>;
using WindowEventHandler = std::function<void(AppHandle&, std::string_view label, const WindowEvent&)>;
using SecondInstanceHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using SetupHook = std::function<Status(std::shared_ptr<AppHandle>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::shared_ptr<AppHandle> handle() = 0;
  // Runs the event loop; the setup hook runs first. Returns the exit code of
  // the exit request (1 is never returned here; a failed setup hook gives 101).
  virtual int run() = 0;
};

class InstanceLock;

struct ShellBuilder {
  // Single instance: the claimed lock (see single_instance.h) and the callback
  // that runs on the event-loop thread when another launch hands over.
  std::shared_ptr<InstanceLock> single_instance;
  SecondInstanceHandler on_second_instance;
  // Start with the system: the argument list the registered entry passes.
  std::optional<std::vector<std::string>> autostart_args;
  std::vector<std::function<void(StateRegistry&)>> managed;
  InvokeHandler invoke_handler;
  SetupHook setup;
  WindowEventHandler on_window_event;
  // Certificates the web views trust for remote pages beyond the system's
  // (a PEM file: a self-hosted service, the tests' fake service).
  std::optional<std::filesystem::path> extra_ca_file;

  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> value) {
    managed.push_back([v = std::move(value)](StateRegistry& r) { r.manage<T>(v); });
    return *this;
  }
};

// Builds the shell: opens the display and takes note of the declared windows
// (built by the event loop after the setup hook). `exe` is the program file
// the start-with-system entry starts.
Result<std::unique_ptr<Shell>> build_shell(ShellBuilder builder, ShellManifest manifest,
                                           const std::filesystem::path& exe);

}  // namespace quill
