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
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quill {

// How this build is installed: "tar" (the per-user archive) or "deb" (the
// system package), fixed when it is configured.
std::string_view build_install_kind();

struct UpdateInstallTarget {
  std::filesystem::path root;  // the install folder holding `current`
  std::string version;         // the new version folder's name (the offered version text)
  std::string kind = std::string(build_install_kind());  // how the running copy was installed
};

// Unpacks `archive` (a .tar.gz of the install tree: bin/, lib/, share/),
// already verified by the caller, into a new folder of `target.root`, then
// points `current` at it with one rename. The running copy's folder stays as
// it is. On any failure nothing of the new folder is left behind and
// `current` is unchanged. Entries that would land outside the new folder
// (absolute paths, "..", links leading out) and entries other than files,
// folders and symbolic links make it fail.
Status install_update_archive(const std::filesystem::path& archive, const UpdateInstallTarget& target);

// The install folder of the per-user copy that `exe` (the running program's
// resolved path, <root>/<version>/bin/quill-talk) belongs to: fails when no
// `current` link beside the version folder points at it.
Result<std::filesystem::path> per_user_install_root(const std::filesystem::path& exe);

// The path through `current` for a program of a per-user copy, which stays
// valid after an update; any other path as it is.
std::filesystem::path stable_program_path(const std::filesystem::path& exe);

// Starts `exe` in place of this process with `args` (without the program
// path, which becomes `exe`): checks that `exe` can be run, calls
// `release_lock` (the single-instance lock must be free for the new process),
// closes every descriptor but the standard ones on the way and executes it.
// Returns only on failure; when the failure comes after `release_lock`, the
// caller has given up its slot and should end.
Status restart_program(const std::function<void()>& release_lock, const std::filesystem::path& exe,
                       const std::vector<std::string>& args);

// The running program's own path and arguments (without the program path).
std::filesystem::path running_program();
std::vector<std::string> running_arguments();

// Installs a verified archive of `version` as the running program's per-user
// copy: fails with the package manager's text for the system package, and
// plainly for a copy that is not an installed one (a build tree).
Status install_over_running_copy(const std::filesystem::path& archive, const std::string& version);

// Starts the program anew from the running copy's `current` link, with the
// arguments this process got. Returns only on failure.
Status restart_running_program();

}  // namespace quill
