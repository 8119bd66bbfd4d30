// The process's environment, prepared at the start of main.
#pragma once

namespace quill::platform {

// Sets the variables the desktop toolkit reads at its start that keep
// graphics drivers out of this process (Linux: GTK's and WebKitGTK's GL/EGL
// probes, which map the GL driver and its LLVM, some 20 MB, for two small
// pages that draw as well without them) and WebKit's memory pressure
// monitor (a thread that wakes every few seconds), unless the user set them.
// Call first in main, before any thread starts: setting the environment is
// not safe while another thread reads it.
void prepare_process_environment();

}  // namespace quill::platform
