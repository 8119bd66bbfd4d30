// The install kind and the layout of the per-user copy.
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

}  // namespace quill
