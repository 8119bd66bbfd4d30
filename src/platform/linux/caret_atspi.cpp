// Caret locator on Linux: the focused accessible object of the active
// window's application through AT-SPI2 (caret offset, then character
// extents in screen coordinates, then the object's own extents with the
// caret size filter), and the active window's frame through X11.
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "logging.h"
#include "platform/caret.h"

// After our own headers: Xlib defines macros (Status, None, Bool) that
// would rewrite them.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#undef Status

namespace quill::platform {

namespace {

constexpr std::string_view kTarget = "quill_talk::engine";
constexpr int kMaxNodesWalked = 4000;

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref<T>>;

struct ErrorSink {
  GError* e = nullptr;
  ~ErrorSink() { clear(); }
  GError** out() {
    clear();
    return &e;
  }
  void clear() {
    if (e) g_error_free(e);
    e = nullptr;
  }
  bool failed() const { return e != nullptr; }
};

// X errors on our own connection must not end the process (the default
// handler exits). The handler is process-wide: it is installed only around
// our own requests and the previous one is put back afterwards.
std::mutex g_x_error_mu;
bool g_x_error_seen = false;
int record_x_error(Display*, XErrorEvent*) {
  g_x_error_seen = true;
  return 0;
}

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* d) : d_(d), lk_(g_x_error_mu) {
    g_x_error_seen = false;
    prev_ = XSetErrorHandler(record_x_error);
  }
  ~XErrorTrap() {
    XSync(d_, False);
    XSetErrorHandler(prev_);
  }
  bool failed() {
    XSync(d_, False);
    return g_x_error_seen;
  }

 private:
  Display* d_;
  std::lock_guard<std::mutex> lk_;
  int (*prev_)(Display*, XErrorEvent*) = nullptr;
};

class AtspiCaretLocator final : public CaretLocator {
 public:
  explicit AtspiCaretLocator(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  ~AtspiCaretLocator() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  std::optional<CaretAnchor> find_caret_anchor() override {
    std::lock_guard lk(mu_);
    if (!ensure_atspi()) return std::nullopt;
    unsigned long pid = active_window_pid();
    GRef<AtspiAccessible> focused = focused_object(pid);
    if (!focused) {
      QUILL_LOG_DEBUG(kTarget, "caret lookup: no focused accessible object (active window pid {})", pid);
      return std::nullopt;
    }
    if (auto a = text_caret(focused.get())) return a;
    return element_anchor(focused.get());
  }

  std::optional<ScreenRect> foreground_window_rect() override {
    std::lock_guard lk(mu_);
    if (!ensure_display()) return std::nullopt;
    ::Window w = active_window();
    if (!w) return std::nullopt;
    // The frame the window manager draws around it, when it says.
    long left = 0, right = 0, top = 0, bottom = 0;
    if (auto ext = cardinal_property(w, "_NET_FRAME_EXTENTS"); ext.size() == 4) {
      left = ext[0];
      right = ext[1];
      top = ext[2];
      bottom = ext[3];
    }
    XErrorTrap trap(dpy_);
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(dpy_, w, &attr) || trap.failed()) return std::nullopt;
    int rx = 0, ry = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &rx, &ry, &child) || trap.failed())
      return std::nullopt;
    return ScreenRect{static_cast<int32_t>(rx - left), static_cast<int32_t>(ry - top),
                      static_cast<int32_t>(rx + attr.width + right), static_cast<int32_t>(ry + attr.height + bottom)};
  }

 private:
  bool ensure_atspi() {
    if (!atspi_tried_) {
      atspi_tried_ = true;
      int r = atspi_init();  // 0: started now, 1: already running in this process
      atspi_ok_ = (r == 0 || r == 1);
      // Our requests are answered on the calling thread: the accessibility
      // connection must not be served by the toolkit's main loop, which would
      // take the replies away from us.
      if (atspi_ok_) atspi_set_main_context(g_main_context_new());
      if (!atspi_ok_) QUILL_LOG_DEBUG(kTarget, "AT-SPI unavailable ({}); caret lookups give none", r);
    }
    if (atspi_ok_) {
      int ms = static_cast<int>(timeout_.count());
      atspi_set_timeout(ms, ms);
    }
    return atspi_ok_;
  }

  bool ensure_display() {
    if (!dpy_ && !display_tried_) {
      display_tried_ = true;
      dpy_ = XOpenDisplay(nullptr);
    }
    return dpy_ != nullptr;
  }

  std::vector<long> cardinal_property(::Window w, const char* name) {
    std::vector<long> out;
    Atom prop = XInternAtom(dpy_, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XErrorTrap trap(dpy_);
    if (XGetWindowProperty(dpy_, w, prop, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        !trap.failed() && data && format == 32) {
      auto* vals = reinterpret_cast<long*>(data);
      out.assign(vals, vals + n);
    }
    if (data) XFree(data);
    return out;
  }

  ::Window active_window() {
    auto v = cardinal_property(DefaultRootWindow(dpy_), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : static_cast<::Window>(v[0]);
  }

  // The process of the active window, 0 when unknown (then every
  // application is searched).
  unsigned long active_window_pid() {
    if (!ensure_display()) return 0;
    ::Window w = active_window();
    if (!w) return 0;
    auto v = cardinal_property(w, "_NET_WM_PID");
    return v.empty() ? 0 : static_cast<unsigned long>(v[0]);
  }

  static bool has_state(AtspiAccessible* obj, AtspiStateType st) {
    GRef<AtspiStateSet> set(atspi_accessible_get_state_set(obj));
    return set && atspi_state_set_contains(set.get(), st);
  }

  GRef<AtspiAccessible> focused_object(unsigned long pid) {
    GRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    ErrorSink err;
    int apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    if (err.failed()) {
      QUILL_LOG_DEBUG(kTarget, "caret lookup: accessibility registry unavailable: {}", err.e->message);
      return nullptr;
    }
    for (int i = 0; i < apps; ++i) {
      GRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
      if (err.failed() || !app) continue;
      if (pid != 0) {
        unsigned long app_pid = atspi_accessible_get_process_id(app.get(), err.out());
        if (err.failed() || app_pid != pid) continue;
      }
      if (auto f = focused_in(app.get(), pid != 0)) return f;
    }
    return nullptr;
  }

  // `is_active_app`: the application owns the active window.
  GRef<AtspiAccessible> focused_in(AtspiAccessible* app, bool is_active_app) {
    if (auto f = focused_by_collection(app)) return f;
    int budget = kMaxNodesWalked;
    if (auto f = focused_by_walk(app, budget)) return f;
    // While the trigger is held, its keyboard grab takes the focus away from
    // the toolkit, which then reports no focused object at all: the text
    // field that had the focus is the editable one that is showing.
    if (!is_active_app) return nullptr;
    if (auto f = first_match(app, {ATSPI_STATE_EDITABLE, ATSPI_STATE_SHOWING})) {
      QUILL_LOG_DEBUG(kTarget, "caret lookup: no focused object; using the editable text that is showing");
      return f;
    }
    return nullptr;
  }

  GRef<AtspiAccessible> focused_by_collection(AtspiAccessible* app) {
    return first_match(app, {ATSPI_STATE_FOCUSED});
  }

  // The first object of the application in canonical order that has all of
  // `wanted`.
  GRef<AtspiAccessible> first_match(AtspiAccessible* app, std::initializer_list<AtspiStateType> wanted) {
    GRef<AtspiCollection> coll(atspi_accessible_get_collection_iface(app));
    if (!coll) return nullptr;
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    for (AtspiStateType st : wanted) g_array_append_val(states, st);
    GRef<AtspiStateSet> set(atspi_state_set_new(states));
    g_array_free(states, TRUE);
    GRef<AtspiMatchRule> rule(atspi_match_rule_new(set.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                   ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_ALL,
                                                   nullptr, ATSPI_Collection_MATCH_ALL, FALSE));
    ErrorSink err;
    GArray* found =
        atspi_collection_get_matches(coll.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, err.out());
    GRef<AtspiAccessible> out;
    if (found) {
      for (guint i = 0; i < found->len; ++i) {
        auto* obj = g_array_index(found, AtspiAccessible*, i);
        if (!out && obj)
          out.reset(obj);
        else if (obj)
          g_object_unref(obj);
      }
      g_array_free(found, TRUE);
    }
    return out;
  }

  // Depth first through showing objects, for applications without the
  // collection interface.
  GRef<AtspiAccessible> focused_by_walk(AtspiAccessible* obj, int& budget) {
    if (--budget < 0) return nullptr;
    ErrorSink err;
    int n = atspi_accessible_get_child_count(obj, err.out());
    if (err.failed()) return nullptr;
    for (int i = 0; i < n && budget >= 0; ++i) {
      GRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj, i, err.out()));
      if (err.failed() || !child) continue;
      if (has_state(child.get(), ATSPI_STATE_FOCUSED)) return child;
      if (!has_state(child.get(), ATSPI_STATE_SHOWING)) continue;
      if (auto f = focused_by_walk(child.get(), budget)) return f;
    }
    return nullptr;
  }

  static std::optional<CaretAnchor> extents_anchor(AtspiText* text, int offset, bool after) {
    ErrorSink err;
    AtspiRect* r = atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, err.out());
    if (err.failed() || !r) {
      if (r) g_free(r);
      return std::nullopt;
    }
    double rect[4] = {static_cast<double>(r->x) + (after ? r->width : 0), static_cast<double>(r->y),
                      static_cast<double>(r->width), static_cast<double>(r->height)};
    bool empty = r->x == 0 && r->y == 0 && r->width == 0 && r->height == 0;
    bool flat = r->height <= 0;
    g_free(r);
    if (empty || flat) return std::nullopt;
    return caret_rect(rect);
  }

  // The caret's own position (toolkits answer it at the end of the text
  // too, with the line's height), then the character before it (the caret
  // at the end of the text sits on its right edge).
  static std::optional<CaretAnchor> text_caret(AtspiAccessible* obj) {
    GRef<AtspiText> text(atspi_accessible_get_text_iface(obj));
    if (!text) return std::nullopt;
    ErrorSink err;
    int offset = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed() || offset < 0) return std::nullopt;
    if (auto a = extents_anchor(text.get(), offset, false)) return a;
    if (offset > 0) return extents_anchor(text.get(), offset - 1, true);
    return std::nullopt;
  }

  static std::optional<CaretAnchor> element_anchor(AtspiAccessible* obj) {
    GRef<AtspiComponent> comp(atspi_accessible_get_component_iface(obj));
    if (!comp) return std::nullopt;
    ErrorSink err;
    AtspiRect* r = atspi_component_get_extents(comp.get(), ATSPI_COORD_TYPE_SCREEN, err.out());
    if (err.failed() || !r) {
      if (r) g_free(r);
      return std::nullopt;
    }
    ScreenRect rect{r->x, r->y, r->x + r->width, r->y + r->height};
    g_free(r);
    return anchor_from_element(rect);
  }

  std::mutex mu_;
  std::chrono::milliseconds timeout_;
  bool atspi_tried_ = false;
  bool atspi_ok_ = false;
  bool display_tried_ = false;
  Display* dpy_ = nullptr;
};

std::chrono::milliseconds timeout_from_env() {
  if (const char* v = std::getenv("QUILL_TALK_CARET_TIMEOUT_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0 && ms <= 25000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(300);
}

}  // namespace

std::shared_ptr<CaretLocator> make_caret_locator(std::chrono::milliseconds timeout) {
  return std::make_shared<AtspiCaretLocator>(timeout);
}

std::shared_ptr<CaretLocator> caret_locator() {
  static std::shared_ptr<CaretLocator> locator = make_caret_locator(timeout_from_env());
  return locator;
}

}  // namespace quill::platform
