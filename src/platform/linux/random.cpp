/*
 * Fills the buffer from getrandom, asking again for the rest after a short read or EINTR; an empty
 * buffer succeeds at once.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quill::platform {

Status random_bytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace quill::platform
