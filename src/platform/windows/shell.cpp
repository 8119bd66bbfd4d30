// The shell on Windows: not written yet. Building it fails, which start-up
// reports and ends with, after the boot line and the settings are written.
#include <cstdio>
#include <cstdlib>

#include "platform/shell.h"

namespace quill {

void StateRegistry::duplicate(const char* type) {
  std::fprintf(stderr, "state for type '%s' is already being managed\n", type);
  std::fflush(stderr);
  std::_Exit(101);
}

Result<std::unique_ptr<Shell>> build_shell(ShellBuilder, ShellManifest, const std::filesystem::path&) {
  return fail("no shell on this platform yet");
}

}  // namespace quill
