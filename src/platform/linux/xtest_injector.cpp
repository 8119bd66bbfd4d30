#include "platform/linux/xtest_injector.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/keymap_slots.h"
#include "platform/linux/x11_errors.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quill::platform {

namespace {

constexpr uint16_t kVkReturn = 0x0D;
constexpr uint16_t kVkTab = 0x09;

// One injection at a time: they share the spare keycodes.
std::mutex g_typing_mu;

// The spare keycodes a typist holds, on the root window as triples of (owner
// window, token, keycode); the owner is an unmapped window of the typist's
// own connection that carries the token in the same property, so it is gone
// once the typist is (the token tells it from a later client's window that
// got the same id). A typist that dies before it
// gives its keys back (a crash, a kill) leaves them mapped to its last
// characters; without this list they would never count as spare again and,
// after a few such deaths, nothing could be typed until the X server restarts.
constexpr const char* kHeldKeysProperty = "_QUILL_TALK_TYPING_KEYS";

bool is_unicode_keysym(KeySym s) { return s >= 0x1000000 && s <= 0x110FFFF; }

// One key click to send: a fixed keycode, or a slot keysym.
struct Click {
  int keycode = 0;
  uint32_t sym = 0;
  bool shift = false;  // the fixed keycode with Shift
};

class XTestInjector final : public Injector {
 public:
  XTestInjector(Display* d, XTestOptions o, std::unique_lock<std::mutex> lock)
      : dpy_(d), opt_(std::move(o)), lock_(std::move(lock)) {
    watch_x_errors(d);
  }
  ~XTestInjector() override {
    restore();
    if (owner_) {
      // The keys are free again; the next typist drops this typist's
      // entries from the list once the owner window is gone.
      XDestroyWindow(dpy_, owner_);
      XSync(dpy_, False);
    }
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    unwatch_x_errors(dpy_);
    XCloseDisplay(dpy_);
  }

  Result<uint32_t> scan_code(uint16_t vk) override {
    KeyCode kc = XKeysymToKeycode(dpy_, vk == kVkTab ? XK_Tab : XK_Return);
    return kc >= 8 ? static_cast<uint32_t>(kc - 8) : 0u;  // evdev scan code; 0 when the layout lacks the key
  }

  // Claims the spare keycodes and reads the layout; the rest waits for the
  // first `send` (what keys are held, the layout's state, the focus).
  void prepare() override {
    if (claimed_) return;
    claimed_ = claim();
  }

  Result<size_t> send(std::span<const KeyInput> events) override {
    if (!claimed_) prepare();
    if (!*claimed_) {
      Error e = claimed_->error();
      claimed_.reset();  // tried again by a later send
      return fail(std::move(e));
    }
    if (!ready_) {
      if (auto r = get_ready_to_type(); !r) return fail(std::move(r.error()));
      ready_ = true;
    }
    std::vector<Click> clicks = to_clicks(events);
    std::vector<uint32_t> syms(clicks.size());
    for (size_t i = 0; i < clicks.size(); ++i) syms[i] = clicks[i].sym;
    KeymapSlots& slots = *slots_;
    size_t i = 0;
    while (i < clicks.size()) {
      auto seg = slots.next(syms, i);
      if (seg.end == i) return fail("no spare keycode left to type a character");
      if (!seg.remaps.empty()) {
        wait_until_reusable(seg.remaps);
        remap(seg.remaps);
        // A target that answers pings has taken the change once it answers
        // the ping sent after it (on this connection the ping follows the
        // change, so the target hears of the change first): its keys wait
        // for nothing more. One that does not answer gets a pause instead,
        // once the server has told every client of the change, once for all
        // of the batch's new characters (some clients apply the change a
        // moment after they hear of it).
        bool taken = target_ && wait_answer(ping());
        if (!taken) XSync(dpy_, False);
        if (!taken && opt_.remap_settle.count() > 0) std::this_thread::sleep_for(opt_.remap_settle);
      }
      bool shifted = false, third = false;
      for (size_t k = i; k < seg.end; ++k) {
        int cell = seg.slot_of[k - i];
        int kc = cell >= 0 ? keycodes_[static_cast<size_t>(cell) / levels_] : clicks[k].keycode;
        size_t level = cell >= 0 ? static_cast<size_t>(cell) % levels_ : (clicks[k].shift ? 1 : 0);
        bool want_shift = (level & 1) != 0, want_third = (level & 2) != 0;
        if (want_third != third) {
          XTestFakeKeyEvent(dpy_, level3_keycode_, want_third, CurrentTime);
          third = want_third;
        }
        if (want_shift != shifted) {
          XTestFakeKeyEvent(dpy_, shift_keycode_, want_shift, CurrentTime);
          shifted = want_shift;
        }
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(kc), True, CurrentTime);
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(kc), False, CurrentTime);
      }
      if (shifted) XTestFakeKeyEvent(dpy_, shift_keycode_, False, CurrentTime);
      if (third) XTestFakeKeyEvent(dpy_, level3_keycode_, False, CurrentTime);
      XSync(dpy_, False);
      auto sent = std::chrono::steady_clock::now();
      // Answered once the target has read every key sent so far.
      unsigned long asked = target_ ? ping() : 0;
      for (int cell : seg.slot_of)
        if (cell >= 0) {
          last_sent_[static_cast<size_t>(cell) / levels_] = sent;
          last_ping_[static_cast<size_t>(cell) / levels_] = asked;
        }
      if (int code = take_x_error(dpy_)) {
        // The keys of this segment may not all have been typed.
        return fail(fmt::format("the X server refused a typing request (error {})", code));
      }
      i = seg.end;
    }
    return events.size();
  }

 private:
  // Gives the cells their new keysyms with one request, so that every client
  // (the window manager re-grabs its keys on each change) hears of one
  // mapping change per batch. A spare keycode carries `levels_` cells: its
  // plain character, with Shift a second one and, on four levels, with the
  // third-level key a third and with both a fourth. The keys between two
  // changed keycodes are sent back as they are.
  void remap(const std::vector<std::pair<size_t, uint32_t>>& remaps) {
    int lo = 256, hi = 0;
    for (const auto& [cell, sym] : remaps) cell_sym_[cell] = sym;
    for (const auto& [cell, sym] : remaps) {
      size_t slot = cell / levels_;
      int kc = keycodes_[slot];
      const uint32_t* cells = &cell_sym_[slot * levels_];
      XkbSymMapPtr m = &xkb_->map->key_sym_map[kc];
      if (std::all_of(cells, cells + levels_, [](uint32_t c) { return c == 0; })) {
        XkbResizeKeySyms(xkb_, kc, 0);
        m->group_info = XkbSetNumGroups(m->group_info, 0);
        m->width = 0;
      } else {
        // Resize first: a key without symbols shares its offset with the
        // next key, and the resize only moves it when the key needs room.
        KeySym* syms = XkbResizeKeySyms(xkb_, kc, static_cast<int>(levels_));
        if (!syms) continue;
        for (size_t l = 0; l < levels_; ++l) syms[l] = cells[l] ? cells[l] : NoSymbol;
        m->kt_index[0] = static_cast<unsigned char>(levels_ == 4 ? four_level_type_ : XkbTwoLevelIndex);
        m->group_info = XkbSetGroupInfo(1, XkbWrapIntoRange, 0);
        m->width = static_cast<unsigned char>(levels_);
      }
      lo = std::min(lo, kc);
      hi = std::max(hi, kc);
    }
    if (lo > hi) return;
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(lo);
    changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
    XkbChangeMap(dpy_, xkb_, &changes);
  }

  // Gives the spare keycodes back once the target has had time to read the
  // last keys typed with them.
  void restore() {
    if (!slots_) return;
    std::vector<std::pair<size_t, uint32_t>> used;
    for (size_t c = 0; c < cell_sym_.size(); ++c)
      if (cell_sym_[c] != 0) used.emplace_back(c, 0);
    if (used.empty()) return;
    wait_until_reusable(used);
    remap(used);
    XSync(dpy_, False);
  }

  // A spare keycode may carry a new character once the target has read the
  // last key typed with it: at once when the target says so (it answers
  // pings), else after the reuse delay.
  void wait_until_reusable(const std::vector<std::pair<size_t, uint32_t>>& remaps) {
    if (target_) {
      unsigned long need = 0;
      for (const auto& [cell, sym] : remaps) need = std::max(need, last_ping_[cell / levels_]);
      if (wait_answer(need)) return;
    }
    auto ready = std::chrono::steady_clock::time_point::min();
    for (const auto& [cell, sym] : remaps) ready = std::max(ready, last_sent_[cell / levels_] + opt_.reuse_delay);
    if (ready > std::chrono::steady_clock::now()) std::this_thread::sleep_until(ready);
  }

  // Finds the spare keycodes (free ones, and those a dead typist left
  // mapped), records them as held by this typist and reads the layout.
  // Changes of the keyboard mapping from then on are reported to this
  // connection.
  Result<void> claim() {
    drop_claim();
    Window root = DefaultRootWindow(dpy_);
    held_atom_ = XInternAtom(dpy_, kHeldKeysProperty, False);
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error_base, &major, &minor))
      return fail("the X server has no XKB extension");
    constexpr unsigned kMapEvents = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(dpy_, XkbUseCoreKbd, kMapEvents, kMapEvents);
    owner_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    token_ = std::random_device{}();
    unsigned long token = token_;
    XChangeProperty(dpy_, owner_, held_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&token), 1);
    // Nobody else reads or changes the list, or the mapping, in between.
    XGrabServer(dpy_);
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(dpy_, &min_kc, &max_kc);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (!map) {
      XUngrabServer(dpy_);
      return fail("cannot read the keyboard mapping");
    }
    auto sym_at = [&](int kc, int level) { return map[(kc - min_kc) * per + level]; };
    auto is_free = [&](int kc) {
      for (int l = 0; l < per; ++l)
        if (sym_at(kc, l) != NoSymbol) return false;
      return true;
    };
    // What a typist leaves on a key: Unicode characters, nothing else.
    auto is_left_over = [&](int kc) {
      bool any = false;
      for (int l = 0; l < per; ++l) {
        KeySym ks = sym_at(kc, l);
        if (ks != NoSymbol && !is_unicode_keysym(ks)) return false;
        any = any || ks != NoSymbol;
      }
      return any;
    };
    std::vector<HeldKey> held;
    std::vector<int> left_over, taken;  // taken: held by a typist that is still running
    for (const HeldKey& h : read_held_keys()) {
      if (owner_alive(h)) {
        held.push_back(h);
        taken.push_back(h.keycode);
      } else if (h.keycode >= min_kc && h.keycode <= max_kc && is_left_over(h.keycode) &&
                 std::find(left_over.begin(), left_over.end(), h.keycode) == left_over.end()) {
        left_over.push_back(h.keycode);
      }
    }
    take_x_error(dpy_);  // the BadWindow of each owner that is gone
    auto contains = [](const std::vector<int>& v, int kc) { return std::find(v.begin(), v.end(), kc) != v.end(); };
    for (int kc = min_kc; kc <= max_kc; ++kc)
      if (!contains(taken, kc) && (is_free(kc) || contains(left_over, kc))) keycodes_.push_back(kc);
    XFree(map);
    for (int kc : keycodes_) held.push_back({owner_, token_, kc});
    write_held_keys(held);
    XUngrabServer(dpy_);
    XSync(dpy_, False);
    if (keycodes_.empty()) return fail("the keyboard mapping has no spare keycode to type with");
    xkb_ = XkbGetMap(dpy_, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb_) return fail("cannot read the XKB keyboard map");
    shift_keycode_ = XKeysymToKeycode(dpy_, XK_Shift_L);
    if (!shift_keycode_) shift_keycode_ = XKeysymToKeycode(dpy_, XK_Shift_R);
    if (!shift_keycode_) return fail("the keyboard mapping has no Shift key");
    find_four_levels();
    slots_ = std::make_unique<KeymapSlots>(keycodes_.size() * levels_, levels_);
    cell_sym_.assign(keycodes_.size() * levels_, 0);
    last_sent_.assign(keycodes_.size(), std::chrono::steady_clock::time_point::min());
    last_ping_.assign(keycodes_.size(), 0);
    // The keys taken back start out free, as the slots assume.
    std::vector<std::pair<size_t, uint32_t>> clear;
    for (size_t s = 0; s < keycodes_.size(); ++s)
      if (contains(left_over, keycodes_[s])) clear.emplace_back(s * levels_, 0);
    if (!clear.empty()) remap(clear);
    find_ping_target();
    XSync(dpy_, False);
    // Our own change of the mapping, or one from before the claim.
    mapping_changed();
    return {};
  }

  // Lets go of the keys of an earlier claim, none of them remapped yet:
  // with the owner window gone they are free again.
  void drop_claim() {
    if (owner_) XDestroyWindow(dpy_, owner_);
    owner_ = 0;
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
    keycodes_.clear();
    levels_ = 2;
    four_level_type_ = XkbTwoLevelIndex;
    level3_keycode_ = 0;
    slots_.reset();
  }

  // Whether the keyboard mapping changed since the last look (the events
  // the server has sent so far; the other events are of no use here).
  bool mapping_changed() {
    bool changed = false;
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MappingNotify) changed = true;
      if (e.type == xkb_event_) {
        int kind = reinterpret_cast<const XkbAnyEvent&>(e).xkb_type;
        changed = changed || kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
      }
    }
    return changed;
  }

  // What may have changed since the claim, looked at when the text comes:
  // the keyboard mapping (another client's change: the claim is made again,
  // as the spare keycodes and the layout may differ), the keys held down,
  // the layout's group and locks, and the focused window.
  Result<void> get_ready_to_type() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);  // a round trip: what the server sent before is here
    if (mapping_changed())
      if (auto r = claim(); !r) return r;
    release_held_modifiers(keys);
    find_plain_keys();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus != focus_) find_ping_target();
    return {};
  }

  // Four characters per spare keycode instead of two where the layout has
  // what that takes: a key type with four levels chosen by Shift and one
  // more modifier that selects no group and means no shortcut (Mod3 or
  // Mod5, the third level that AltGr selects), and a key that holds that
  // modifier (ISO_Level3_Shift). A text then goes out with fewer changes of
  // the mapping: each change costs a wait for the target to take it.
  void find_four_levels() {
    XkbClientMapPtr map = xkb_->map;
    if (!map || !map->types || !map->modmap) return;
    for (int t = 0; t < map->num_types; ++t) {
      const XkbKeyTypeRec& type = map->types[t];
      const unsigned third = type.mods.mask & ~static_cast<unsigned>(ShiftMask);
      if (type.num_levels != 4 || type.preserve || !(type.mods.mask & ShiftMask) ||
          (third != Mod3Mask && third != Mod5Mask))
        continue;
      unsigned seen = 0;
      for (int e = 0; e < type.map_count; ++e) {
        const XkbKTMapEntryRec& entry = type.map[e];
        if (!entry.active) continue;
        if (entry.mods.mask == ShiftMask && entry.level == 1)
          seen |= 1;
        else if (entry.mods.mask == third && entry.level == 2)
          seen |= 2;
        else if (entry.mods.mask == (ShiftMask | third) && entry.level == 3)
          seen |= 4;
        else
          seen |= 8;
      }
      if (seen != 7) continue;
      for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc) {
        if ((map->modmap[kc] & third) == 0 || XkbKeyNumGroups(xkb_, kc) < 1 || XkbKeyGroupWidth(xkb_, kc, 0) < 1 ||
            XkbKeySymEntry(xkb_, kc, 0, 0) != XK_ISO_Level3_Shift)
          continue;
        four_level_type_ = t;
        level3_keycode_ = static_cast<KeyCode>(kc);
        levels_ = 4;
        return;
      }
    }
  }

  struct HeldKey {
    unsigned long owner;
    unsigned long token;
    int keycode;
  };

  // The numbers in `held_atom_` on window `w` (none when `w` is gone).
  std::vector<unsigned long> read_numbers(Window w) {
    std::vector<unsigned long> out;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, held_atom_, 0, 65536, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            0 &&
        data && type == XA_CARDINAL && format == 32) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);  // format 32 arrives as longs
      out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
  }

  bool owner_alive(const HeldKey& h) {
    auto token = read_numbers(h.owner);
    return token.size() == 1 && token[0] == h.token;
  }

  std::vector<HeldKey> read_held_keys() {
    std::vector<HeldKey> out;
    auto v = read_numbers(DefaultRootWindow(dpy_));
    for (size_t i = 0; i + 2 < v.size(); i += 3) out.push_back({v[i], v[i + 1], static_cast<int>(v[i + 2])});
    return out;
  }

  void write_held_keys(const std::vector<HeldKey>& held) {
    Window root = DefaultRootWindow(dpy_);
    if (held.empty()) {
      XDeleteProperty(dpy_, root, held_atom_);
      return;
    }
    std::vector<unsigned long> v;
    v.reserve(held.size() * 3);
    for (const HeldKey& h : held) {
      v.push_back(h.owner);
      v.push_back(h.token);
      v.push_back(static_cast<unsigned long>(h.keycode));
    }
    XChangeProperty(dpy_, root, held_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  }

  // The layout's own keys that type a printable ASCII character without any
  // modifier or with Shift alone (capitals, most punctuation): those
  // characters need no spare keycode. Only while the first group is active
  // and Caps Lock is off, and only keys whose level no locked modifier (Num
  // Lock) chooses, so that the key types what its first or second level
  // shows. A character on both levels of different keys goes out without
  // Shift.
  void find_plain_keys() {
    plain_key_.fill({});
    XkbStateRec state{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != 0 || state.group != 0 || (state.locked_mods & LockMask)) return;
    for (int level : {1, 0}) {
      for (int kc = xkb_->max_key_code; kc >= xkb_->min_key_code; --kc) {
        if (XkbKeyNumGroups(xkb_, kc) < 1 || XkbKeyGroupWidth(xkb_, kc, 0) <= level) continue;
        if (std::find(keycodes_.begin(), keycodes_.end(), kc) != keycodes_.end()) continue;
        const XkbKeyTypeRec* type = XkbKeyKeyType(xkb_, kc, 0);
        if (type->mods.mask & state.locked_mods) continue;
        if (level == 1 && shift_level(*type) != 1) continue;
        KeySym ks = XkbKeySymEntry(xkb_, kc, level, 0);
        if (ks >= 0x20 && ks <= 0x7E) plain_key_[ks] = {static_cast<uint8_t>(kc), level == 1};  // the lowest keycode wins
      }
    }
  }

  // The level that Shift alone selects in `type` (0 when none does).
  static int shift_level(const XkbKeyTypeRec& type) {
    for (int e = 0; e < type.map_count; ++e)
      if (type.map[e].active && type.map[e].mods.mask == ShiftMask) return type.map[e].level;
    return 0;
  }

  // The focused top-level window, when its client answers pings
  // (_NET_WM_PING): it answers once it has handled every event before the
  // ping, so its answer tells that it has read the keys typed so far.
  void find_ping_target() {
    Window root = DefaultRootWindow(dpy_), focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    focus_ = focus;
    target_ = 0;
    protocols_atom_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_atom_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    for (Window w = focus; w && w != root && w != PointerRoot;) {
      Atom* protocols = nullptr;
      int n = 0;
      if (XGetWMProtocols(dpy_, w, &protocols, &n)) {
        bool pings = std::find(protocols, protocols + n, ping_atom_) != protocols + n;
        XFree(protocols);
        if (pings) {
          target_ = w;
          // The answer goes to the root window.
          XSelectInput(dpy_, root, SubstructureNotifyMask);
        }
        break;
      }
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned nk = 0;
      if (!XQueryTree(dpy_, w, &r, &parent, &kids, &nk)) break;
      if (kids) XFree(kids);
      w = parent;
    }
    take_x_error(dpy_);  // the focus window may be gone meanwhile
  }

  unsigned long ping() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target_;
    e.xclient.message_type = protocols_atom_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping_atom_);
    e.xclient.data.l[1] = static_cast<long>(++pings_);  // in place of a time stamp, to match the answer
    e.xclient.data.l[2] = static_cast<long>(target_);
    XSendEvent(dpy_, target_, False, NoEventMask, &e);
    XFlush(dpy_);
    return pings_;
  }

  // Waits for the answer to ping `n` (0: none needed). A target that does
  // not answer in time is not asked again.
  bool wait_answer(unsigned long n) {
    if (!target_) return false;
    auto end = std::chrono::steady_clock::now() + opt_.answer_limit;
    while (answered_ < n) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ClientMessage && e.xclient.window == DefaultRootWindow(dpy_) &&
            static_cast<Atom>(e.xclient.data.l[0]) == ping_atom_ &&
            static_cast<Window>(e.xclient.data.l[2]) == target_) {
          auto got = static_cast<unsigned long>(e.xclient.data.l[1]);
          if (got <= pings_) answered_ = std::max(answered_, got);  // not the window manager's own pings
        }
      }
      if (answered_ >= n) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        target_ = 0;
        return false;
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 50)));
    }
    return true;
  }

  // Lets go of the modifier keys (but Caps Lock's) that `keys` (the state
  // of every key) shows held, by the layout's modifier map.
  void release_held_modifiers(const char (&keys)[32]) {
    const unsigned char* modmap = xkb_->map ? xkb_->map->modmap : nullptr;
    if (!modmap) return;
    for (int kc = xkb_->min_key_code; kc <= xkb_->max_key_code; ++kc)
      if ((modmap[kc] & ~static_cast<unsigned>(LockMask)) && (keys[kc / 8] & (1 << (kc % 8))))
        XTestFakeKeyEvent(dpy_, static_cast<unsigned>(kc), False, CurrentTime);
  }

  // One click per character and per virtual-key click. The Unicode pair that
  // follows a Return or Tab click carries the line feed or tab again: on X11
  // that is the same key, so it is typed once.
  std::vector<Click> to_clicks(std::span<const KeyInput> events) {
    std::vector<Click> out;
    out.reserve(events.size() / 2);
    uint16_t high = 0;
    for (const KeyInput& e : events) {
      if (e.key_up) continue;
      if (e.kind == KeyInput::Kind::VirtualKey) {
        KeySym ks = e.vk == kVkTab ? XK_Tab : XK_Return;
        KeyCode kc = XKeysymToKeycode(dpy_, ks);
        out.push_back(kc ? Click{kc, 0} : Click{0, static_cast<uint32_t>(ks)});
        continue;
      }
      uint16_t u = e.scan;
      char32_t cp;
      if (u >= 0xD800 && u <= 0xDBFF) {
        high = u;
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        cp = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00) : 0xFFFD;
      } else {
        cp = high ? 0xFFFD : u;  // a high unit without its low one
      }
      high = 0;
      if (cp == U'\n' || cp == U'\t') continue;
      if (cp >= 0x20 && cp <= 0x7E && plain_key_[cp].keycode) {
        out.push_back(Click{plain_key_[cp].keycode, 0, plain_key_[cp].shift});
        continue;
      }
      out.push_back(Click{0, unicode_keysym(cp)});
    }
    return out;
  }

  Display* dpy_;
  XTestOptions opt_;
  std::unique_lock<std::mutex> lock_;
  std::optional<Result<void>> claimed_;  // the outcome of `claim` once tried
  bool ready_ = false;                   // `get_ready_to_type` done
  int xkb_event_ = 0;                    // the first XKB event type
  XkbDescPtr xkb_ = nullptr;
  Window owner_ = 0;  // with the token, names this typist in the list of held keys
  unsigned long token_ = 0;
  Atom held_atom_ = None;
  // Levels of a spare keycode used for typing: plain and with Shift, and
  // where the layout allows (`find_four_levels`) also with the third-level
  // key (`level3_keycode_`, the key type `four_level_type_`) and with both.
  size_t levels_ = 2;
  int four_level_type_ = XkbTwoLevelIndex;
  KeyCode level3_keycode_ = 0;
  std::vector<int> keycodes_;  // the spare keycodes
  // Cells (keycode index * levels_ + level) planned by `slots_`, and the
  // keysym each one carries on the server (0: none).
  std::unique_ptr<KeymapSlots> slots_;
  std::vector<uint32_t> cell_sym_;
  std::vector<std::chrono::steady_clock::time_point> last_sent_;  // per spare keycode
  KeyCode shift_keycode_ = 0;
  // The focused window's client when it answers pings (0: it does not), the
  // pings sent and the last one answered, and per spare keycode the ping
  // sent after its last key.
  Window target_ = 0;
  Window focus_ = 0;  // the focus when `target_` was looked for
  Atom protocols_atom_ = None, ping_atom_ = None;
  unsigned long pings_ = 0, answered_ = 0;
  std::vector<unsigned long> last_ping_;
  // ASCII character -> the layout's own keycode (0: none) and whether it
  // takes Shift.
  struct PlainKey {
    uint8_t keycode = 0;
    bool shift = false;
  };
  std::array<PlainKey, 128> plain_key_{};
};

}  // namespace

uint32_t unicode_keysym(char32_t cp) { return 0x1000000u + static_cast<uint32_t>(cp); }

Result<std::unique_ptr<Injector>> make_xtest_injector(const XTestOptions& options) {
  std::unique_lock lock(g_typing_mu);
  Display* d = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (!d) return fail("cannot open the X display (is DISPLAY set?)");
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    XCloseDisplay(d);
    return fail("the X server has no XTEST extension");
  }
  return std::unique_ptr<Injector>(new XTestInjector(d, options, std::move(lock)));
}

namespace {
// A delay in milliseconds from the environment (0 to 10000); `fallback` when
// the variable is unset or not such a number.
std::chrono::microseconds env_delay_ms(const char* name, std::chrono::microseconds fallback) {
  const char* p = std::getenv(name);
  if (!p) return fallback;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (end == p || *end != 0 || v < 0 || v > 10000) return fallback;
  return std::chrono::milliseconds(v);
}
}  // namespace

Result<std::unique_ptr<Injector>> make_injector() {
  XTestOptions o;
  o.reuse_delay = env_delay_ms("QUILL_TALK_KEY_REUSE_MS", o.reuse_delay);
  o.remap_settle = env_delay_ms("QUILL_TALK_KEY_REMAP_MS", o.remap_settle);
  return make_xtest_injector(o);
}

}  // namespace quill::platform
