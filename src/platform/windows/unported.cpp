// Placeholders for the Windows back ends not written yet: each fails with
// "not built for this platform yet" (or answers nothing where nothing is the
// true answer). A back end's real implementation replaces its entry here.
#include "platform/update_install.h"

namespace quill {

namespace {
constexpr const char* kNotBuilt = "not built for this platform yet";
}

Status install_update_archive(const std::filesystem::path&, const UpdateInstallTarget&) {
  return fail(Error(kNotBuilt).context("install the update"));
}

Status restart_program(const std::function<void()>&, const std::filesystem::path&, const std::vector<std::string>&) {
  return fail(Error(kNotBuilt).context("restart"));
}

std::filesystem::path running_program() { return {}; }

std::vector<std::string> running_arguments() { return {}; }

}  // namespace quill
