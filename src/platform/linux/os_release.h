// The Linux side of `os_version`, split from the reading for tests.
#pragma once

#include <string_view>

#include "platform/os_info.h"

namespace quill::platform {

// From os-release text and the kernel release: NAME and VERSION_ID as
// `Other` when both are given, else `Linux` with the kernel release.
OsVersion linux_os_version(std::string_view os_release, std::string_view kernel_release);

}  // namespace quill::platform
