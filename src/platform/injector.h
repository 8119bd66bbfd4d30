// The keyboard input simulator that text injection types through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "error.h"

namespace quill {

// One synthesised keyboard event. A Unicode event carries one UTF-16 code
// unit; a virtual-key event carries the key (Return or Tab) and its scan code.
struct KeyInput {
  enum class Kind : uint8_t { Unicode, VirtualKey };
  static constexpr uint32_t kFlagKeyUp = 0x0002;
  static constexpr uint32_t kFlagUnicode = 0x0004;
  static constexpr uintptr_t kMarker = 100;  // extra info carried by every event

  Kind kind = Kind::Unicode;
  uint16_t vk = 0;    // 0 for Unicode events
  uint16_t scan = 0;  // the code unit, or the key's scan code
  bool key_up = false;

  uint32_t flags() const { return (kind == Kind::Unicode ? kFlagUnicode : 0) | (key_up ? kFlagKeyUp : 0); }
  uintptr_t extra_info() const { return kMarker; }
  bool operator==(const KeyInput&) const = default;
};

class Injector {
 public:
  virtual ~Injector() = default;
  // Scan code of a virtual key in the keyboard layout in use.
  virtual Result<uint32_t> scan_code(uint16_t vk) = 0;
  // Sends the events as one batch; returns how many were inserted.
  virtual Result<size_t> send(std::span<const KeyInput> events) = 0;
  // Gets ready what does not depend on the text or on the moment of typing
  // (X11: the spare keycodes and the layout), ahead of the first `send`,
  // while the text is still being made. A failure is reported by that
  // `send`, as if it had happened there.
  virtual void prepare() {}
};

using InjectorFactory = std::function<Result<std::unique_ptr<Injector>>()>;

namespace platform {
// The desktop's simulator (X11: XTest on a connection of its own).
Result<std::unique_ptr<Injector>> make_injector();
}  // namespace platform

}  // namespace quill
