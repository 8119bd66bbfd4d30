// Start-with-system rules: the defaults the setup hook applies at every start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"

namespace quill {

// The first run registers the entry; an entry of an older version (made
// before it passed --autostart) is registered again once. Both are recorded
// in config.toml so they happen once. A config.toml that cannot be loaded
// skips all of it.
void apply_autostart_defaults(Autostart& autostart);

}  // namespace quill
