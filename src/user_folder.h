// Start-up care of the per-user folder.
#pragma once

#include <string>
#include <vector>

namespace quill {

// Removes temporary files that killed writers left beside our files, and
// tightens the folder to 0700 and our files in it to 0600 when they allow
// more. Returns one text per mode change ("auth.json 0644 -> 0600").
std::vector<std::string> tidy_user_folder();

}  // namespace quill
