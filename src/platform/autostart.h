// Start with the system: an entry that launches the program when the user
// signs in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error.h"

namespace quill {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// The XDG autostart entry `<config>/autostart/<app_id>.desktop`, where
// <config> is $XDG_CONFIG_HOME (when absolute) or ~/.config. The entry runs
// `exe` with `args`.
std::unique_ptr<Autostart> make_xdg_autostart(std::string app_id, std::string app_name, std::filesystem::path exe,
                                              std::vector<std::string> args);

// Windows: the value `value_name` of the current user's Run key (`key`, below
// HKEY_CURRENT_USER) holding the command line of `exe` with `args`.
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
std::unique_ptr<Autostart> make_run_key_autostart(std::string value_name, std::filesystem::path exe,
                                                  std::vector<std::string> args, std::string key = kRunKey);

}  // namespace quill
