// Random bytes from the system's preferred generator (BCryptGenRandom).
#include "platform/random.h"

#include <algorithm>

#include "platform/windows/win.h"
#include "platform/windows/wide.h"

#include <bcrypt.h>

namespace quill::platform {

Status random_bytes(std::span<unsigned char> out) {
  while (!out.empty()) {
    // The length parameter is a 32-bit ULONG, so larger spans go in pieces of at most 1 GiB: 2.5
    // GiB takes three calls. An empty span succeeds without any call.
    const ULONG n = static_cast<ULONG>(std::min<size_t>(out.size(), 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return fail(win::system_error_text(static_cast<uint32_t>(st)));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace quill::platform
