// Random bytes from the operating system's generator, for tokens and names
// that must not be guessed.
#pragma once

#include <cstddef>
#include <span>

#include "error.h"

namespace quill::platform {

// Fills `out` completely. Errors: the system error when the generator cannot
// be read (nothing in `out` is then to be used).
Status random_bytes(std::span<unsigned char> out);

}  // namespace quill::platform
