// The push-to-talk trigger: its grammar, the trigger state record and
// the pass/swallow decisions for every key and button event of the desktop.
//
// The platform back end (src/platform/key_hook.h) only translates OS events
// into calls of the handler `ptt_hook_handler` gives it (`keyboard_hook_proc`
// / `mouse_hook_proc`) and carries out the answer. Log target: quill_talk::hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/key_hook.h"
#include "runtime.h"

namespace quill {

enum class PttEvent : uint8_t { Down = 0, Up = 1 };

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

inline constexpr std::chrono::milliseconds kOwnTypingGrace{1000};

// Our own typing (text injection) marks its duration so that the back end can
// tell its synthesised keys from the user's. `grace` covers events still
// queued at the hook after the typing call returned.
class OwnTyping {
 public:
  // True while our typing runs or ended less than `grace` before `now`.
  bool active(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
              std::chrono::milliseconds grace = kOwnTypingGrace) const;

 private:
  friend class OwnTypingScope;
  std::atomic<int> running_{0};
  std::atomic<int64_t> ended_ns_{INT64_MIN / 2};  // steady-clock ns of the last end
};

// Marks our typing for its lifetime.
class OwnTypingScope {
 public:
  explicit OwnTypingScope(OwnTyping& own);
  ~OwnTypingScope();
  OwnTypingScope(const OwnTypingScope&) = delete;
  OwnTypingScope& operator=(const OwnTypingScope&) = delete;

 private:
  OwnTyping& own_;
};

// The trigger's state, one record per process (a member of AppState).
struct PttState {
  std::atomic<uint32_t> PTT_VK{vk::RMenu};  // virtual-key code of a keyboard trigger; 0 = none
  std::atomic<uint8_t> PTT_MODS{0};         // required modifiers (kMod*)
  std::atomic<uint8_t> PTT_MOUSE{0};        // mouse trigger kind (kMouse*); 0 = keyboard trigger
  std::atomic<bool> PTT_PRESSED{false};     // a trigger press is active
  // True when the trigger key is a sideless modifier name ("Shift", "Ctrl",
  // "Alt", "Win"): it matches the keys of both sides.
  std::atomic<bool> PTT_ANY_SIDE{false};
  // The sender of the PttEvent channel, set once by the setup hook.
  SetOnceCell<Channel<PttEvent>::Sender> PTT_SENDER;
  // Our own typing, which the hook lets pass.
  OwnTyping own_typing;
};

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
void parse_ptt_key(PttState& ptt, std::string_view combo);

// The trigger went down: sends Down unless a press is already active.
void ptt_down(PttState& ptt);
// Ends an active press (sends Up); false when there was none.
bool ptt_up(PttState& ptt);

// Lets every event pass until the next parse_ptt_key (no Up is sent).
void pause_ptt_hook(PttState& ptt);

// The pass/swallow decisions of the keyboard and mouse procedures; they
// update the trigger state and send the PttEvents.
Verdict keyboard_hook_proc(PttState& ptt, const KeyHookEvent& e);
Verdict mouse_hook_proc(PttState& ptt, const MouseHookEvent& e);

// The side-specific keys a trigger key stands for (both sides for a sideless
// modifier name, else the key itself; empty for 0).
std::vector<uint32_t> trigger_keys(uint32_t trigger_vk, bool any_side);

// True when `event_vk` is the trigger key `trigger_vk` (sideless names match both sides).
bool trigger_key_matches(uint32_t trigger_vk, bool any_side, uint32_t event_vk);

// The hook's handler over `ptt`: what a back end grabs and the two procedures.
std::unique_ptr<platform::KeyHookHandler> ptt_hook_handler(std::shared_ptr<PttState> ptt);

// The body of the hook thread: installs the global trigger hook and serves it.
// Returns only when the hook cannot be installed.
void hook_thread(std::shared_ptr<PttState> ptt);

// The setup hook's step: stores the channel's sender in PTT_SENDER and starts
// the hook thread (never joined). Fails with "hook already installed" when a
// sender was stored before, and when the thread cannot be started.
Status install_ptt_hook(std::shared_ptr<PttState> ptt, Channel<PttEvent>::Sender sender);

}  // namespace quill
