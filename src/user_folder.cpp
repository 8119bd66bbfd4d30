/*
 * Clears stale temporary files first, then fixes modes, both over fixed file names in the app data
 * folder.
 */
#include "user_folder.h"

#include "config.h"
#include "platform/files.h"

namespace quill {

std::vector<std::string> tidy_user_folder() {
  auto dir = app_data_dir();
  // An unavailable folder gives the same empty list as no changes.
  if (!dir) return {};
  for (const char* f : {"config.toml", "user_terms.toml", "auth.json"}) platform::remove_stale_temp_files(*dir / f);
  return platform::tighten_modes(*dir, {"config.toml", "auth.json", "history.jsonl", "debug.log", "user_terms.toml"});
}

}  // namespace quill
