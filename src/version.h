#pragma once

namespace qt {
// The application version, as the manifest declares it.
inline constexpr const char* kAppVersion = "0.6.3";
}  // namespace qt
