// Typing through XTest: every character is a click of a spare keycode that is
// remapped to the character's Unicode keysym (0x1000000 + code point);
// Return and Tab are clicks of the layout's own keys.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/injector.h"

namespace quill::platform {

struct XTestOptions {
  std::string display;  // empty: $DISPLAY
  // When the target does not answer pings: a spare keycode gets a new
  // character only this long after the last key typed with its old one was
  // sent: the target reads a key with the keyboard map of the moment it
  // reads it, so it has this long to do so (30 ms was too short for xterm on
  // a loaded machine).
  std::chrono::microseconds reuse_delay{std::chrono::milliseconds(100)};
  // Pause after the spare keycodes got new characters, before the keys that
  // use them are sent, when the target does not answer pings: such a client
  // may apply a mapping change a moment after it hears of it and read the
  // next keys with the old mapping. A target that answers pings has taken
  // the change once it answers the ping sent after it, and pays no pause.
  // Paid once per remap request, and a text remaps all its characters in
  // one request when the spare keycodes hold them.
  std::chrono::microseconds remap_settle{std::chrono::milliseconds(10)};
  // How long to wait for the focused window's client to answer a ping (it
  // answers once it has read the keys before it); one that does not answer
  // in time is not asked again and the reuse delay applies instead.
  std::chrono::milliseconds answer_limit{std::chrono::seconds(2)};
};

// Opens a connection of its own; fails when there is no display or no XTest.
Result<std::unique_ptr<Injector>> make_xtest_injector(const XTestOptions& options = {});

// Keysym that types `cp` on a remapped keycode.
uint32_t unicode_keysym(char32_t cp);

}  // namespace quill::platform
