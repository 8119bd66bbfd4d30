// The wake pipe on Windows: one manual-reset event, each side holding its
// own handle to it. The sender sets it when signalled or closed.
#include "platform/wake_pipe.h"

#include <utility>

#include "platform/windows/win.h"
#include "platform/windows/wide.h"

namespace quill::platform {

namespace {
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

WakeSender::WakeSender(WakeSender&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

WakeSender& WakeSender::operator=(WakeSender&& other) noexcept {
  if (this != &other) {
    signal();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

WakeSender::~WakeSender() { signal(); }

void WakeSender::signal() {
  if (handle_ == kNoHandle) return;
  HANDLE h = as_handle(std::exchange(handle_, kNoHandle));
  SetEvent(h);
  CloseHandle(h);
}

WakeReceiver::WakeReceiver(WakeReceiver&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

WakeReceiver& WakeReceiver::operator=(WakeReceiver&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

WakeReceiver::~WakeReceiver() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
}

bool WakeReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (handle_ == kNoHandle) return false;
  const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
  return WaitForSingleObject(as_handle(handle_), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

Result<WakePipe> make_wake_pipe() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return fail(win::last_error_text());
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    auto err = win::last_error_text();
    CloseHandle(event);
    return fail(err);
  }
  WakePipe p;
  p.sender = WakeSender(reinterpret_cast<intptr_t>(event));
  p.receiver = WakeReceiver(reinterpret_cast<intptr_t>(copy));
  return p;
}

}  // namespace quill::platform
