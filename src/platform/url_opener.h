// Opening an address in the user's browser through the desktop's URL opener.
#pragma once

#include <string_view>

#include "error.h"

namespace quill::platform {

// Starts the desktop's URL opener with `url` as its one argument (an
// argument list, never a shell) and returns without waiting for it; the
// child is reaped when it ends. Fails with the text of the failed start.
Status open_url(std::string_view url);

}  // namespace quill::platform
