/*
 * Wakes a waiter through a pipe that carries no data: closing the write end ends the poll on the
 * read end.
 */
#include "platform/wake_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quill::platform {

// Closing the write end is the signal: the read end then reports end of file.
void WakeSender::signal() {
  // The handle is cleared first, so a second call closes nothing.
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

void WakeReceiver::close_handle(intptr_t handle) {
  if (handle != kNoHandle) ::close(static_cast<int>(handle));
}

bool WakeReceiver::wait_for(std::chrono::milliseconds timeout) const {
  if (handle_ == kNoHandle) return true;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  // A negative timeout would make poll block forever; it becomes 0, an immediate check.
  const auto ms = timeout.count() < 0 ? 0 : timeout.count() > 0x7fffffff ? 0x7fffffff : timeout.count();
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(ms));
    // Only a timeout gives false; errors other than EINTR count as woken.
    if (r >= 0 || errno != EINTR) return r != 0;
  }
}

Result<WakePipe> make_wake_pipe() {
  int fds[2];
  // A write end inherited across exec would hold back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return WakePipe{WakeSender(fds[1]), WakeReceiver(fds[0])};
}

}  // namespace quill::platform
