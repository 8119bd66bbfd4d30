// Installing a verified update of the per-user copy, and starting the program
// anew afterwards.
//
// The per-user copy lives in an install folder that holds one folder per
// version and `current`, a symbolic link to the one in use:
//
//   <root>/0.6.3/bin/quill-talk
//   <root>/0.6.4/bin/quill-talk
//   <root>/current -> 0.6.4
//
// Launchers and the start-with-system entry go through `current`, so
// replacing the link with one rename switches every way of starting the
// program at once. The system package ("deb") lives under /usr and is updated
// by the system's package manager, never by the program itself.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"
#include "platform/update_install.h"

namespace quill {

// The install folder of the per-user copy that `exe` (the running program's
// resolved path, <root>/<version>/bin/quill-talk) belongs to: fails when no
// `current` link beside the version folder points at it.
Result<std::filesystem::path> per_user_install_root(const std::filesystem::path& exe);

// The path through `current` for a program of a per-user copy, which stays
// valid after an update; any other path as it is.
std::filesystem::path stable_program_path(const std::filesystem::path& exe);

// Installs a verified archive of `version` as the running program's per-user
// copy: fails with the package manager's text for the system package, and
// plainly for a copy that is not an installed one (a build tree).
Status install_over_running_copy(const std::filesystem::path& archive, const std::string& version);

// Starts the program anew from the running copy's `current` link, with the
// arguments this process got. Returns only on failure.
Status restart_running_program();

}  // namespace quill
