// A one-shot wake-up from one thread to another: the sending side signals by
// being closed (or destroyed); the receiving side waits with a time limit or
// hands its OS handle to an event loop that watches it (a sound server's
// main loop). Linux: a pipe, readable (end of file) once the sender is
// closed. Windows: a manual-reset event, set when the sender is closed.
#pragma once

#include <chrono>
#include <cstdint>

#include "error.h"

namespace quill::platform {

class WakeSender {
 public:
  WakeSender() = default;
  explicit WakeSender(intptr_t handle) : handle_(handle) {}
  WakeSender(WakeSender&& other) noexcept;
  WakeSender& operator=(WakeSender&& other) noexcept;
  WakeSender(const WakeSender&) = delete;
  WakeSender& operator=(const WakeSender&) = delete;
  ~WakeSender();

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
  WakeReceiver(WakeReceiver&& other) noexcept;
  WakeReceiver& operator=(WakeReceiver&& other) noexcept;
  WakeReceiver(const WakeReceiver&) = delete;
  WakeReceiver& operator=(const WakeReceiver&) = delete;
  ~WakeReceiver();

  // Waits up to `timeout`; true once the sender has signalled (at once when
  // it already has, and on every later call).
  bool wait_for(std::chrono::milliseconds timeout) const;

  // The OS handle to watch: Linux, the pipe's read end (readable or hung up
  // once signalled); Windows, the event's HANDLE. Stays owned by this object.
  intptr_t native_handle() const { return handle_; }
  bool valid() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
};

struct WakePipe {
  WakeSender sender;
  WakeReceiver receiver;
};

// Errors: the system error of creating the pipe or event.
Result<WakePipe> make_wake_pipe();

}  // namespace quill::platform
