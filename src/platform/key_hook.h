// The global trigger hook of the desktop: a back end watches every key and
// button event, asks the hook's handler (the trigger's rules, hook.h) and lets
// the event pass or swallows it. Everything a back end reads of the trigger
// comes through the handler.
#pragma once

#include <cstdint>
#include <vector>

namespace quill {

// Modifier mask bits (the trigger's required modifiers and the modifiers held with an event).
inline constexpr uint8_t kModCtrl = 1;
inline constexpr uint8_t kModShift = 2;
inline constexpr uint8_t kModAlt = 4;
inline constexpr uint8_t kModWin = 8;

// Mouse trigger kinds.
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

}  // namespace quill

namespace quill::platform {

// What a back end grabs for the current trigger.
struct TriggerGrab {
  uint32_t vk = 0;              // the trigger key (0: none, or a mouse trigger)
  std::vector<uint32_t> keys;   // the side-specific keys that stand for it
  uint8_t mouse = kMouseNone;   // the trigger button (kMouse*)
};

// The trigger's side of a hook. Called on the hook's thread.
class KeyHookHandler {
 public:
  virtual ~KeyHookHandler() = default;
  // What to grab now (read again after each notify_trigger_changed).
  virtual TriggerGrab trigger() const = 0;
  // The pass/swallow decisions; they update the trigger state.
  virtual Verdict on_key(const KeyHookEvent& e) = 0;
  virtual Verdict on_mouse(const MouseHookEvent& e) = 0;
  // True while our own typing may still have events on their way to the hook.
  virtual bool own_typing_active() const = 0;
};

// Serves the hook on the calling thread; returns only when it cannot be
// installed (the reason has been logged). `handler` outlives the call.
void run_ptt_hook(KeyHookHandler& handler);

// The trigger changed: running hooks pick it up (re-grab) at once. Any thread.
void notify_trigger_changed();

// Counts trigger changes; a hook that has applied change n reports n.
uint64_t trigger_epoch();

}  // namespace quill::platform
