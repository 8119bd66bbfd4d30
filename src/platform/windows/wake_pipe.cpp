// The wake-up on Windows: one manual-reset event; the sender holds its own
// handle of it, sets it and closes that handle, the receiver waits on its own.
#include "platform/wake_pipe.h"

#include "platform/windows/win.h"

#include <utility>

#include "platform/windows/wide.h"

namespace quill::platform {

namespace {
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

void WakeSender::signal() {
  if (handle_ == kNoHandle) return;
  HANDLE h = as_handle(std::exchange(handle_, kNoHandle));
  SetEvent(h);
  CloseHandle(h);
}

void WakeReceiver::close_handle(intptr_t handle) {
  if (handle != kNoHandle) CloseHandle(as_handle(handle));
}

bool WakeReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (handle_ == kNoHandle) return true;
  auto ms = timeout.count() < 0 ? 0 : timeout.count() >= INFINITE ? INFINITE - 1 : timeout.count();
  return WaitForSingleObject(as_handle(handle_), static_cast<DWORD>(ms)) != WAIT_TIMEOUT;
}

Result<WakePipe> make_wake_pipe() {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) return fail(win::last_error_text());
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    auto e = win::last_error_text();
    CloseHandle(ev);
    return fail(e);
  }
  return WakePipe{WakeSender(reinterpret_cast<intptr_t>(dup)), WakeReceiver(reinterpret_cast<intptr_t>(ev))};
}

}  // namespace quill::platform
