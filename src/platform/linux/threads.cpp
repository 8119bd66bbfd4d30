#include "platform/threads.h"

#include <pthread.h>

#include <string>

namespace quill::platform {

void name_current_thread(std::string_view name) {
  // Linux keeps thread names to 15 bytes; a longer one is refused whole.
  const std::string shown(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace quill::platform
