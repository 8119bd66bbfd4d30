#include "platform/linux/x11_hook.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "logging.h"
#include "platform/key_hook.h"
#include "platform/linux/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#undef Status

namespace quill::platform {

namespace {
constexpr std::string_view kTarget = "quill_talk::hook";

// Running hooks to wake when the trigger changes.
std::mutex g_wake_mu;
std::set<int> g_wake_fds;
std::atomic<uint64_t> g_epoch{0};

void wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Keysym of the key that a (non side-specific) virtual key names.
KeySym keysym_of_vk(uint32_t k) {
  if (k >= 'A' && k <= 'Z') return XK_a + (k - 'A');
  if (k >= '0' && k <= '9') return XK_0 + (k - '0');
  if (k >= vk::F1 && k <= vk::F16) return XK_F1 + (k - vk::F1);
  switch (k) {
    case vk::Tab: return XK_Tab;
    case vk::Return: return XK_Return;
    case vk::Space: return XK_space;
    case vk::Backspace: return XK_BackSpace;
    case vk::CapsLock: return XK_Caps_Lock;
    case vk::NumLock: return XK_Num_Lock;
    case vk::ScrollLock: return XK_Scroll_Lock;
    case vk::LShift: return XK_Shift_L;
    case vk::RShift: return XK_Shift_R;
    case vk::LControl: return XK_Control_L;
    case vk::RControl: return XK_Control_R;
    case vk::LMenu: return XK_Alt_L;
    case vk::RMenu: return XK_Alt_R;
    case vk::LWin: return XK_Super_L;
    case vk::RWin: return XK_Super_R;
    default: return NoSymbol;
  }
}

// XKB name of the physical key of a side-specific modifier.
const char* physical_name_of_vk(uint32_t k) {
  switch (k) {
    case vk::LShift: return "LFSH";
    case vk::RShift: return "RTSH";
    case vk::LControl: return "LCTL";
    case vk::RControl: return "RCTL";
    case vk::LMenu: return "LALT";
    case vk::RMenu: return "RALT";
    case vk::LWin: return "LWIN";
    case vk::RWin: return "RWIN";
    default: return nullptr;
  }
}

int button_of_kind(uint8_t kind) {
  switch (kind) {
    case kMouseX1: return 8;
    case kMouseX2: return 9;
    case kMouseMiddle: return 2;
    case kMouseLeft: return 1;
    case kMouseRight: return 3;
    default: return 0;
  }
}

uint8_t kind_of_button(int button) {
  switch (button) {
    case 8: return kMouseX1;
    case 9: return kMouseX2;
    case 2: return kMouseMiddle;
    case 1: return kMouseLeft;
    case 3: return kMouseRight;
    default: return 0;
  }
}
}  // namespace

void notify_trigger_changed() {
  g_epoch.fetch_add(1);
  std::lock_guard lk(g_wake_mu);
  for (int fd : g_wake_fds) wake(fd);
}

uint64_t trigger_epoch() { return g_epoch.load(); }

struct X11PttHook::Impl {
  explicit Impl(KeyHookHandler& h) : handler(h) {}
  KeyHookHandler& handler;
  Display* dpy = nullptr;
  int xi_opcode = 0;
  int xkb_event = 0;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  Window root = 0;

  // What is grabbed now.
  std::map<int, uint32_t> grabbed_keys;  // keycode -> side-specific virtual key
  int grabbed_button = 0;
  // What the trigger asks for (a refused grab is not retried until it changes).
  std::map<int, uint32_t> wanted_keys;
  int wanted_button = 0;
  uint32_t wanted_vk = 0;

  bool grabs_ok = true;  // every grab of the wanted trigger succeeded
  bool installed_logged = false;

  std::set<int> xtest_sources;
  unsigned alt_mask = Mod1Mask;
  unsigned win_mask = Mod4Mask;

  ~Impl() {
    if (wake_fd >= 0) {
      std::lock_guard lk(g_wake_mu);
      g_wake_fds.erase(wake_fd);
      ::close(wake_fd);
    }
    if (dpy) {
      unwatch_x_errors(dpy);
      XCloseDisplay(dpy);
    }
  }

  void refresh_xtest_sources() {
    xtest_sources.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      std::string_view name = info[i].name ? info[i].name : "";
      if ((info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer) && name.find("XTEST") != name.npos)
        xtest_sources.insert(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
  }

  // Keycodes of the trigger keys, with the side-specific key each stands for.
  std::map<int, uint32_t> keycodes_for(const std::vector<uint32_t>& trigger_keys, unsigned* alt, unsigned* win) {
    std::map<int, uint32_t> out;
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb) return out;
    XkbGetNames(dpy, XkbKeyNamesMask, xkb);
    auto level0 = [&](int kc) -> KeySym {
      if (XkbKeyNumGroups(xkb, kc) == 0 || XkbKeyNumSyms(xkb, kc) == 0) return NoSymbol;
      return XkbKeySymEntry(xkb, kc, 0, 0);
    };
    *alt = 0;
    *win = 0;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      KeySym s = level0(kc);
      unsigned mods = xkb->map->modmap ? xkb->map->modmap[kc] : 0;
      if (s == XK_Alt_L || s == XK_Alt_R || s == XK_Meta_L || s == XK_Meta_R) *alt |= mods;
      if (s == XK_Super_L || s == XK_Super_R) *win |= mods;
    }
    *alt &= ~(ShiftMask | ControlMask | LockMask);
    *win &= ~(ShiftMask | ControlMask | LockMask);
    if (*alt == 0) *alt = Mod1Mask;
    if (*win == 0) *win = Mod4Mask;
    for (uint32_t k : trigger_keys) {
      bool found = false;
      if (const char* phys = physical_name_of_vk(k); phys && xkb->names && xkb->names->keys) {
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
          if (std::strncmp(xkb->names->keys[kc].name, phys, XkbKeyNameLength) == 0) {
            out[kc] = k;
            found = true;
          }
        }
      }
      if (found) continue;
      KeySym want = keysym_of_vk(k);
      if (want == NoSymbol) continue;
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc)
        if (level0(kc) == want) out[kc] = k;
    }
    XkbFreeKeyboard(xkb, 0, True);
    return out;
  }

  // Every combination of the eight modifier bits.
  static std::vector<XIGrabModifiers> every_combination() {
    std::vector<XIGrabModifiers> all(256);
    for (int m = 0; m < 256; ++m) all[static_cast<size_t>(m)] = {m, 0};
    return all;
  }

  // Grabs with any modifiers; when another client holds some combination
  // (say the window manager's Alt+Tab), grabs every combination still free.
  // The number of combinations grabbed (256 for all).
  template <class GrabFn>
  int grab_combinations(GrabFn grab) {
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    if (grab(1, &any) == 0 && any.status == XIGrabSuccess) return 256;
    auto all = every_combination();
    int failed = grab(static_cast<int>(all.size()), all.data());
    return 256 - std::max(0, std::min(256, failed));
  }

  void ungrab_all() {
    auto all = every_combination();
    all.push_back({static_cast<int>(XIAnyModifier), 0});
    int n = static_cast<int>(all.size());
    for (const auto& [kc, k] : grabbed_keys) XIUngrabKeycode(dpy, XIAllMasterDevices, kc, root, n, all.data());
    if (grabbed_button) XIUngrabButton(dpy, XIAllMasterDevices, grabbed_button, root, n, all.data());
    grabbed_keys.clear();
    grabbed_button = 0;
  }

  // Brings the grabs in line with the trigger; logs a grab that another
  // client holds. False when a grab the trigger needs failed.
  bool apply() {
    TriggerGrab want = handler.trigger();
    uint32_t key = want.vk;
    std::map<int, uint32_t> keys = keycodes_for(want.keys, &alt_mask, &win_mask);
    int button = button_of_kind(want.mouse);
    if (keys == wanted_keys && button == wanted_button && key == wanted_vk) {
      // Same keys (a mapping change elsewhere): only the side-specific names may differ.
      for (auto& [kc, k] : grabbed_keys) k = keys[kc];
      return grabs_ok;
    }
    ungrab_all();
    grabs_ok = true;
    wanted_keys = keys;
    wanted_button = button;
    wanted_vk = key;
    if (!keys.empty()) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISetMask(bits, XI_KeyPress);
      XISetMask(bits, XI_KeyRelease);
      for (const auto& [kc, k] : keys) {
        // The X server applies the second mode to the keyboard of a key grab
        // (measured: with the modes the other way round a replay is ignored),
        // so the synchronous mode goes there.
        int got = grab_combinations([&, kc = kc](int n, XIGrabModifiers* m) {
          return XIGrabKeycode(dpy, XIAllMasterDevices, kc, root, XIGrabModeAsync, XIGrabModeSync, False, &mask, n, m);
        });
        if (got == 0) {
          QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(KEYBOARD) failed: {}",
                       fmt::format("keycode {} is grabbed by another client (BadAccess)", kc));
          grabs_ok = false;
          continue;
        }
        if (got < 256)
          QUILL_LOG_WARN(kTarget, "keycode {} is grabbed by another client with {} modifier combinations; the trigger "
                      "does not fire with those", kc, 256 - got);
        grabbed_keys[kc] = k;
      }
    } else if (key != 0) {
      QUILL_LOG_WARN(kTarget, "no key of the current keyboard mapping produces vk=0x{:02x}", key);
    }
    if (button) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISetMask(bits, XI_ButtonPress);
      XISetMask(bits, XI_ButtonRelease);
      int got = grab_combinations([&](int n, XIGrabModifiers* m) {
        return XIGrabButton(dpy, XIAllMasterDevices, button, root, None, XIGrabModeSync, XIGrabModeAsync, False,
                            &mask, n, m);
      });
      if (got == 0) {
        QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(MOUSE) failed: {}",
                     fmt::format("button {} is grabbed by another client (BadAccess)", button));
        grabs_ok = false;
      } else {
        if (got < 256)
          QUILL_LOG_WARN(kTarget, "button {} is grabbed by another client with {} modifier combinations; the trigger "
                      "does not fire with those", button, 256 - got);
        grabbed_button = button;
      }
    }
    XSync(dpy, False);
    {
      std::string list;
      for (const auto& [kc, k] : grabbed_keys) list += fmt::format(" {}", kc);
      QUILL_LOG_DEBUG(kTarget, "trigger grabs: keycodes [{} ] button {}", list, grabbed_button);
    }
    if (int code = take_x_error(dpy)) {
      std::string why = fmt::format("X error {}{}", code, code == BadAccess ? " (BadAccess)" : "");
      if (button)
        QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(MOUSE) failed: {}", why);
      else
        QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(KEYBOARD) failed: {}", why);
      grabs_ok = false;
    }
    return grabs_ok;
  }

  uint8_t mods_of(const XIModifierState& m) const {
    unsigned s = static_cast<unsigned>(m.effective);
    uint8_t out = 0;
    if (s & ControlMask) out |= kModCtrl;
    if (s & ShiftMask) out |= kModShift;
    if (s & alt_mask) out |= kModAlt;
    if (s & win_mask) out |= kModWin;
    return out;
  }

  bool own_synthetic(int sourceid) const { return xtest_sources.count(sourceid) && handler.own_typing_active(); }

  void handle_device_event(const XIDeviceEvent* e) {
    bool press = e->evtype == XI_KeyPress || e->evtype == XI_ButtonPress;
    Verdict v = Verdict::Pass;
    if (e->evtype == XI_KeyPress || e->evtype == XI_KeyRelease) {
      auto it = grabbed_keys.find(e->detail);
      KeyHookEvent ke{it == grabbed_keys.end() ? 0u : it->second, press ? Edge::Down : Edge::Up, mods_of(e->mods),
                      own_synthetic(e->sourceid)};
      v = handler.on_key(ke);
    } else {
      MouseHookEvent me{kind_of_button(e->detail), press ? Edge::Down : Edge::Up, mods_of(e->mods),
                        own_synthetic(e->sourceid)};
      v = handler.on_mouse(me);
    }
    QUILL_LOG_TRACE(kTarget, "event type {} detail {} source {} verdict {}", e->evtype, e->detail, e->sourceid,
                 v == Verdict::Swallow ? "swallow" : "pass");
    // A press that activated the grab froze the device: release it at once.
    // Events that arrive later in the same grab are not frozen; answering
    // them changes nothing.
    XIAllowEvents(dpy, e->deviceid, (press && v == Verdict::Pass) ? XIReplayDevice : XIAsyncDevice, CurrentTime);
    // A swallowed press leaves the grab active until the trigger comes up,
    // which would take every other key (or click) and the keyboard focus
    // from the focused application for the whole hold. Let it go at once;
    // the release is followed through the raw events instead.
    if (press && v == Verdict::Swallow) XIUngrabDevice(dpy, e->deviceid, CurrentTime);
    XFlush(dpy);
  }

  // Raw releases reach us whether or not a grab is active: the trigger's
  // release ends the press. It goes on to the focused application (raw
  // events cannot be swallowed), which sees a release without a press.
  void handle_raw_event(const XIRawEvent* e) {
    bool own = own_synthetic(e->sourceid);
    if (e->evtype == XI_RawKeyRelease) {
      auto it = grabbed_keys.find(e->detail);
      if (it == grabbed_keys.end()) return;
      handler.on_key(KeyHookEvent{it->second, Edge::Up, 0, own});
    } else if (e->evtype == XI_RawButtonRelease) {
      uint8_t kind = kind_of_button(e->detail);
      if (kind == 0) return;
      handler.on_mouse(MouseHookEvent{kind, Edge::Up, 0, own});
    }
  }

  // Logs once that the hooks are in place, after the first complete set of grabs.
  void note_installed(bool ok) {
    if (!ok || installed_logged) return;
    installed_logged = true;
    QUILL_LOG_INFO(kTarget, "PTT hooks installed (keyboard + mouse)");
  }
};

X11PttHook::X11PttHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11PttHook::~X11PttHook() = default;

Result<std::unique_ptr<X11PttHook>> X11PttHook::open(KeyHookHandler& handler, const std::string& display) {
  auto impl = std::make_unique<Impl>(handler);
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return fail("cannot open the X display (is DISPLAY set?)");
  watch_x_errors(impl->dpy);
  int ev = 0, err = 0;
  if (!XQueryExtension(impl->dpy, "XInputExtension", &impl->xi_opcode, &ev, &err))
    return fail("the X server has no XInput extension");
  int major = 2, minor = 2;
  if (XIQueryVersion(impl->dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
    return fail("the X server lacks XInput 2.2");
  int xkb_op = 0, xkb_err = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(impl->dpy, &xkb_op, &impl->xkb_event, &xkb_err, &xkb_major, &xkb_minor))
    return fail("the X server has no XKEYBOARD extension");
  XkbSelectEvents(impl->dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  impl->root = DefaultRootWindow(impl->dpy);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {}, raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XISetMask(raw_bits, XI_RawKeyRelease);
  XISetMask(raw_bits, XI_RawButtonRelease);
  XIEventMask masks[2] = {{XIAllDevices, sizeof bits, bits}, {XIAllMasterDevices, sizeof raw_bits, raw_bits}};
  XISelectEvents(impl->dpy, impl->root, masks, 2);
  impl->refresh_xtest_sources();
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  {
    std::lock_guard lk(g_wake_mu);
    g_wake_fds.insert(impl->wake_fd);
  }
  XSync(impl->dpy, False);
  return std::unique_ptr<X11PttHook>(new X11PttHook(std::move(impl)));
}

void X11PttHook::stop() {
  impl_->stopping.store(true);
  wake(impl_->wake_fd);
}

void X11PttHook::run() {
  Impl& m = *impl_;
  uint64_t epoch = trigger_epoch();
  m.note_installed(m.apply());
  applied_epoch_.store(epoch);
  while (!m.stopping.load()) {
    bool mapping_changed = false;
    while (XPending(m.dpy)) {
      XEvent ev;
      XNextEvent(m.dpy, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        mapping_changed = true;
      } else if (ev.type == m.xkb_event) {
        mapping_changed = true;
      } else if (ev.xcookie.type == GenericEvent && ev.xcookie.extension == m.xi_opcode &&
                 XGetEventData(m.dpy, &ev.xcookie)) {
        int t = ev.xcookie.evtype;
        if (t == XI_HierarchyChanged)
          m.refresh_xtest_sources();
        else if (t == XI_KeyPress || t == XI_KeyRelease || t == XI_ButtonPress || t == XI_ButtonRelease)
          m.handle_device_event(static_cast<const XIDeviceEvent*>(ev.xcookie.data));
        else if (t == XI_RawKeyRelease || t == XI_RawButtonRelease)
          m.handle_raw_event(static_cast<const XIRawEvent*>(ev.xcookie.data));
        XFreeEventData(m.dpy, &ev.xcookie);
      }
    }
    if (mapping_changed) {
      m.note_installed(m.apply());
      continue;  // the round trips of apply() may have queued events
    }
    if (m.stopping.load()) break;
    pollfd fds[2] = {{ConnectionNumber(m.dpy), POLLIN, 0}, {m.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      [[maybe_unused]] auto r = ::read(m.wake_fd, &n, sizeof n);
      if (m.stopping.load()) break;
      uint64_t now = trigger_epoch();
      m.note_installed(m.apply());
      applied_epoch_.store(now);
      continue;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      QUILL_LOG_ERROR(kTarget, "X connection of the trigger hook lost");
      break;
    }
  }
  m.ungrab_all();
  XSync(m.dpy, False);
}

void run_ptt_hook(KeyHookHandler& handler) {
  auto hook = X11PttHook::open(handler);
  if (!hook) {
    QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(KEYBOARD) failed: {}", hook.error());
    return;
  }
  (*hook)->run();  // logs "PTT hooks installed" once its grabs are in place
}

}  // namespace quill::platform
