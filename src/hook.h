// The push-to-talk trigger: its grammar, the process-wide trigger state and
// the pass/swallow decisions for every key and button event of the desktop.
//
// The platform back end (src/platform/key_hook.h) only translates OS events
// into calls of `keyboard_hook_proc` / `mouse_hook_proc` and carries out the
// answer. Log target: quill_talk::hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime.h"

namespace quill {

enum class PttEvent : uint8_t { Down = 0, Up = 1 };

// Modifier mask bits (PTT_MODS and the modifiers held with an event).
inline constexpr uint8_t kModCtrl = 1;
inline constexpr uint8_t kModShift = 2;
inline constexpr uint8_t kModAlt = 4;
inline constexpr uint8_t kModWin = 8;

// Mouse trigger kinds (PTT_MOUSE).
inline constexpr uint8_t kMouseNone = 0;
inline constexpr uint8_t kMouseX1 = 1;
inline constexpr uint8_t kMouseX2 = 2;
inline constexpr uint8_t kMouseMiddle = 3;
inline constexpr uint8_t kMouseLeft = 4;
inline constexpr uint8_t kMouseRight = 5;

// Virtual-key codes the trigger grammar produces.
namespace vk {
inline constexpr uint32_t Backspace = 0x08, Tab = 0x09, Return = 0x0D, Shift = 0x10, Control = 0x11, Menu = 0x12,
                          CapsLock = 0x14, Space = 0x20, LWin = 0x5B, RWin = 0x5C, F1 = 0x70, F16 = 0x7F,
                          NumLock = 0x90, ScrollLock = 0x91, LShift = 0xA0, RShift = 0xA1, LControl = 0xA2,
                          RControl = 0xA3, LMenu = 0xA4, RMenu = 0xA5;
}

// A set-once cell whose reads never block (the hook reads it for every event).
template <class T>
class SetOnceCell {
 public:
  // False when a value was set before (the first set wins).
  bool set(T v) {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1)) return false;
    value_.emplace(std::move(v));
    state_.store(2, std::memory_order_release);
    return true;
  }
  // The value, or nullptr while unset.
  const T* get() const { return state_.load(std::memory_order_acquire) == 2 ? &*value_ : nullptr; }

 private:
  std::atomic<int> state_{0};  // 0 empty, 1 being set, 2 set
  std::optional<T> value_;
};

// Process-wide trigger state.
extern std::atomic<uint32_t> PTT_VK;    // virtual-key code of a keyboard trigger; 0 = none
extern std::atomic<uint8_t> PTT_MODS;   // required modifiers (kMod*)
extern std::atomic<uint8_t> PTT_MOUSE;  // mouse trigger kind (kMouse*); 0 = keyboard trigger
extern std::atomic<bool> PTT_PRESSED;   // a trigger press is active
// True when the trigger key is a sideless modifier name ("Shift", "Ctrl",
// "Alt", "Win"): it matches the keys of both sides.
extern std::atomic<bool> PTT_ANY_SIDE;
// The sender of the PttEvent channel, set once by the setup hook.
extern SetOnceCell<Channel<PttEvent>::Sender> PTT_SENDER;

// Result of the grammar, before it is applied.
struct PttTrigger {
  uint8_t mouse = 0;
  uint8_t mods = 0;
  uint32_t vk = 0;
  bool any_side = false;
  bool operator==(const PttTrigger&) const = default;
};
PttTrigger parse_ptt_spec(std::string_view combo);

// The longest trigger name the setter accepts (bytes); any real one is far shorter.
inline constexpr size_t kMaxTriggerNameBytes = 512;

// Applies a trigger combo at once (an unusable one turns the trigger off),
// forgets an active press without sending Up and logs one INFO line.
void parse_ptt_key(std::string_view combo);

// The trigger went down: sends Down unless a press is already active.
void ptt_down();
// Ends an active press (sends Up); false when there was none.
bool ptt_up();

// Lets every event pass until the next parse_ptt_key (no Up is sent).
void pause_ptt_hook();

enum class Edge : uint8_t { Down, Up };
enum class Verdict : uint8_t { Pass, Swallow };

// A key event as the back end saw it: the key's virtual-key code (side
// specific for modifiers), the edge, the modifiers held (kMod* bits) and
// whether it is one of our own synthesised keystrokes, which never trigger.
struct KeyHookEvent {
  uint32_t vk = 0;
  Edge edge = Edge::Down;
  uint8_t mods_held = 0;
  bool own_synthetic = false;
};
struct MouseHookEvent {
  uint8_t kind = 0;  // kMouse*; 0 for anything that is not a button edge
  Edge edge = Edge::Down;
  uint8_t mods_held = 0;
  bool own_synthetic = false;
};

// The pass/swallow decisions of the keyboard and mouse procedures; they
// update the trigger state and send the PttEvents.
Verdict keyboard_hook_proc(const KeyHookEvent& e);
Verdict mouse_hook_proc(const MouseHookEvent& e);

// The side-specific keys a trigger key stands for (both sides for a sideless
// modifier name, else the key itself; empty for 0).
std::vector<uint32_t> trigger_keys(uint32_t trigger_vk, bool any_side);

// True when `event_vk` is the trigger key `trigger_vk` (sideless names match both sides).
bool trigger_key_matches(uint32_t trigger_vk, bool any_side, uint32_t event_vk);

// Our own typing (text injection) marks its duration so that the back end can
// tell its synthesised keys from the user's. `grace` covers events still
// queued at the hook after the typing call returned.
class OwnTypingScope {
 public:
  OwnTypingScope();
  ~OwnTypingScope();
  OwnTypingScope(const OwnTypingScope&) = delete;
  OwnTypingScope& operator=(const OwnTypingScope&) = delete;
};
inline constexpr std::chrono::milliseconds kOwnTypingGrace{1000};
// True while our typing runs or ended less than `grace` before `now`.
bool own_typing_active(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
                       std::chrono::milliseconds grace = kOwnTypingGrace);

// The body of the hook thread: installs the global trigger hook and serves it.
// Returns only when the hook cannot be installed.
void hook_thread();

// The setup hook's step: stores the channel's sender in PTT_SENDER and starts
// the hook thread (never joined). Fails with "hook already installed" when a
// sender was stored before, and when the thread cannot be started.
Status install_ptt_hook(Channel<PttEvent>::Sender sender);

}  // namespace quill
