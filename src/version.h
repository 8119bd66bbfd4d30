#pragma once

namespace quill {
// The application version, as the manifest declares it.
inline constexpr const char* kAppVersion = "0.6.3";
}  // namespace quill
