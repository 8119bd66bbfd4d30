// Focus on X11: the client window under the pointer (the window carrying
// WM_STATE below the top-level frame), ownership by _NET_WM_PID, and
// activation through the window manager (_NET_ACTIVE_WINDOW, EWMH).
#include <unistd.h>

#include "platform/window_focus.h"
#include "platform/linux/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace quill::platform {

namespace {

// Takes over the connection it is given and closes it on destruction. Its error watch lasts as
// long, so a window that vanishes between two requests yields a failed lookup instead of ending
// the process.
class X11WindowFocus final : public WindowFocus {
 public:
  explicit X11WindowFocus(Display* d) : dpy_(d), root_(DefaultRootWindow(d)) {
    wm_state_ = XInternAtom(d, "WM_STATE", False);
    net_active_ = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    net_pid_ = XInternAtom(d, "_NET_WM_PID", False);
    watch_x_errors(d);
  }
  ~X11WindowFocus() override {
    unwatch_x_errors(dpy_);
    XCloseDisplay(dpy_);
  }

  std::optional<WindowId> window_under_pointer() override {
    Window root_ret = 0, child = 0;
    int rx, ry, wx, wy;
    unsigned mask;
    // The child is None when the pointer is over the bare root window.
    if (!XQueryPointer(dpy_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || child == None)
      return std::nullopt;
    Window client = find_client(child, 0);
    if (client == None) return std::nullopt;
    return static_cast<WindowId>(client);
  }

  bool is_own_window(WindowId w) override {
    // A window without the property counts as not ours.
    auto pid = cardinal(static_cast<Window>(w), net_pid_, XA_CARDINAL);
    return pid && *pid == static_cast<unsigned long>(::getpid());
  }

  std::optional<WindowId> active_window() override {
    auto w = cardinal(root_, net_active_, XA_WINDOW);
    if (!w || *w == 0) return std::nullopt;
    return static_cast<WindowId>(*w);
  }

  bool activate(WindowId w) override {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(w);
    ev.xclient.message_type = net_active_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // source: a pager or similar tool acting for the user
    ev.xclient.data.l[1] = CurrentTime;
    ev.xclient.data.l[2] = 0;
    // Sent to the root window with these masks so that the window manager receives it, as EWMH
    // asks.
    bool ok = XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev) != 0;
    // XSendEvent only queues the request. Waiting for the server here lets an error be recorded
    // before take_x_error reads it. True means the request went out, not that the window is now
    // active.
    XSync(dpy_, False);
    return ok && take_x_error(dpy_) == 0;
  }

 private:
  bool has_wm_state(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of 0 fetches no data; the returned type alone tells whether the property exists.
    int rc = XGetWindowProperty(dpy_, w, wm_state_, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return rc == Success && type != None;
  }

  // The window itself or the first descendant with WM_STATE.
  Window find_client(Window w, int depth) {
    if (has_wm_state(w)) return w;
    // Checked after the window's own test, so windows down to five levels below the starting one
    // are still examined.
    if (depth > 4) return None;
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, w, &r, &parent, &kids, &n)) return None;
    Window found = None;
    // XQueryTree lists children from bottom to top, so walking backwards tries the topmost first.
    for (unsigned i = n; i-- > 0 && found == None;) found = find_client(kids[i], depth + 1);
    if (kids) XFree(kids);
    return found;
  }

  std::optional<unsigned long> cardinal(Window w, Atom prop, Atom want) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for a single 32-bit item. Xlib hands format 32 data back as C longs, even where a long
    // has 64 bits, hence the cast to unsigned long below.
    int rc = XGetWindowProperty(dpy_, w, prop, 0, 1, False, want, &type, &format, &n, &after, &data);
    std::optional<unsigned long> out;
    if (rc == Success && data && type == want && format == 32 && n == 1)
      out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
  }

  Display* dpy_;
  Window root_;
  Atom wm_state_, net_active_, net_pid_;
};

}  // namespace

std::unique_ptr<WindowFocus> make_window_focus() {
  // A null name makes Xlib use the DISPLAY variable; without a connection the caller gets a null
  // pointer.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  return std::make_unique<X11WindowFocus>(d);
}

}  // namespace quill::platform
