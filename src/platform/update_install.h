// What installing an update needs of the system: unpacking a verified archive
// beside the running per-user copy and switching `current` to it, the running
// program's path and arguments, and executing a program in place of this
// process. The layout and the steps around these are in update_install.h.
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

// The answer of a copy installed by the system package to any install.
inline constexpr std::string_view kPackageManagerText =
    "this copy was installed by the system package (quill-talk .deb) and cannot replace itself; "
    "update it with the system's package manager (sudo apt update && sudo apt install --only-upgrade quill-talk)";

// Whether an offered version text may name a version folder: plain version
// characters only (digits, letters, '.', '-', '+', '_'; not starting with '.'
// or '-'; at most 64; never "current"), so that it can never reach outside
// the install folder or replace the link. The same rule on every system.
bool valid_version_name(std::string_view v);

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

}  // namespace quill
