// The text of an XDG desktop entry, for the start-with-system entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quill {

// One argument of a desktop entry's Exec key, quoted when it needs it.
std::string desktop_exec_arg(std::string_view arg);
// The text of the autostart desktop entry.
std::string autostart_desktop_entry(std::string_view app_name, std::string_view exe,
                                    const std::vector<std::string>& args);

}  // namespace quill
