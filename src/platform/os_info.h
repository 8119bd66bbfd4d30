// What the operating system says about itself: its kind, name and version,
// from which the portable code builds the one-line description.
#pragma once

#include <string>

namespace quill::platform {

enum class OsType { Windows, Linux, MacOs, Other };

struct OsVersion {
  OsType type = OsType::Other;
  std::string name;     // UTF-8, e.g. "Debian GNU/Linux"
  std::string version;  // UTF-8, e.g. "12", "6.1.0-18-amd64", "10.0.22631"
};

// Linux: the os-release NAME and VERSION_ID as `Other` when both are given,
// else `Linux` with the kernel release ("unknown" when even that is missing).
// Windows: `Windows` with "<major>.<minor>.<build>".
OsVersion os_version();

}  // namespace quill::platform
