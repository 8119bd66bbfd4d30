// The Windows back ends that need a desktop: the low-level trigger hooks,
// typing through SendInput, focus and the caret. Each test makes its own
// windows on this thread and pumps their messages while it waits.
#include <gtest/gtest.h>

#include "platform/windows/win.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hook.h"
#include "inject.h"
#include "logging.h"
#include "platform/caret.h"
#include "platform/windows/caret_stages.h"
#include "platform/injector.h"
#include "platform/key_hook.h"
#include "platform/window_focus.h"

namespace quill {
namespace {

using namespace std::chrono_literals;

// Pumps this thread's messages until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    // Asked after the queue is empty, so messages that were already waiting count, and asked at
    // least once even when the limit is zero.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Wakes on new input or after 10 ms. The short limit matters for conditions that another
    // thread sets, because those post no message here.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

// The condition never holds, so this runs for the whole time. A plain sleep would leave the
// windows of this thread without their messages.
void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

// A top-level window that records the keys it receives.
struct KeySink {
  // Static because a window procedure gets no object. SinkWindow sets it and clears it again, so
  // one sink can exist at a time.
  static inline std::vector<uint32_t>* downs = nullptr;
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // Keys pressed with Alt held arrive as WM_SYSKEYDOWN. Repeats are recorded too, since they are
    // further key-down messages.
    if ((msg == WM_KEYDOWN || msg == WM_SYSKEYDOWN) && downs) downs->push_back(static_cast<uint32_t>(w));
    return DefWindowProcW(h, msg, w, l);
  }
};

HWND make_window(const wchar_t* cls, WNDPROC proc, int x, int y, int w, int h);
void bring_forward(HWND w);

// A focused key sink window for one test.
struct SinkWindow {
  std::vector<uint32_t> downs;
  HWND hwnd;
  SinkWindow() {
    // Set before the window exists, because its procedure already runs during creation.
    KeySink::downs = &downs;
    hwnd = make_window(L"QuillKeySink", KeySink::proc, 100, 100, 300, 200);
    bring_forward(hwnd);
  }
  ~SinkWindow() {
    // Cleared first, since DestroyWindow calls the procedure again.
    KeySink::downs = nullptr;
    DestroyWindow(hwnd);
  }
};

// A class name keeps the procedure of its first registration in the process, so one name must
// always be used with the same procedure.
HWND make_window(const wchar_t* cls, WNDPROC proc, int x, int y, int w, int h) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls;
  RegisterClassW(&wc);  // a second registration of the class fails harmlessly
  HWND hwnd = CreateWindowExW(0, cls, cls, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, w, h, nullptr, nullptr,
                              wc.hInstance, nullptr);
  return hwnd;
}

void bring_forward(HWND w) {
  SetForegroundWindow(w);
  // Activation can come late or be refused. After 2 s the caller goes on regardless, and its own
  // assertions show whether the window had the focus.
  pump_until([w] { return GetForegroundWindow() == w; }, 2s);
}

INPUT key(WORD vk, bool up, ULONG_PTR extra = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  // The extra value travels with the event to the hook, which is how a test passes
  // KeyInput::kMarker along.
  in.ki.dwExtraInfo = extra;
  return in;
}

INPUT xbutton(int which, bool up) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  // The flag says only that some X button moved; mouseData says which one.
  in.mi.mouseData = static_cast<DWORD>(which);
  in.mi.dwFlags = up ? MOUSEEVENTF_XUP : MOUSEEVENTF_XDOWN;
  return in;
}

// SendInput returns how many events it inserted, so a smaller number means that input was blocked.
// A failed ASSERT leaves this helper but not the test that called it.
void send(std::vector<INPUT> in) { ASSERT_EQ(SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)), in.size()); }

// The log lines of the process, kept for the assertions.
struct Lines {
  // Guards all, because lines can be added while a test is searching them.
  std::mutex mu;
  std::vector<std::string> all;
  bool has(std::string_view s) {
    std::lock_guard lk(mu);
    for (auto& l : all)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};
// Not freed, because the installed logger writes to it for as long as the process runs.
Lines* g_lines = nullptr;
Channel<PttEvent>::Receiver* g_rx = nullptr;
DWORD g_hook_thread = 0;
std::shared_ptr<PttState> g_ptt;

// The logger, the channel and the hook thread are made once for the whole suite and stay in place
// between tests. The trigger in g_ptt is shared as well, so a test that depends on it sets its own
// with parse_ptt_key.
class WinDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_lines = new Lines;
    auto logger = std::make_unique<log::Logger>(
        [](const std::string& line) {
          std::lock_guard lk(g_lines->mu);
          g_lines->all.push_back(line);
        },
        log::filter_from_env("debug"));
    ASSERT_TRUE(logger->start());
    ASSERT_TRUE(log::install(std::move(logger)));
    auto [tx, rx] = Channel<PttEvent>::make();
    g_rx = new Channel<PttEvent>::Receiver(std::move(rx));
    g_ptt = std::make_shared<PttState>();
    ASSERT_TRUE(g_ptt->PTT_SENDER.set(tx));
    // Low-level hooks are called on the thread that installed them, so they get a thread of their
    // own and do not depend on the test thread pumping. It is detached because nothing here ends
    // it.
    std::thread([] {
      g_hook_thread = GetCurrentThreadId();
      auto handler = ptt_hook_handler(g_ptt);
      platform::run_ptt_hook(*handler);
    }).detach();
    auto end = std::chrono::steady_clock::now() + 5s;
    // This log line is the sign that the hooks are in place. Keys sent before it would pass them
    // by.
    while (!g_lines->has("PTT hooks installed (keyboard + mouse)") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(g_lines->has("PTT hooks installed (keyboard + mouse)"));
  }

  void SetUp() override {
    // Drops what an earlier test left in the channel.
    while (g_rx->try_recv()) {
    }
  }

  // Takes what is waiting without blocking, so a second call returns just the events that came in
  // between.
  std::vector<PttEvent> events() {
    std::vector<PttEvent> out;
    while (auto e = g_rx->try_recv()) out.push_back(*e);
    return out;
  }
};

TEST_F(WinDesktop, TriggerKeyIsSwallowedAndSendsDownAndUpOnce) {
  SinkWindow sink;
  auto& downs = sink.downs;
  parse_ptt_key(*g_ptt, "F8");
  // Two downs without an up look like a held key repeating. B shows that other keys pass, and its
  // arrival means that the F8 downs before it have been handled.
  send({key(VK_F8, false), key(VK_F8, false), key('B', false), key('B', true), key(VK_F8, true)});
  pump_until([&] { return std::find(downs.begin(), downs.end(), 'B') != downs.end(); });
  // The up of F8 follows B, so it needs a little more time to reach the hook before the events are
  // read.
  pump_for(100ms);
  EXPECT_EQ(events(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
  EXPECT_EQ(downs, (std::vector<uint32_t>{'B'}));  // F8 and its repeat never arrived

  // Our own keystrokes (the marker) never count as the trigger.
  downs.clear();
  send({key(VK_F8, false, KeyInput::kMarker), key(VK_F8, true, KeyInput::kMarker)});
  pump_until([&] { return !downs.empty(); });
  EXPECT_EQ(downs, (std::vector<uint32_t>{VK_F8}));
  EXPECT_TRUE(events().empty());
}

TEST_F(WinDesktop, RequiredModifiersAreReadAtTheDown) {
  SinkWindow sink;
  auto& downs = sink.downs;
  parse_ptt_key(*g_ptt, "Ctrl+F8");
  send({key(VK_F8, false), key(VK_F8, true)});
  pump_until([&] { return !downs.empty(); });
  EXPECT_EQ(downs, (std::vector<uint32_t>{VK_F8}));  // without Ctrl it passes
  EXPECT_TRUE(events().empty());

  downs.clear();
  send({key(VK_LCONTROL, false)});
  // Ctrl is released after F8 and C comes last. Input is handled in order, so once C arrives a
  // missing F8 was swallowed and is not merely late.
  send({key(VK_F8, false), key(VK_F8, true), key(VK_LCONTROL, true), key('C', false), key('C', true)});
  pump_until([&] { return std::find(downs.begin(), downs.end(), 'C') != downs.end(); });
  EXPECT_EQ(events(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
  EXPECT_EQ(std::count(downs.begin(), downs.end(), VK_F8), 0);
}

TEST_F(WinDesktop, MouseTriggerTakesOnlyItsButton) {
  parse_ptt_key(*g_ptt, "MouseX2");
  send({xbutton(XBUTTON1, false), xbutton(XBUTTON1, true)});
  pump_for(100ms);
  EXPECT_TRUE(events().empty());
  send({xbutton(XBUTTON2, false), xbutton(XBUTTON2, true)});
  pump_until([&] { return false; }, 100ms);
  EXPECT_EQ(events(), (std::vector<PttEvent>{PttEvent::Down, PttEvent::Up}));
  pause_ptt_hook(*g_ptt);
  // The same click that just gave Down and Up must give nothing after the pause.
  send({xbutton(XBUTTON2, false), xbutton(XBUTTON2, true)});
  pump_for(100ms);
  EXPECT_TRUE(events().empty());
}

std::wstring text_of(HWND edit) {
  wchar_t buf[256];
  // The count leaves out the terminator, so an empty control gives an empty string. Text beyond
  // 255 units is cut.
  int n = GetWindowTextW(edit, buf, 256);
  return std::wstring(buf, static_cast<size_t>(n));
}

struct EditWindow {
  HWND top = nullptr;
  HWND edit = nullptr;
  EditWindow() {
    top = make_window(L"QuillEditHost", DefWindowProcW, 200, 150, 500, 200);
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, 10, 10, 400, 30, top,
                           nullptr, GetModuleHandleW(nullptr), nullptr);
    bring_forward(top);
    // Activating the host puts the focus on the host itself, so the child is focused after that.
    SetFocus(edit);
    pump_for(50ms);
  }
  // Destroying the host destroys the edit with it.
  ~EditWindow() { DestroyWindow(top); }
};

TEST_F(WinDesktop, TypedTextArrivesInAnEditControlWithEmojiAsSurrogatePairs) {
  parse_ptt_key(*g_ptt, "F8");
  EditWindow w;
  ASSERT_EQ(GetFocus(), w.edit);
  // Twelve UTF-16 units, since the emoji takes two of them.
  const std::wstring want = L"héllo 世界 \U0001F600!";
  // Typed on another thread, because the edit receives its characters only while this one pumps
  // messages.
  std::thread typist([] { EXPECT_TRUE(inject_text("héllo 世界 😀!", false, g_ptt->own_typing)); });
  bool arrived = pump_until([&] { return text_of(w.edit) == want; });
  typist.join();
  EXPECT_TRUE(arrived) << "edit holds " << text_of(w.edit).size() << " units";
  // Injected text must not set off the trigger.
  EXPECT_TRUE(events().empty());
}

TEST_F(WinDesktop, ScanCodeOfReturnComesFromTheLayout) {
  auto inj = platform::make_injector();
  ASSERT_TRUE(inj);
  auto sc = (*inj)->scan_code(VK_RETURN);
  ASSERT_TRUE(sc);
  // 0x1C is the scan code of Enter and 0x0F that of Tab. A missing answer for Tab becomes 0 and
  // fails the comparison.
  EXPECT_EQ(*sc, 0x1Cu);
  EXPECT_EQ((*inj)->scan_code(VK_TAB).value_or(0), 0x0Fu);
}

// A caret anchor that lies within the window `edit` on the screen.
void expect_inside(const CaretAnchor& a, HWND edit) {
  RECT er{};
  GetWindowRect(edit, &er);
  EXPECT_GE(a.x, er.left);
  // The right edge of a RECT lies just outside it, hence the strict comparison, while the caret's
  // bottom may touch the lower edge.
  EXPECT_LT(a.x, er.right);
  EXPECT_GE(a.top, er.top);
  EXPECT_LT(a.top, a.bottom);
  EXPECT_LE(a.bottom, er.bottom);
}

TEST_F(WinDesktop, CaretOfTheFocusedEditIsOnScreenInsideIt) {
  EditWindow w;
  SetWindowTextW(w.edit, L"abc");
  // An empty selection from 3 to 3 puts the caret behind the last letter.
  SendMessageW(w.edit, EM_SETSEL, 3, 3);
  pump_for(50ms);
  auto loc = platform::make_caret_locator(300ms);
  auto a = loc->find_caret_anchor();
  ASSERT_TRUE(a);
  expect_inside(*a, w.edit);
  RECT tr{};
  GetWindowRect(w.top, &tr);
  // The foreground window is the top-level host, so its rectangle is expected and not that of the
  // edit.
  EXPECT_EQ(loc->foreground_window_rect(), (ScreenRect{tr.left, tr.top, tr.right, tr.bottom}));
}

// The second stage on its own (asked from another thread, as the caret
// locator is, while this one answers the window's messages): UI Automation's
// focused element is the edit, and the anchor lies within it.
TEST_F(WinDesktop, UiAutomationStageFindsTheFocusedEdit) {
  EditWindow w;
  SetWindowTextW(w.edit, L"abc");
  SendMessageW(w.edit, EM_SETSEL, 1, 1);
  pump_for(50ms);
  std::optional<CaretAnchor> a;
  std::atomic<bool> done{false};
  std::thread asker([&] {
    a = platform::win::ui_automation_caret();
    // Set last, so the anchor is complete when the pumping ends.
    done = true;
  });
  pump_until([&] { return done.load(); }, 10s);
  asker.join();
  ASSERT_TRUE(a);
  expect_inside(*a, w.edit);
}

TEST_F(WinDesktop, FocusFindsTheWindowUnderTheCursorAndActivatesAnother) {
  HWND b = make_window(L"QuillFocusB", DefWindowProcW, 600, 300, 300, 200);
  HWND a = make_window(L"QuillFocusA", DefWindowProcW, 50, 50, 300, 200);  // the last one made is active
  pump_until([&] { return GetForegroundWindow() == a; }, 2s);
  auto f = platform::make_window_focus();
  // The point lies in B, which spans 600 to 900 across and 300 to 500 down, and outside A, which
  // ends at 350 and 250.
  SetCursorPos(650, 350);
  pump_for(50ms);
  auto under = f->window_under_pointer();
  ASSERT_TRUE(under);
  EXPECT_EQ(*under, reinterpret_cast<uintptr_t>(b));
  EXPECT_TRUE(f->is_own_window(*under));
  // A is active while the pointer is over B, so mixing up the two queries would be noticed.
  EXPECT_EQ(f->active_window(), std::optional<platform::WindowId>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_TRUE(f->activate(*under));
  pump_until([&] { return GetForegroundWindow() == b; }, 2s);
  EXPECT_EQ(f->active_window(), std::optional<platform::WindowId>(reinterpret_cast<uintptr_t>(b)));
  DestroyWindow(a);
  DestroyWindow(b);
}

}  // namespace
}  // namespace quill
