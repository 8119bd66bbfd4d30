// Text injection: types the final text of a dictation into the focused
// window as Unicode keystrokes, then Return when auto-Enter is on.
// Log target: quill_talk::inject.
#pragma once

#include <string_view>
#include <vector>

#include "error.h"
#include "hook.h"
#include "platform/injector.h"

namespace quill {

inline constexpr uint16_t kVkReturn = 0x0D;
inline constexpr uint16_t kVkTab = 0x09;

// Error contexts of the three steps.
inline constexpr std::string_view kStepCreate = "create input simulator";
inline constexpr std::string_view kStepType = "type text";
inline constexpr std::string_view kStepReturn = "press Return";

// The events that type `text`: a tab or line feed gives a Tab or Return
// click followed by its own Unicode pair, every other character a down/up
// pair per UTF-16 unit. Fails on U+0000 or a scan code above 0xFFFF.
Result<std::vector<KeyInput>> build_text_events(std::string_view text, Injector& injector);
// One click (down, up) of a virtual key.
Result<std::vector<KeyInput>> build_key_click(uint16_t vk, Injector& injector);

// Types `text` (one batch), then Return as a second batch when `auto_enter`.
// Runs on the caller's thread (the injection thread) and blocks while typing.
// The typing is marked in `own` for its duration (the trigger hook lets it pass).
Status inject_text(std::string_view text, bool auto_enter, OwnTyping& own);
Status inject_text(std::string_view text, bool auto_enter, OwnTyping& own, const InjectorFactory& make);

}  // namespace quill
