// The trigger hook, text injection and focus on a real X server (Xvfb with
// openbox), against the GTK probe window.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop_util.h"
#include "fakes/log_capture.h"
#include "focus.h"
#include "hook.h"
#include "inject.h"
#include "platform/caret.h"
#include "platform/key_hook.h"
#include "platform/linux/x11_hook.h"
#include "platform/linux/xtest_injector.h"

#include <X11/keysym.h>

namespace quill {
namespace {

using namespace std::chrono_literals;

// The trigger hook on its own thread for one test, over that test's trigger record.
class HookThread {
 public:
  explicit HookThread(std::shared_ptr<PttState> ptt) : ptt_(ptt), handler_(ptt_hook_handler(std::move(ptt))) {
    auto h = platform::X11PttHook::open(*handler_);
    if (!h) {
      ADD_FAILURE() << h.error().chain();
      return;
    }
    hook_ = std::move(*h);
    thread_ = std::thread([this] { hook_->run(); });
  }
  ~HookThread() {
    if (hook_) hook_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Applies a trigger and waits until the hook has grabbed it.
  void set_trigger(const char* decl) {
    parse_ptt_key(*ptt_, decl);
    uint64_t want = platform::trigger_epoch();
    ASSERT_TRUE(test::wait_until([&] { return hook_ && hook_->applied_epoch() >= want; }));
  }

 private:
  std::shared_ptr<PttState> ptt_;
  std::unique_ptr<platform::KeyHookHandler> handler_;
  std::unique_ptr<platform::X11PttHook> hook_;
  std::thread thread_;
};

class DesktopInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::desktop_available()) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    auto [tx, events] = Channel<PttEvent>::make();
    ptt->PTT_SENDER.set(tx);
    rx = std::make_unique<Channel<PttEvent>::Receiver>(std::move(events));
    test::LogCapture::get().clear();
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("QUILL_TEST_DUMP_LOG"))
      for (const auto& l : test::LogCapture::get().find("hook")) std::fprintf(stderr, "%s", l.c_str());
  }

  std::vector<PttEvent> drain_events() {
    std::vector<PttEvent> out;
    while (auto e = rx->try_recv()) out.push_back(*e);
    return out;
  }
  // The events sent so far, once there are at least `n` of them (or after a
  // time-out); then whatever else arrives while the desktop settles.
  std::vector<PttEvent> wait_events(size_t n) {
    std::vector<PttEvent> got;
    test::wait_until([&] {
      for (auto e : drain_events()) got.push_back(e);
      return got.size() >= n;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (auto e : drain_events()) got.push_back(e);
    return got;
  }
  bool pressed() const { return ptt->PTT_PRESSED.load(); }

  // This test's trigger record and the channel the engine would read.
  std::shared_ptr<PttState> ptt = std::make_shared<PttState>();
  std::unique_ptr<Channel<PttEvent>::Receiver> rx;
};

// Left Alt tapped after the keys under test: once the probe has seen it,
// every earlier key event has been delivered too.
void sync_through(test::PhysicalKeyboard& kb, test::ProbeWindow& w) {
  size_t seen = 0;
  for (const auto& l : w.lines())
    if (l == "release Alt_L") ++seen;
  kb.tap(XK_Alt_L);
  ASSERT_TRUE(w.wait_line([&, n = size_t{0}](const std::string& l) mutable {
    return l == "release Alt_L" && ++n > seen;
  }));
}

// The hook lets go of the keyboard right after it swallowed the trigger's
// press; keys sent before that would go to the hook instead of the window.
// Waits until another client can take the keyboard.
void wait_keyboard_let_go(test::PhysicalKeyboard& kb) {
  Display* d = kb.display();
  ASSERT_TRUE(test::wait_until([&] {
    if (XGrabKeyboard(d, DefaultRootWindow(d), 0, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
      return false;
    XUngrabKeyboard(d, CurrentTime);
    XSync(d, 0);
    return true;
  }));
}

TEST_F(DesktopInput, RightAltGivesOneDownOneUpAndNeverReachesTheWindow) {
  HookThread hook{ptt};
  hook.set_trigger("RAlt");
  test::ProbeWindow w("ralt");
  ASSERT_NE(w.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  ASSERT_TRUE(kb.ok());

  kb.key(XK_Alt_R, true);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  // A release that comes while the hook still holds the keyboard goes to the
  // hook alone; the window sees the release once the hook has let go.
  wait_keyboard_let_go(kb);
  kb.key(XK_Alt_R, false);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  sync_through(kb, w);

  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
  // The press never reaches the window. On X11 the release does: the hook
  // follows it without holding the keyboard.
  EXPECT_FALSE(w.saw("press Alt_R"));
  EXPECT_TRUE(w.saw("release Alt_R"));
  EXPECT_TRUE(w.saw("press Alt_L"));  // left Alt behaves normally
}

int count_lines(test::ProbeWindow& w, const std::string& line) {
  int n = 0;
  for (const auto& l : w.lines()) n += l == line;
  return n;
}

TEST_F(DesktopInput, TriggerHeldLeavesOtherKeysAndTheFocusToTheField) {
  HookThread hook{ptt};
  hook.set_trigger("RAlt");
  // Two fields, the lower one focused.
  test::ProbeWindow w(test::ProbeWindow::gtk_command("held", 150, 130, /*accessible=*/true, {"two"}));
  ASSERT_NE(w.wait_ready(), 0u);
  auto loc = platform::make_caret_locator(500ms);
  std::optional<ScreenRect> fg;
  std::optional<CaretAnchor> before;
  ASSERT_TRUE(test::wait_until([&] { return (fg = loc->foreground_window_rect()).has_value(); }));
  ASSERT_TRUE(test::wait_until([&] { return (before = loc->find_caret_anchor()).has_value(); }));
  ASSERT_GT(before->top, (fg->top + fg->bottom) / 2 - 20) << "the caret is not in the lower field";
  test::PhysicalKeyboard kb;

  kb.key(XK_Alt_R, true);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  wait_keyboard_let_go(kb);
  // (With right Alt held the server reports Alt with the key, so the field
  // takes it as Alt+b, not as text.)
  kb.tap(XK_b);
  EXPECT_TRUE(w.wait_line([](const std::string& l) { return l == "release b"; }));
  // Still held: the field has the focus, so the caret is found where it is.
  std::optional<CaretAnchor> during = loc->find_caret_anchor();
  ASSERT_TRUE(during.has_value()) << "no focused text while the trigger is held";
  EXPECT_EQ(*during, *before);
  kb.key(XK_Alt_R, false);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  sync_through(kb, w);

  EXPECT_EQ(count_lines(w, "press Alt_R"), 0);  // the trigger's press is swallowed
  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

TEST_F(DesktopInput, ModifierLetGoFirstDuringTheTriggerReachesTheWindow) {
  HookThread hook{ptt};
  hook.set_trigger("Ctrl+F8");
  test::ProbeWindow w("ctrl first");
  ASSERT_NE(w.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  kb.key(XK_Control_L, true);
  kb.key(XK_F8, true);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  wait_keyboard_let_go(kb);
  kb.key(XK_Control_L, false);
  EXPECT_TRUE(w.wait_line([](const std::string& l) { return l == "release Control_L"; }));
  kb.key(XK_F8, false);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  sync_through(kb, w);
  EXPECT_EQ(count_lines(w, "press F8"), 0);
  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

TEST_F(DesktopInput, LoneRightAltTriggerOpensNoMenu) {
  HookThread hook{ptt};
  hook.set_trigger("RAlt");
  test::ProbeWindow w(test::ProbeWindow::gtk_command("menu", 0, 0, false, {"menu"}));
  ASSERT_NE(w.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  for (int i = 0; i < 2; ++i) {
    kb.key(XK_Alt_R, true);
    ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
    kb.key(XK_Alt_R, false);
    ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  }
  sync_through(kb, w);
  kb.tap(XK_b);  // a key after the trigger types as usual, into the field
  EXPECT_TRUE(w.wait_text("b"));
  EXPECT_FALSE(w.saw("menu shown"));
  // The window does report an open menu: F10 opens the menu bar.
  kb.tap(XK_F10);
  EXPECT_TRUE(w.wait_line([](const std::string& l) { return l == "menu shown"; }));
  kb.tap(XK_Escape);
}

TEST_F(DesktopInput, ModifiersDecideAndPlainF8ReachesTheWindow) {
  HookThread hook{ptt};
  hook.set_trigger("Ctrl+Shift+F8");
  test::ProbeWindow w("f8");
  ASSERT_NE(w.wait_ready(), 0u);
  test::PhysicalKeyboard kb;

  kb.tap(XK_F8);
  kb.key(XK_Control_L, true);
  kb.tap(XK_F8);  // Ctrl alone is not enough
  kb.key(XK_Shift_L, true);
  kb.key(XK_Alt_L, true);  // extra modifiers do not matter
  kb.key(XK_F8, true);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  kb.key(XK_F8, false);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  kb.key(XK_Alt_L, false);
  kb.key(XK_Shift_L, false);
  kb.key(XK_Control_L, false);
  sync_through(kb, w);

  int f8_presses = 0, f8_releases = 0;
  for (const auto& l : w.lines()) {
    f8_presses += l == "press F8";
    f8_releases += l == "release F8";
  }
  EXPECT_EQ(f8_presses, 2);  // plain F8 and Ctrl+F8 were replayed, the trigger was not
  // The releases of plain F8 and Ctrl+F8; the trigger's own release may
  // reach the window too, depending on whether the hook had let go of the
  // keyboard by then (a release without its press does nothing there).
  EXPECT_GE(f8_releases, 2);
  EXPECT_LE(f8_releases, 3);
  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

TEST_F(DesktopInput, MouseTriggerSwallowsItsButton) {
  HookThread hook{ptt};
  hook.set_trigger("MouseX2");
  test::PhysicalKeyboard kb;  // for its display connection
  Display* d = kb.display();
  XTestFakeButtonEvent(d, 8, 1, 0);  // X1 passes
  XTestFakeButtonEvent(d, 8, 0, 0);
  XTestFakeButtonEvent(d, 9, 1, 0);
  XSync(d, 0);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  XTestFakeButtonEvent(d, 9, 0, 0);
  XSync(d, 0);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

TEST_F(DesktopInput, PauseLetsTheTriggerThrough) {
  HookThread hook{ptt};
  hook.set_trigger("F9");
  test::ProbeWindow w("pause");
  ASSERT_NE(w.wait_ready(), 0u);
  test::PhysicalKeyboard kb;
  pause_ptt_hook(*ptt);
  kb.tap(XK_F9);
  EXPECT_TRUE(w.wait_line([](const std::string& l) { return l == "release F9"; }));
  hook.set_trigger("F9");
  kb.tap(XK_F9);
  sync_through(kb, w);
  EXPECT_EQ(wait_events(2), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
}

TEST_F(DesktopInput, GrabHeldByAnotherClientIsLogged) {
  test::PhysicalKeyboard other;
  Display* d = other.display();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_KeyPress);
  XIGrabModifiers mods{static_cast<int>(XIAnyModifier), 0};
  int kc = XKeysymToKeycode(d, XK_F10);
  XIGrabKeycode(d, XIAllMasterDevices, kc, DefaultRootWindow(d), XIGrabModeAsync, XIGrabModeAsync, 0, &mask, 1, &mods);
  XSync(d, 0);
  test::LogCapture::get().clear();
  {
    HookThread hook{ptt};
    hook.set_trigger("F10");
  }
  auto lines = test::LogCapture::get().find("ERROR quill_talk::hook: SetWindowsHookExW(KEYBOARD) failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("BadAccess"), std::string::npos) << lines[0];
}

TEST_F(DesktopInput, GrabOfSomeModifiersByAnotherClientLeavesTheRest) {
  test::PhysicalKeyboard other;
  Display* d = other.display();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISetMask(bits, XI_KeyPress);
  XIGrabModifiers mods{static_cast<int>(Mod1Mask), 0};  // like a window manager's Alt+F11
  int kc = XKeysymToKeycode(d, XK_F11);
  XIGrabKeycode(d, XIAllMasterDevices, kc, DefaultRootWindow(d), XIGrabModeAsync, XIGrabModeAsync, 0, &mask, 1, &mods);
  XSync(d, 0);
  HookThread hook{ptt};
  hook.set_trigger("F11");
  test::PhysicalKeyboard kb;
  kb.key(XK_F11, true);
  ASSERT_TRUE(test::wait_until([&] { return pressed(); }));
  kb.key(XK_F11, false);
  ASSERT_TRUE(test::wait_until([&] { return !pressed(); }));
  EXPECT_EQ(drain_events(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
  EXPECT_TRUE(test::LogCapture::get().find("SetWindowsHookExW").empty());
  EXPECT_EQ(test::LogCapture::get().find("keycode " + std::to_string(kc) + " is grabbed by another client with 1 "
                                         "modifier combinations").size(),
            1u);
}

// A mixed text with line breaks and a tab, typed by the injector into the
// probe's text field.
const std::string kMixed =
    "你好，world! 今天天气不错 😀\n"
    "Second line: naïve café, 東京 and 🚀🎉 emoji.\n"
    "\tTabbed 中英混合 text – done.";

TEST_F(DesktopInput, InjectedTextArrivesByteIdentical) {
  test::ProbeWindow w("inject");
  ASSERT_NE(w.wait_ready(), 0u);
  {
    auto typed = inject_text(kMixed, false, ptt->own_typing);
    ASSERT_TRUE(typed) << typed.error().chain();
  }
  EXPECT_TRUE(w.wait_text(kMixed)) << w.text().value_or("<none>");

  // Auto-Enter adds one Return, as a separate batch.
  w.clear();
  {
    auto typed = inject_text("再来 again", true, ptt->own_typing);
    ASSERT_TRUE(typed) << typed.error().chain();
  }
  EXPECT_TRUE(w.wait_text("再来 again\n")) << w.text().value_or("<none>");
}

// Keycodes that carry no symbol at all.
int symbolless_keycodes(Display* d) {
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  int n = 0;
  for (int kc = 0; kc <= hi - lo; ++kc) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && map[kc * per + l] == NoSymbol;
    n += empty;
  }
  XFree(map);
  return n;
}

TEST_F(DesktopInput, KeysLeftMappedByAKilledTypistAreTakenBack) {
  test::ProbeWindow w("taken back");
  ASSERT_NE(w.wait_ready(), 0u);
  test::XConnection x;
  int before = symbolless_keycodes(x.get());
  // Twice, a typist dies right after typing, its keys still mapped to its
  // last characters: the text has more distinct characters than there are
  // spare keycodes, so the second one finds none free.
  for (int round = 0; round < 2; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto injector = platform::make_xtest_injector();
      if (!injector) ::_exit(2);
      auto events = build_text_events(kMixed, **injector);
      if (!events || !(*injector)->send(*events)) ::_exit(3);
      ::_exit(0);  // no clean-up, as after a crash
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
  }
  EXPECT_TRUE(w.wait_text(kMixed + kMixed)) << w.text().value_or("<none>");
  EXPECT_LT(symbolless_keycodes(x.get()), before);

  w.clear();
  {
    auto typed = inject_text("再来 again", false, ptt->own_typing);
    ASSERT_TRUE(typed) << typed.error().chain();
  }
  EXPECT_TRUE(w.wait_text("再来 again")) << w.text().value_or("<none>");
  // Every key the dead typists held is free again.
  EXPECT_GE(symbolless_keycodes(x.get()), before);
}

// A typist readied ahead of its text, and meanwhile another client gives
// symbols of its own to keycodes that were spare: the text still arrives
// whole, typed on keycodes that are still spare, and the other client's keys
// keep their symbols.
TEST_F(DesktopInput, MappingChangedWhileTheTypistWaitsIsRespected) {
  test::ProbeWindow w("changed meanwhile");
  ASSERT_NE(w.wait_ready(), 0u);
  test::XConnection x;
  Display* d = x.get();
  ReadyTypist typist([] { return platform::make_xtest_injector(); });

  // Every other spare keycode now types F20.
  int lo = 0, hi = 0, per = 0;
  XDisplayKeycodes(d, &lo, &hi);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
  std::vector<int> theirs;
  bool skip = false;
  for (int kc = lo; kc <= hi; ++kc) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && map[(kc - lo) * per + l] == NoSymbol;
    if (empty && (skip = !skip)) theirs.push_back(kc);
  }
  XFree(map);
  ASSERT_GE(theirs.size(), 4u);
  for (int kc : theirs) {
    KeySym f20 = XK_F20;
    XChangeKeyboardMapping(d, kc, 1, &f20, 1);
  }
  XSync(d, 0);

  auto typed = typist.type(kMixed, false, ptt->own_typing);
  ASSERT_TRUE(typed) << typed.error().chain();
  EXPECT_TRUE(w.wait_text(kMixed)) << w.text().value_or("<none>");
  for (int kc : theirs) {
    int n = 0;
    KeySym* got = XGetKeyboardMapping(d, static_cast<KeyCode>(kc), 1, &n);
    EXPECT_TRUE(n >= 1 && got[0] == XK_F20) << "keycode " << kc;
    XFree(got);
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(d, kc, 1, &none, 1);
  }
  XSync(d, 0);
}

TEST_F(DesktopInput, OwnTypingNeverTriggers) {
  HookThread hook{ptt};
  hook.set_trigger("Enter");
  test::ProbeWindow w("own");
  ASSERT_NE(w.wait_ready(), 0u);
  {
    auto typed = inject_text("a\nb", true, ptt->own_typing);
    ASSERT_TRUE(typed) << typed.error().chain();
  }
  EXPECT_TRUE(w.wait_text("a\nb\n"));
  EXPECT_TRUE(drain_events().empty());
  EXPECT_FALSE(pressed());
}

TEST_F(DesktopInput, FocusFollowsTheMouse) {
  test::ProbeWindow a("left", 0, 0);
  unsigned long wa = a.wait_ready();
  test::ProbeWindow b("right", 600, 300);
  unsigned long wb = b.wait_ready();
  auto desktop = platform::make_window_focus();
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(test::wait_until([&] { return desktop->active_window() == wb; }));

  test::PhysicalKeyboard kb;
  Display* d = kb.display();
  XWindowAttributes attr{};
  Window child = 0;
  int x = 0, y = 0;
  XGetWindowAttributes(d, wa, &attr);
  XTranslateCoordinates(d, wa, DefaultRootWindow(d), attr.width / 2, attr.height / 2, &x, &y, &child);
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, 0);

  EXPECT_EQ(desktop->window_under_pointer(), wa);
  EXPECT_TRUE(focus_window_under_mouse(*desktop));
  EXPECT_TRUE(test::wait_until([&] { return desktop->active_window() == wa; }, 1000ms));
  // Already active: nothing to do.
  EXPECT_FALSE(focus_window_under_mouse(*desktop));
}

}  // namespace
}  // namespace quill
