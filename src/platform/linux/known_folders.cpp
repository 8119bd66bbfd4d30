/*
 * Finds the user's data and runtime directories from the environment, accepting absolute paths
 * only, so an empty or relative value counts as unset. Nothing is created or checked for
 * existence.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace quill::platform {

std::optional<std::filesystem::path> local_app_data() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::filesystem::path(x);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "share";
  // A HOME that is set but not absolute does not reach the password database; the result is then
  // empty.
  if (home == nullptr) {
    // No HOME at all: ask the password database.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
      return std::filesystem::path(pw->pw_dir) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_runtime_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/') return std::filesystem::path(x);
  return std::nullopt;
}

std::filesystem::path runtime_dir() {
  // The fallback is shared by all users, unlike the directory user_runtime_dir reports.
  if (auto dir = user_runtime_dir()) return *dir;
  return std::filesystem::temp_directory_path();
}

}  // namespace quill::platform
