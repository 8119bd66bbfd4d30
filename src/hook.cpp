/*
 * Turns key and mouse events into push-to-talk Down and Up events. A combo text is parsed into a
 * trigger held in the atomics of PttState; the hook thread's handler compares each event with
 * those values and answers Swallow or Pass. PTT_PRESSED ties the two edges together: it admits one
 * Down per hold, and an Up only after a Down. A key trigger has a mouse value of 0, a button
 * trigger a key code of 0, and with both at 0 nothing matches.
 */
#include "hook.h"

#include <string>
#include <system_error>
#include <thread>

#include "logging.h"
#include "platform/key_hook.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::hook";

// An entry sets either vk or mouse and leaves the other at 0, which is how the hook procedures
// tell a key trigger from a button trigger.
struct Named {
  std::string_view name;
  uint32_t vk;
  uint8_t mouse;
};

// Named keys and buttons of the last part; single letters, digits and F-keys
// are handled before this table.
constexpr Named kNamed[] = {
    {"Tab", vk::Tab, 0},           {"Enter", vk::Return, 0},        {"Space", vk::Space, 0},
    {"Backspace", vk::Backspace, 0}, {"CapsLock", vk::CapsLock, 0}, {"NumLock", vk::NumLock, 0},
    {"ScrollLock", vk::ScrollLock, 0}, {"Shift", vk::Shift, 0},     {"Ctrl", vk::Control, 0},
    {"Alt", vk::Menu, 0},          {"Win", vk::LWin, 0},            {"LShift", vk::LShift, 0},
    {"RShift", vk::RShift, 0},     {"LCtrl", vk::LControl, 0},      {"RCtrl", vk::RControl, 0},
    {"LAlt", vk::LMenu, 0},        {"RAlt", vk::RMenu, 0},          {"LWin", vk::LWin, 0},
    {"RWin", vk::RWin, 0},         {"MouseX1", 0, kMouseX1},        {"MouseX2", 0, kMouseX2},
    {"MouseMiddle", 0, kMouseMiddle}, {"MouseLeft", 0, kMouseLeft}, {"MouseRight", 0, kMouseRight},
};

// "Win" and "LWin" share one key code in the table, so this flag is what lets "Win" match the
// right key as well.
bool is_sideless_modifier_name(std::string_view s) {
  return s == "Shift" || s == "Ctrl" || s == "Alt" || s == "Win";
}

// An unknown name gives 0 and so adds nothing to the mask: "Foo+Ctrl+A" needs Ctrl alone.
uint8_t modifier_bit(std::string_view part) {
  if (part == "Ctrl") return kModCtrl;
  if (part == "Shift") return kModShift;
  if (part == "Alt") return kModAlt;
  if (part == "Win") return kModWin;
  return 0;
}

// F1..F16 -> 0x70..0x7F; anything else 0.
uint32_t function_key(std::string_view s) {
  if (s.size() < 2 || s.size() > 3 || s[0] != 'F') return 0;
  unsigned n = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // The leading zero test refuses "F0" and "F01". "F16" gives F1 + 15 = 0x7F, while "F17" is out
  // of range and gives 0.
  if (s[1] == '0' || n < 1 || n > 16) return 0;
  return vk::F1 + (n - 1);
}

int64_t to_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

// "Ctrl+Shift+F9" splits at the last plus into the modifiers "Ctrl+Shift" and the key "F9", giving
// both modifier bits and vk 0x78. An empty or unknown last part leaves vk and mouse at 0, a
// trigger that matches nothing.
PttTrigger parse_ptt_spec(std::string_view combo) {
  PttTrigger t;
  // Every part before the last "+" may name a modifier.
  size_t last_plus = combo.rfind('+');
  std::string_view last = last_plus == std::string_view::npos ? combo : combo.substr(last_plus + 1);
  if (last_plus != std::string_view::npos) {
    std::string_view mods = combo.substr(0, last_plus);
    size_t start = 0;
    while (true) {
      size_t plus = mods.find('+', start);
      t.mods |= modifier_bit(mods.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  if (last.size() == 1 && ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= '0' && last[0] <= '9'))) {
    // Virtual-key codes of capital letters and digits equal their ASCII codes, so "A" becomes
    // 0x41. A lower-case letter is not accepted.
    t.vk = static_cast<uint8_t>(last[0]);
  } else if (uint32_t f = function_key(last)) {
    t.vk = f;
  } else {
    for (const auto& n : kNamed) {
      if (n.name == last) {
        t.vk = n.vk;
        t.mouse = n.mouse;
        t.any_side = is_sideless_modifier_name(last);
        break;
      }
    }
  }
  return t;
}

void parse_ptt_key(PttState& ptt, std::string_view combo) {
  PttTrigger t = parse_ptt_spec(combo);
  ptt.PTT_MOUSE.exchange(t.mouse);
  ptt.PTT_MODS.exchange(t.mods);
  ptt.PTT_ANY_SIDE.exchange(t.any_side);
  ptt.PTT_VK.exchange(t.vk);
  // The new trigger starts as not pressed; otherwise its first Down would be taken for a repeat
  // and dropped.
  ptt.PTT_PRESSED.exchange(false);
  QUILL_LOG_INFO(kTarget, "PTT combo set to '{}' (kind={}, mods=0b{:04b}, vk=0x{:02x})", combo, t.mouse, t.mods, t.vk);
  platform::notify_trigger_changed();
}

void ptt_down(PttState& ptt) {
  // A held key repeats its Down. The exchange returns the old value, so just the first one sends
  // an event.
  if (ptt.PTT_PRESSED.exchange(true)) return;
  if (const auto* tx = ptt.PTT_SENDER.get()) tx->send(PttEvent::Down);
  QUILL_LOG_DEBUG(kTarget, "PTT down -> start");
}

bool ptt_up(PttState& ptt) {
  // Without a Down taken before it, a release sends nothing, and the false result makes the caller
  // pass it on.
  if (!ptt.PTT_PRESSED.exchange(false)) return false;
  if (const auto* tx = ptt.PTT_SENDER.get()) tx->send(PttEvent::Up);
  QUILL_LOG_DEBUG(kTarget, "PTT up -> end");
  return true;
}

// The modifiers and the side flag stay as they were, since zero key and button values already stop
// every match. parse_ptt_key sets a trigger again.
void pause_ptt_hook(PttState& ptt) {
  ptt.PTT_MOUSE.exchange(0);
  ptt.PTT_VK.exchange(0);
  ptt.PTT_PRESSED.exchange(false);
  QUILL_LOG_INFO(kTarget, "PTT hook paused");
  platform::notify_trigger_changed();
}

std::vector<uint32_t> trigger_keys(uint32_t trigger_vk, bool any_side) {
  switch (trigger_vk) {
    case 0: return {};
    case vk::Shift: return {vk::LShift, vk::RShift};
    case vk::Control: return {vk::LControl, vk::RControl};
    case vk::Menu: return {vk::LMenu, vk::RMenu};
    case vk::LWin:
      if (any_side) return {vk::LWin, vk::RWin};
      return {vk::LWin};
    default: return {trigger_vk};
  }
}

bool trigger_key_matches(uint32_t trigger_vk, bool any_side, uint32_t event_vk) {
  // Zero means no key, so two zeros must not count as equal in the next test.
  if (trigger_vk == 0 || event_vk == 0) return false;
  // Covers an event that carries the sideless code itself, which trigger_keys replaces with the
  // left and right codes.
  if (event_vk == trigger_vk) return true;
  for (uint32_t k : trigger_keys(trigger_vk, any_side))
    if (k == event_vk) return true;
  return false;
}

namespace {
bool required_mods_held(const PttState& ptt, uint8_t held) {
  uint8_t need = ptt.PTT_MODS.load();
  // Extra modifiers don't matter: a trigger that needs Ctrl also fires with Ctrl and Shift held.
  return need == 0 || (held & need) == need;
}
}  // namespace

Verdict keyboard_hook_proc(PttState& ptt, const KeyHookEvent& e) {
  if (e.own_synthetic) return Verdict::Pass;
  if (ptt.PTT_MOUSE.load() != 0) return Verdict::Pass;
  if (!trigger_key_matches(ptt.PTT_VK.load(), ptt.PTT_ANY_SIDE.load(), e.vk)) return Verdict::Pass;
  if (e.edge == Edge::Down) {
    if (!required_mods_held(ptt, e.mods_held)) return Verdict::Pass;
    ptt_down(ptt);
    return Verdict::Swallow;
  }
  // Modifiers are not checked on release, so letting go of Ctrl before the key still ends the
  // dictation. A release whose press was passed on is passed on too.
  return ptt_up(ptt) ? Verdict::Swallow : Verdict::Pass;
}

Verdict mouse_hook_proc(PttState& ptt, const MouseHookEvent& e) {
  if (e.own_synthetic) return Verdict::Pass;
  uint8_t want = ptt.PTT_MOUSE.load();
  if (want == 0 || e.kind == 0 || e.kind != want) return Verdict::Pass;
  if (e.edge == Edge::Down) {
    if (!required_mods_held(ptt, e.mods_held)) return Verdict::Pass;
    ptt_down(ptt);
    return Verdict::Swallow;
  }
  return ptt_up(ptt) ? Verdict::Swallow : Verdict::Pass;
}

OwnTypingScope::OwnTypingScope(OwnTyping& own) : own_(own) { own_.running_.fetch_add(1); }
OwnTypingScope::~OwnTypingScope() {
  // The end time is stored before the count drops. In the other order, active() could see no
  // typing running together with an old end time and answer false too early.
  own_.ended_ns_.store(to_ns(std::chrono::steady_clock::now()));
  own_.running_.fetch_sub(1);
}

bool OwnTyping::active(std::chrono::steady_clock::time_point now, std::chrono::milliseconds grace) const {
  if (running_.load() > 0) return true;
  // The grace period counts from the last end: with 200 ms, typing that ended at 1000 ms is active
  // up to, but not at, 1200 ms.
  return to_ns(now) - ended_ns_.load() < std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
}

namespace {
class PttHookHandler final : public platform::KeyHookHandler {
 public:
  explicit PttHookHandler(std::shared_ptr<PttState> ptt) : ptt_(std::move(ptt)) {}
  platform::TriggerGrab trigger() const override {
    platform::TriggerGrab g;
    g.mouse = ptt_->PTT_MOUSE.load();
    // With a button trigger the key code is reported as 0, which also makes the key list empty.
    g.vk = g.mouse ? 0 : ptt_->PTT_VK.load();
    g.keys = trigger_keys(g.vk, ptt_->PTT_ANY_SIDE.load());
    return g;
  }
  Verdict on_key(const KeyHookEvent& e) override { return keyboard_hook_proc(*ptt_, e); }
  Verdict on_mouse(const MouseHookEvent& e) override { return mouse_hook_proc(*ptt_, e); }
  bool own_typing_active() const override { return ptt_->own_typing.active(); }

 private:
  std::shared_ptr<PttState> ptt_;
};
}  // namespace

std::unique_ptr<platform::KeyHookHandler> ptt_hook_handler(std::shared_ptr<PttState> ptt) {
  return std::make_unique<PttHookHandler>(std::move(ptt));
}

void hook_thread(std::shared_ptr<PttState> ptt) {
  PttHookHandler handler(std::move(ptt));
  platform::run_ptt_hook(handler);
}

Status install_ptt_hook(std::shared_ptr<PttState> ptt, Channel<PttEvent>::Sender sender) {
  // The sender is stored before the thread starts, so the first trigger event already finds it.
  if (!ptt->PTT_SENDER.set(std::move(sender))) return fail("hook already installed");
  try {
    std::thread([ptt = std::move(ptt)]() mutable {
      // An exception that leaves a thread's function ends the whole process, so failures are
      // caught and logged here.
      try {
        hook_thread(std::move(ptt));
      } catch (const std::exception& e) {
        QUILL_LOG_ERROR(kTarget, "hook thread failed: {}", e.what());
      } catch (...) {
        QUILL_LOG_ERROR(kTarget, "hook thread failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("start hook thread: {}", e.what()));
  }
  return {};
}

}  // namespace quill
