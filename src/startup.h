// The program from start to exit: log, settings, shared records, the desktop
// shell and its event loop. Returns 1 when start-up fails (the chain of causes
// on standard error); the shell's exit request ends the process itself.
#pragma once

#include <functional>

#include "platform/shell.h"
#include "term_sync.h"

namespace quill {

struct StartupOptions {
  // Adjusts what the shell is built from (a test build of the program loads
  // its probe pages this way).
  std::function<void(ShellManifest&)> adjust_shell_manifest;
  // What the start-up term synchronisation works with (a test build of the
  // program lengthens its time-out this way).
  TermSyncContext term_sync;
};

int run_program(int argc, char** argv, const StartupOptions& options = {});

}  // namespace quill
