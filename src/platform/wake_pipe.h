// A one-shot wake-up from one thread to another: the sending side signals by
// being closed (or destroyed); the receiving side waits with a time limit or
// hands its OS handle to an event loop that watches it (a sound server's
// main loop). Linux: a pipe, readable (end of file) once the sender is
// closed. Windows: a manual-reset event, set when the sender is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "error.h"

namespace quill::platform {

class WakeSender {
 public:
  WakeSender() = default;
  explicit WakeSender(intptr_t handle) : handle_(handle) {}
  WakeSender(WakeSender&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  WakeSender& operator=(WakeSender&& other) noexcept {
    if (this != &other) {
      signal();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;
  ~WakeSender() { signal(); }

  // Wakes the receiver (once; later calls do nothing).
  void signal();
  bool valid() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

class WakeReceiver {
 public:
  WakeReceiver() = default;
  explicit WakeReceiver(intptr_t handle) : handle_(handle) {}
  WakeReceiver(WakeReceiver&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  WakeReceiver& operator=(WakeReceiver&& other) noexcept {
    if (this != &other) {
      close_handle(handle_);
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;
  ~WakeReceiver() { close_handle(handle_); }

  // Waits up to `timeout`; true once the sender has signalled (at once when
  // it already has, and on every later call).
  bool wait_for(std::chrono::milliseconds timeout) const;

  // The OS handle to watch: Linux, the pipe's read end (readable or hung up
  // once signalled); Windows, the event's HANDLE. Stays owned by this object.
  intptr_t native_handle() const { return handle_; }
  bool valid() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  // The back end's: closes the receiving handle (nothing for kNoHandle).
  static void close_handle(intptr_t handle);
  intptr_t handle_ = kNoHandle;
};

struct WakePipe {
  WakeSender sender;
  WakeReceiver receiver;
};

// Errors: the system error of creating the pipe or event.
Result<WakePipe> make_wake_pipe();

}  // namespace quill::platform
