// Per-user folders. On Linux the per-user data folder is $XDG_DATA_HOME
// (when absolute), else ~/.local/share; nothing when neither can be had.
#pragma once

#include <filesystem>
#include <optional>

namespace quill::platform {

// The folder that plays the part of the per-user "local application data" folder.
std::optional<std::filesystem::path> local_app_data();

// The runtime folder for sockets and locks ($XDG_RUNTIME_DIR, else the temp folder).
std::filesystem::path runtime_dir();

// The runtime folder when the system gives this user one of its own
// ($XDG_RUNTIME_DIR when absolute); nothing otherwise.
std::optional<std::filesystem::path> user_runtime_dir();

#ifdef _WIN32
// For tests: while set, local_app_data() answers `folder` (nothing when it
// is empty) instead of asking the system; reset with nullopt. The program
// itself never sets it. (On Linux the tests set XDG_DATA_HOME.)
struct LocalAppDataOverride {
  std::optional<std::filesystem::path> folder;
};
void set_local_app_data_override(std::optional<LocalAppDataOverride> answer);
#endif

}  // namespace quill::platform
