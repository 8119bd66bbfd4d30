// One line naming the running operating system and its version.
#pragma once

#include <string>
#include <string_view>

#include "platform/os_info.h"

namespace quill {

using platform::OsType;

// The Windows branch: "Windows 11 (Build 22631)" from "10.0.22631".
std::string format_windows_version(std::string_view version);

// The description for the system type and version a version query gives.
std::string describe_os(OsType type, std::string_view display_name, std::string_view version);

// The running system's description from `platform::os_version()`: Linux,
// the os-release name and version ("Debian GNU/Linux 12"), else "Linux
// <kernel release>"; Windows, "Windows 11 (Build 22631)". One line.
std::string os_description();

}  // namespace quill
