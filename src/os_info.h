// One line naming the running operating system and its version.
#pragma once

#include <string>
#include <string_view>

namespace quill {

// The Windows branch: "Windows 11 (Build 22631)" from "10.0.22631".
std::string format_windows_version(std::string_view version);

// The description for the system type and version a version query gives.
enum class OsType { Windows, Linux, MacOs, Other };
std::string describe_os(OsType type, std::string_view display_name, std::string_view version);

// Linux: the os-release name and version ("Debian GNU/Linux 12"), else "Linux <kernel release>".
std::string os_description();
// The same from the given os-release text and kernel release (for tests).
std::string linux_description(std::string_view os_release, std::string_view kernel_release);

}  // namespace quill
