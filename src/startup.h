// The program from start to exit: log, settings, shared records, the desktop
// shell and its event loop. Ends the process: with 1 when start-up fails (the
// chain of causes on standard error), else with the shell's exit request's
// code; never through the libraries' exit handlers (a thread of the start-up
// term synchronisation may still be running).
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

[[noreturn]] void run_program(int argc, char** argv, const StartupOptions& options = {});

}  // namespace quill
