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

// A typist made ready before its text is known: the injector is created and
// readied (`Injector::prepare`) at construction, so that the text goes out
// at once when it comes. Built, used and dropped on one thread (the X11
// injector holds the typing lock of that thread).
class ReadyTypist {
 public:
  explicit ReadyTypist(const InjectorFactory& make);
  // What `inject_text` does, with the injector made at construction. Once.
  Status type(std::string_view text, bool auto_enter, OwnTyping& own);

 private:
  Result<std::unique_ptr<Injector>> injector_;
};

}  // namespace quill
