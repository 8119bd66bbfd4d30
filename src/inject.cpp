/*
 * Turns UTF-8 text into synthetic key events and sends them through an Injector. Both inject_text
 * overloads end in ReadyTypist, which makes its injector at construction and keeps a creation
 * error until type() runs. type() builds the whole text batch before sending it, so text that
 * cannot be converted types nothing, and Return goes out only after the complete text was
 * inserted.
 */
#include "inject.h"

#include <fmt/format.h>

#include "hook.h"
#include "logging.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::inject";

// The UTF-16 unit travels in the scan code field, with the virtual key left at 0.
void push_unit(std::vector<KeyInput>& out, uint16_t unit) {
  out.push_back({KeyInput::Kind::Unicode, 0, unit, false});
  out.push_back({KeyInput::Kind::Unicode, 0, unit, true});
}

Result<uint16_t> checked_scan(uint16_t vk, Injector& injector) {
  auto scan = injector.scan_code(vk);
  if (!scan) return fail(std::move(scan.error()));
  // Checked before the narrowing cast, which would silently turn 0x1E01C into 0xE01C.
  if (*scan > 0xFFFF) return fail(fmt::format("scan code 0x{:x} of key 0x{:02x} out of range", *scan, vk));
  return static_cast<uint16_t>(*scan);
}

Status send_all(Injector& injector, const std::vector<KeyInput>& events) {
  auto sent = injector.send(events);
  if (!sent) return fail(std::move(sent.error()));
  // A short count is an error and nothing is sent again; the events already inserted stay typed.
  if (*sent < events.size()) return fail(fmt::format("only {} of {} key events were inserted", *sent, events.size()));
  return {};
}
}  // namespace

Result<std::vector<KeyInput>> build_key_click(uint16_t vk, Injector& injector) {
  auto scan = checked_scan(vk, injector);
  if (!scan) return fail(std::move(scan.error()));
  return std::vector<KeyInput>{{KeyInput::Kind::VirtualKey, vk, *scan, false},
                               {KeyInput::Kind::VirtualKey, vk, *scan, true}};
}

Result<std::vector<KeyInput>> build_text_events(std::string_view text, Injector& injector) {
  std::vector<KeyInput> out;
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = unicode::next_scalar(text, i);
    if (cp == 0) return fail("the text contained a null byte");
    if (cp == U'\t' || cp == U'\n') {
      auto click = build_key_click(cp == U'\t' ? kVkTab : kVkReturn, injector);
      if (!click) return fail(std::move(click.error()));
      out.insert(out.end(), click->begin(), click->end());
    }
    if (cp > 0xFFFF) {
      // Splits a scalar above U+FFFF into a surrogate pair: U+1F600 gives v = 0xF600, so 0xD83D
      // and then 0xDE00, four events in all.
      char32_t v = cp - 0x10000;
      push_unit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      push_unit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      push_unit(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

Status inject_text(std::string_view text, bool auto_enter, OwnTyping& own) {
  return inject_text(text, auto_enter, own, platform::make_injector);
}

Status inject_text(std::string_view text, bool auto_enter, OwnTyping& own, const InjectorFactory& make) {
  return ReadyTypist(make).type(text, auto_enter, own);
}

ReadyTypist::ReadyTypist(const InjectorFactory& make) : injector_(make()) {
  if (injector_) (*injector_)->prepare();
}

Status ReadyTypist::type(std::string_view text, bool auto_enter, OwnTyping& own) {
  // Declared first so that the mark in own covers both batches and ends on every return path.
  OwnTypingScope own_typing(own);
  if (!injector_) return fail(Error(injector_.error()).context(std::string(kStepCreate)));
  Injector& injector = **injector_;
  if (!text.empty()) {
    QUILL_LOG_DEBUG(kTarget, "inject: {} chars", unicode::count_scalars(text));
    auto typed = [&]() -> Status {
      auto events = build_text_events(text, injector);
      if (!events) return fail(std::move(events.error()));
      return send_all(injector, *events);
    }();
    if (!typed) return fail(std::move(typed.error()).context(std::string(kStepType)));
  }
  // Reached with empty text too, so auto-Enter alone still presses Return.
  if (auto_enter) {
    auto pressed = [&]() -> Status {
      auto click = build_key_click(kVkReturn, injector);
      if (!click) return fail(std::move(click.error()));
      return send_all(injector, *click);
    }();
    if (!pressed) return fail(std::move(pressed.error()).context(std::string(kStepReturn)));
  }
  return {};
}

}  // namespace quill
