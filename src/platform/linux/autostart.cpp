// Start with the system through the XDG autostart folder.
#include "platform/autostart.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/linux/desktop_entry.h"

namespace quill {

namespace {

// The entry file itself is the whole state: nothing is cached, and each call works out the path
// again from the environment, so a file added or removed by other means is noticed at the next
// call.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string id, std::string name, std::filesystem::path exe, std::vector<std::string> args)
      : id_(std::move(id)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

  Status enable() override {
    auto f = file();
    if (!f) return fail(f.error());
    std::error_code ec;
    // The folder must exist before the write, because replace_file puts its temporary file beside
    // the target. Folders already there are no error.
    std::filesystem::create_directories(f->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", f->parent_path().string(), ec.message()));
    // An existing entry is replaced whole, so enabling again refreshes a changed `exe` or `args`.
    auto written = platform::replace_file(*f, autostart_desktop_entry(name_, exe_.string(), args_));
    if (!written) return fail(std::move(written.error().error));
    return {};
  }

  Status disable() override {
    auto f = file();
    if (!f) return fail(f.error());
    // A missing entry counts as removed, so disabling twice succeeds.
    if (auto removed = platform::remove_file(*f); !removed)
      return fail(fmt::format("remove {}: {}", f->string(), removed.error()));
    return {};
  }

  Result<bool> is_enabled() override {
    auto f = file();
    if (!f) return fail(f.error());
    auto info = platform::file_info(*f);
    if (!info) return fail(fmt::format("stat {}: {}", f->string(), info.error()));
    // Presence alone decides; the entry's content is not read.
    return info->has_value();
  }

 private:
  Result<std::filesystem::path> file() const {
    std::filesystem::path base;
    // An empty or relative value is passed over and HOME is tried next. With XDG_CONFIG_HOME=/cfg
    // and id "quill" the result is /cfg/autostart/quill.desktop.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
      base = x;
    else if (const char* h = std::getenv("HOME"); h && h[0] == '/')
      base = std::filesystem::path(h) / ".config";
    else
      return fail("no configuration folder (HOME is not set)");
    return base / "autostart" / (id_ + ".desktop");
  }

  std::string id_, name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

}  // namespace

std::unique_ptr<Autostart> make_xdg_autostart(std::string app_id, std::string app_name, std::filesystem::path exe,
                                              std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(std::move(app_id), std::move(app_name), std::move(exe), std::move(args));
}

}  // namespace quill
