// Helpers of the desktop tests and benchmarks: the GTK probe window (a real
// text field that reports what it receives), a "physical" keyboard (XTest
// through the X server's own keyboard device, not the XTEST device), and
// bounded waits.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "platform/linux/x11_errors.h"
#include "unit/test_util.h"
#undef Status
#undef None
#undef Bool
#undef True
#undef False

namespace quill::test {

inline bool desktop_available() { return std::getenv("QUILL_TEST_DESKTOP") != nullptr; }

// The test's own connection to the X server. Windows can vanish while a test
// walks the window tree, so X errors on it are recorded instead of ending the
// test process.
class XConnection {
 public:
  XConnection() : d_(XOpenDisplay(nullptr)) {
    if (d_) platform::watch_x_errors(d_);
  }
  ~XConnection() {
    if (!d_) return;
    platform::unwatch_x_errors(d_);
    XCloseDisplay(d_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return d_; }

  // The window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
  std::string title(::Window w) const {
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", 0), net_name = XInternAtom(d_, "_NET_WM_NAME", 0);
    Atom type;
    int fmt;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, net_name, 0, 1024, 0, utf8, &type, &fmt, &n, &after, &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
      return out;
    }
    char* name = nullptr;
    if (XFetchName(d_, w, &name) && name) {
      out = name;
      XFree(name);
    }
    return out;
  }

  // The first window below `from` (the root by default) with this title, or 0.
  ::Window find(const std::string& want, ::Window from = 0) const {
    if (!from) from = DefaultRootWindow(d_);
    if (title(from) == want) return from;
    ::Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, from, &root, &parent, &kids, &n)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find(want, kids[i]);
    if (kids) XFree(kids);
    return found;
  }

  // Whether the X input focus lies in `w` or a window inside it.
  bool focus_inside(::Window w) const {
    ::Window focus = 0, root = 0, parent = 0, *kids = nullptr;
    int revert = 0;
    unsigned n = 0;
    XGetInputFocus(d_, &focus, &revert);
    for (int depth = 0; focus > PointerRoot && focus != w && depth < 16; ++depth) {
      if (!XQueryTree(d_, focus, &root, &parent, &kids, &n)) return false;
      if (kids) XFree(kids);
      focus = parent == root ? 0 : parent;
    }
    return focus == w;
  }

  // The window the window manager names as active (_NET_ACTIVE_WINDOW), or 0.
  ::Window active() const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window w = 0;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", 0), 0, 1, 0, XA_WINDOW,
                           &type, &format, &n, &after, &data) == 0 &&
        data && type == XA_WINDOW && format == 32 && n == 1)
      w = *reinterpret_cast<::Window*>(data);
    if (data) XFree(data);
    return w;
  }

 private:
  Display* d_;
};

// A probe client as a child process: a window with one text field that
// reports what it receives, one line each ("ready <xid>", "focus", ...), and
// answers commands ("text", "clear", "quit"). The child reads the commands
// on standard input and on descriptor 3 and writes on standard output and
// descriptor 4 (a terminal probe runs below its terminal emulator, whose own
// standard input is not the probe's).
struct ProbeCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
};

class ProbeWindow {
 public:
  // The GTK probe. `accessible`: the window answers accessibility (AT-SPI) queries.
  explicit ProbeWindow(const std::string& title = "probe", int x = 0, int y = 0, bool accessible = false)
      : ProbeWindow(gtk_command(title, x, y, accessible)) {}

  explicit ProbeWindow(const ProbeCommand& cmd) {
    // A probe that dies must fail the test, not end it with SIGPIPE on the
    // next command written to it.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group: its own children end with it
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(0, 3);
      ::dup2(1, 4);
      for (const auto& [k, v] : cmd.env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }
  ~ProbeWindow() {
    send("quit");
    if (to_child_ >= 0) ::close(to_child_);
    if (pid_ > 0) {
      bool ended = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
      ::kill(-pid_, SIGKILL);  // whatever of its group is left
      if (!ended) ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (from_child_ >= 0) ::close(from_child_);
  }

  // `features`: see text_probe.c ("two", "menu").
  static ProbeCommand gtk_command(const std::string& title, int x = 0, int y = 0, bool accessible = false,
                                  const std::vector<std::string>& features = {}) {
    ProbeCommand c{{std::string(QUILL_HELPERS) + "/text_probe", title, std::to_string(x), std::to_string(y)},
                   {{"GTK_IM_MODULE", "gtk-im-context-simple"}}};
    c.argv.insert(c.argv.end(), features.begin(), features.end());
    if (!accessible) c.env.emplace_back("NO_AT_BRIDGE", "1");
    return c;
  }

  // Waits for the window to be shown and focused; its X window id (0 when
  // it was not shown and focused in time).
  unsigned long wait_ready() {
    unsigned long id = 0;
    bool shown = wait_line([&](const std::string& l) {
      if (l.rfind("ready ", 0) == 0) id = std::stoul(l.substr(6));
      return l.rfind("ready ", 0) == 0;
    });
    bool focused = wait_line([](const std::string& l) { return l == "focus"; });
    return shown && focused ? id : 0;
  }

  void send(const std::string& cmd) {
    if (to_child_ < 0) return;
    std::string line = cmd + "\n";
    [[maybe_unused]] auto n = ::write(to_child_, line.data(), line.size());
  }

  // Every line so far.
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool saw(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

  // True when some line (seen so far or arriving within `limit`) satisfies `pred`.
  // `from`: the first line to look at.
  bool wait_line(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000), size_t from = 0) {
    std::unique_lock lk(mu_);
    size_t i = from;
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) return true;
      if (done_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (pred(lines_[i])) return true;
        return false;
      }
    }
  }

  // The text field's content.
  std::optional<std::string> text() {
    size_t before = lines().size();
    send("text");
    std::optional<std::string> out;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      for (size_t i = before; i < lines_.size(); ++i)
        if (lines_[i].rfind("text ", 0) == 0 || lines_[i] == "text") {
          std::string hex = lines_[i].size() > 5 ? lines_[i].substr(5) : "";
          std::string bytes;
          for (size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
          out = bytes;
          return true;
        }
      return done_;
    });
    return out;
  }

  // Waits until the field holds `want` (the target may still be reading keys).
  bool wait_text(const std::string& want, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::optional<std::string> last;
    return wait_until([&] { return (last = text()) && *last == want; }, limit);
  }

  // The same told by the GTK probe itself the moment its field holds `want`,
  // instead of asked again and again (for a benchmark: no delay between the
  // change and the answer).
  bool await_text(const std::string& want, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string cmd = "await ";
    for (unsigned char c : want) {
      cmd.push_back(kHex[c >> 4]);
      cmd.push_back(kHex[c & 15]);
    }
    size_t from = lines().size();
    send(cmd);
    return wait_line([](const std::string& l) { return l == "has"; }, limit, from);
  }

  void clear() {
    size_t before = lines().size();
    send("clear");
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      for (size_t i = before; i < lines_.size(); ++i)
        if (lines_[i] == "cleared") return true;
      return done_;
    });
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[4096];
    while (true) {
      ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool done_ = false;
};

// Key presses that reach the server through its own keyboard device (the
// source a real keyboard would be), unlike plain XTest, whose events come
// from the XTEST device.
class PhysicalKeyboard {
 public:
  PhysicalKeyboard() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      std::string name = info[i].name ? info[i].name : "";
      if (info[i].use == XISlaveKeyboard && name.find("XTEST") == std::string::npos) {
        dev_ = XOpenDevice(dpy_, static_cast<XID>(info[i].deviceid));
        break;
      }
    }
    XIFreeDeviceInfo(info);
  }
  ~PhysicalKeyboard() {
    if (dev_) XCloseDevice(dpy_, dev_);
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ && dev_; }
  Display* display() const { return dpy_; }

  void key(unsigned long keysym, bool down) {
    unsigned kc = XKeysymToKeycode(dpy_, keysym);
    XTestFakeDeviceKeyEvent(dpy_, dev_, kc, down ? 1 : 0, nullptr, 0, 0);
    XSync(dpy_, 0);
  }
  void tap(unsigned long keysym) {
    key(keysym, true);
    key(keysym, false);
  }

 private:
  Display* dpy_ = nullptr;
  XDevice* dev_ = nullptr;
};

// What the screen shows of one window.
// Moves the pointer to (x, y) on the screen and clicks `button` there, as the user would.
inline void click_at(Display* d, int x, int y, unsigned button = 1) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, button, 1, 0);
  XTestFakeButtonEvent(d, button, 0, 0);
  XSync(d, 0);
}

struct Shot {
  int x = 0, y = 0;  // the window's top-left corner on the screen
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Screenshots of one toplevel window, found by its title, through a
// connection of our own to the X server.
class WindowGrabber {
 public:
  bool connected() const { return dpy_ != nullptr; }

  std::optional<Shot> grab(const char* title) {
    Window root = DefaultRootWindow(dpy_);
    Window w = conn_.find(title);
    if (!w) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return std::nullopt;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, root, 0, 0, &rx, &ry, &child);
    // The screen as shown, not the window's own buffer: what the user sees.
    XImage* img = XGetImage(dpy_, root, rx, ry, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Shot s;
    s.x = rx;
    s.y = ry;
    s.width = a.width;
    s.height = a.height;
    s.rgb.reserve(static_cast<size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        s.rgb.push_back(static_cast<uint8_t>((p & img->red_mask) >> shift(img->red_mask)));
        s.rgb.push_back(static_cast<uint8_t>((p & img->green_mask) >> shift(img->green_mask)));
        s.rgb.push_back(static_cast<uint8_t>((p & img->blue_mask) >> shift(img->blue_mask)));
      }
    XDestroyImage(img);
    return s;
  }

 private:
  static int shift(unsigned long mask) {
    int n = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++n;
    }
    return n;
  }

  XConnection conn_;
  Display* dpy_ = conn_.get();
};

inline void save_ppm(const Shot& s, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << s.width << " " << s.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(s.rgb.data()), static_cast<std::streamsize>(s.rgb.size()));
}

}  // namespace quill::test
