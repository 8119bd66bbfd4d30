// Placeholders for the Windows back ends not written yet: each fails with
// "not built for this platform yet" (or does nothing where nothing is the
// safe answer). A back end's real implementation replaces its entry here.
#include "platform/shell.h"

namespace quill {
}  // namespace quill
