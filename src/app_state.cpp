#include "app_state.h"

#include <cstring>

namespace quill {

bool launched_from_autostart(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--autostart") == 0) return true;
  return false;
}

}  // namespace quill
