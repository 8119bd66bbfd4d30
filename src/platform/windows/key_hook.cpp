// The trigger hook on Windows: low-level keyboard and mouse hooks on a thread
// of their own. Each event becomes a call of the portable decision
// (hook.cpp); a swallowed event returns 1, any other goes to the next hook.
#include "platform/key_hook.h"

#include "platform/windows/win.h"

#include <algorithm>
#include <atomic>

#include "logging.h"
#include "platform/injector.h"
#include "platform/windows/wide.h"

namespace quill::platform {

namespace {

constexpr std::string_view kTarget = "quill_talk::hook";
std::atomic<uint64_t> g_epoch{0};
// The handler of the hook served on this thread: the system calls the hook
// procedures on the thread that installed them.
thread_local KeyHookHandler* t_handler = nullptr;

bool down(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

}  // namespace

namespace {
uint8_t current_modifiers() {
  uint8_t m = 0;
  if (down(VK_CONTROL)) m |= kModCtrl;
  if (down(VK_SHIFT)) m |= kModShift;
  if (down(VK_MENU)) m |= kModAlt;
  if (down(VK_LWIN) || down(VK_RWIN)) m |= kModWin;
  return m;
}

LRESULT verdict(Verdict v, int code, WPARAM w, LPARAM l) {
  return v == Verdict::Swallow ? 1 : CallNextHookEx(nullptr, code, w, l);
}

LRESULT CALLBACK keyboard_proc(int code, WPARAM w, LPARAM l) {
  if (code < 0) return CallNextHookEx(nullptr, code, w, l);
  const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
  KeyHookEvent e;
  switch (w) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: e.edge = Edge::Down; break;
    case WM_KEYUP:
    case WM_SYSKEYUP: e.edge = Edge::Up; break;
    default: return CallNextHookEx(nullptr, code, w, l);
  }
  e.vk = k->vkCode;
  // The modifiers matter only for a down of the trigger key.
  if (e.edge == Edge::Down) {
    const TriggerGrab grab = t_handler->trigger();
    if (grab.mouse == kMouseNone && std::find(grab.keys.begin(), grab.keys.end(), e.vk) != grab.keys.end())
      e.mods_held = current_modifiers();
  }
  // Our own typing carries the marker in its extra information.
  e.own_synthetic = (k->flags & LLKHF_INJECTED) && k->dwExtraInfo == KeyInput::kMarker;
  return verdict(t_handler->on_key(e), code, w, l);
}

LRESULT CALLBACK mouse_proc(int code, WPARAM w, LPARAM l) {
  if (code < 0) return CallNextHookEx(nullptr, code, w, l);
  const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(l);
  MouseHookEvent e;
  switch (w) {
    case WM_LBUTTONDOWN: e.kind = kMouseLeft; e.edge = Edge::Down; break;
    case WM_LBUTTONUP: e.kind = kMouseLeft; e.edge = Edge::Up; break;
    case WM_RBUTTONDOWN: e.kind = kMouseRight; e.edge = Edge::Down; break;
    case WM_RBUTTONUP: e.kind = kMouseRight; e.edge = Edge::Up; break;
    case WM_MBUTTONDOWN: e.kind = kMouseMiddle; e.edge = Edge::Down; break;
    case WM_MBUTTONUP: e.kind = kMouseMiddle; e.edge = Edge::Up; break;
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      e.kind = HIWORD(m->mouseData) == 1 ? kMouseX1 : kMouseX2;
      e.edge = w == WM_XBUTTONDOWN ? Edge::Down : Edge::Up;
      break;
    default: return CallNextHookEx(nullptr, code, w, l);  // moves, wheels
  }
  if (e.edge == Edge::Down && e.kind == t_handler->trigger().mouse) e.mods_held = current_modifiers();
  e.own_synthetic = (m->flags & LLMHF_INJECTED) && m->dwExtraInfo == KeyInput::kMarker;
  return verdict(t_handler->on_mouse(e), code, w, l);
}

}  // namespace

void run_ptt_hook(KeyHookHandler& handler) {
  t_handler = &handler;
  HHOOK kb = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, nullptr, 0);
  if (!kb) {
    QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(KEYBOARD) failed: {}", win::last_error_text());
    return;
  }
  HHOOK mouse = SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, nullptr, 0);
  if (!mouse) {
    QUILL_LOG_ERROR(kTarget, "SetWindowsHookExW(MOUSE) failed: {}", win::last_error_text());
    UnhookWindowsHookEx(kb);
    return;
  }
  QUILL_LOG_INFO(kTarget, "PTT hooks installed (keyboard + mouse)");
  // The system calls the procedures on this thread while it waits here.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  UnhookWindowsHookEx(mouse);
  UnhookWindowsHookEx(kb);
}

// The hooks read the trigger at every event: a change applies at once.
void notify_trigger_changed() { g_epoch.fetch_add(1); }

uint64_t trigger_epoch() { return g_epoch.load(); }

}  // namespace quill::platform
