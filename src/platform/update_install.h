// What installing an update needs of the system: unpacking a verified archive
// beside the running per-user copy and switching `current` to it, the running
// program's path and arguments, and executing a program in place of this
// process. The layout and the steps around these are in update_install.h.
#pragma once

#include <cstdint>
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

// What an unpacked update may take of the disk: the program's tree is some
// 100 MiB, so the caps leave room to grow while a package that unpacks to
// gigabytes (a file of zeros packs small) or to a flood of empty files is
// refused long before the disk fills.
inline constexpr uint64_t kUpdateUnpackCap = uint64_t{1} << 30;  // bytes of file content
inline constexpr uint64_t kUpdateEntryCap = 20000;               // entries of any kind
// What an update leaves free on the install folder's file system.
inline constexpr uint64_t kUpdateKeepFree = uint64_t{64} << 20;

struct UpdateInstallTarget {
  std::filesystem::path root;  // the install folder holding `current`
  std::string version;         // the new version folder's name (the offered version text)
  std::string kind = std::string(build_install_kind());  // how the running copy was installed
  uint64_t max_unpacked = kUpdateUnpackCap;  // bytes of file content the update may unpack to
  uint64_t max_entries = kUpdateEntryCap;    // entries the archive may hold
  uint64_t keep_free = kUpdateKeepFree;      // bytes left free on the file system
};

// Unpacks `archive` (a .tar.gz of the install tree: bin/, lib/, share/),
// already verified by the caller, into a new folder of `target.root`, then
// points `current` at it with one rename. The running copy's folder stays as
// it is. On any failure nothing of the new folder is left behind and
// `current` is unchanged. Entries that would land outside the new folder
// (absolute paths, "..", links leading out, also through links made by
// earlier entries, and paths through such links) and entries other than
// files, folders and symbolic links make it fail. So does any failed write
// (a full disk, a file size limit), an archive of more than `max_entries`
// entries, and file content beyond the budget: at most
// `max_unpacked` bytes, and no more than leaves `keep_free` bytes free (the
// free space is read before the first entry is written; with less than
// `keep_free` free it fails at once).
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
