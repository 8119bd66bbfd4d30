// Start-with-system rules: the desktop entry's text and the defaults the
// setup hook applies at every start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/autostart.h"

namespace quill {

// One argument of a desktop entry's Exec key, quoted when it needs it.
std::string desktop_exec_arg(std::string_view arg);
// The text of the autostart desktop entry.
std::string autostart_desktop_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args);

// The first run registers the entry; an entry of an older version (made
// before it passed --autostart) is registered again once. Both are recorded
// in config.toml so they happen once. A config.toml that cannot be loaded
// skips all of it.
void apply_autostart_defaults(Autostart& autostart);

}  // namespace quill
