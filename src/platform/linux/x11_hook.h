// The X11 trigger hook: passive XInput2 grabs of the trigger key or button in
// synchronous mode, every grabbed event answered at once by the decision of
// the hook's handler (platform/key_hook.h; swallow: async, pass: replay). A
// swallowed press lets the grab go at once, so the focused application keeps
// the keyboard focus and every other key during the hold; the release is
// followed through XInput2 raw events and reaches the application too.
// Runs on its own connection; re-grabs when the trigger or the keyboard
// mapping changes. Logs "PTT hooks installed" once the grabs are in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "platform/key_hook.h"

namespace quill::platform {

class X11PttHook {
 public:
  // Opens the connection and checks XInput 2.2 (`display` empty: $DISPLAY).
  // `handler` says what to grab and decides each event; it outlives the hook.
  static Result<std::unique_ptr<X11PttHook>> open(KeyHookHandler& handler, const std::string& display = {});
  ~X11PttHook();
  X11PttHook(const X11PttHook&) = delete;
  X11PttHook& operator=(const X11PttHook&) = delete;

  // Grabs the current trigger and serves events until stop().
  void run();
  // Ends run() (any thread).
  void stop();
  // The trigger epoch (key_hook.h) whose grabs are in place.
  uint64_t applied_epoch() const { return applied_epoch_.load(); }

 private:
  struct Impl;
  explicit X11PttHook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> applied_epoch_{0};
};

}  // namespace quill::platform
