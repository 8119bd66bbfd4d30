// X errors on the connections our back ends open are recorded instead of
// ending the process (Xlib's default). Errors on other connections (GTK's)
// go to the handler that was installed before.
#pragma once

typedef struct _XDisplay Display;

namespace quill::platform {

// Starts recording errors of `d` (installs the handler on first use).
void watch_x_errors(Display* d);
void unwatch_x_errors(Display* d);
// The last error code recorded for `d` since the previous call (0: none).
int take_x_error(Display* d);

}  // namespace quill::platform
