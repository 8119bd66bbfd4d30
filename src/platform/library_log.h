// Routing the log output of the libraries we use (GLib, GTK, WebKitGTK, ...)
// into the process logger (`log_library_record`, logging.h).
#pragma once

namespace quill::platform {

// Routes the desktop libraries' log output into log_library_record (on
// Linux: GLib's log writer, which GTK and WebKitGTK use). Call once, after
// the process logger is installed.
void route_library_logs();

}  // namespace quill::platform
