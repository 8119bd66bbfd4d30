// The Windows program uses no desktop library with a log of its own (GLib's
// on Linux): nothing to route.
#include "platform/library_log.h"

namespace quill::platform {

void route_library_logs() {}

}  // namespace quill::platform
