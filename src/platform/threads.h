// Naming threads, so they can be told apart in a debugger or a process list.
#pragma once

#include <string_view>

namespace quill::platform {

// Names the calling thread (UTF-8; Linux keeps the first 15 bytes).
void name_current_thread(std::string_view name);

}  // namespace quill::platform
