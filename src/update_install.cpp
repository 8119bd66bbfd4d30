// The install kind, the layout of the per-user copy, and installing over and
// restarting the running copy through the system's steps.
#include "update_install.h"

#include <fmt/format.h>

namespace quill {

std::string_view build_install_kind() {
#ifdef QUILL_INSTALL_KIND
  return QUILL_INSTALL_KIND;
#else
  return "tar";
#endif
}

bool valid_version_name(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '.' || v.front() == '-') return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '+' || c == '_'))
      return false;
  return v != "current";
}

Result<std::filesystem::path> per_user_install_root(const std::filesystem::path& exe) {
  namespace fs = std::filesystem;
  fs::path version_dir = exe.parent_path().parent_path();
  fs::path root = version_dir.parent_path();
  if (exe.filename().empty() || exe.parent_path().filename() != "bin" || version_dir.filename().empty() ||
      root.empty())
    return fail(fmt::format("{} is not the program of an installed per-user copy", exe.string()));
  std::error_code ec;
  fs::path current = root / "current";
  if (!fs::is_symlink(fs::symlink_status(current, ec)))
    return fail(fmt::format("{} is not the program of an installed per-user copy (no link {})", exe.string(),
                            current.string()));
  auto target = fs::canonical(current, ec);
  std::error_code ec2;
  auto mine = fs::canonical(version_dir, ec2);
  if (ec || ec2 || target != mine)
    return fail(fmt::format("{} is not the program of an installed per-user copy ({} does not lead to {})",
                            exe.string(), current.string(), version_dir.string()));
  return root;
}

std::filesystem::path stable_program_path(const std::filesystem::path& exe) {
  auto root = per_user_install_root(exe);
  if (!root) return exe;
  return *root / "current" / "bin" / exe.filename();
}

namespace fs = std::filesystem;

Status install_over_running_copy(const fs::path& archive, const std::string& version) {
  UpdateInstallTarget target;
  target.version = version;
  if (target.kind == "deb") return fail(std::string(kPackageManagerText));
  auto root = per_user_install_root(running_program());
  if (!root) return fail(root.error());
  target.root = *root;
  return install_update_archive(archive, target);
}

Status restart_running_program() {
  // After an update `current` leads to the new version, no longer to the
  // running program's folder: the program is started through it.
  fs::path exe = running_program(), version_dir = exe.parent_path().parent_path();
  fs::path current = version_dir.parent_path() / "current";
  std::error_code ec;
  if (exe.parent_path().filename() == "bin" && fs::is_symlink(fs::symlink_status(current, ec)))
    exe = current / "bin" / exe.filename();
  // The lock file's descriptor is close-on-exec: the new program takes the
  // slot as soon as it runs.
  return restart_program({}, exe, running_arguments());
}

}  // namespace quill
