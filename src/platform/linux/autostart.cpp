// Start with the system through the XDG autostart folder.
#include "platform/autostart.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "autostart.h"
#include "config.h"

namespace quill {

namespace {

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string id, std::string name, std::filesystem::path exe, std::vector<std::string> args)
      : id_(std::move(id)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

  Status enable() override {
    auto f = file();
    if (!f) return fail(f.error());
    std::error_code ec;
    std::filesystem::create_directories(f->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", f->parent_path().string(), ec.message()));
    return write_file_atomic(*f, autostart_desktop_entry(name_, exe_.string(), args_));
  }

  Status disable() override {
    auto f = file();
    if (!f) return fail(f.error());
    if (::unlink(f->c_str()) != 0 && errno != ENOENT)
      return fail(fmt::format("remove {}: {}", f->string(), std::strerror(errno)));
    return {};
  }

  Result<bool> is_enabled() override {
    auto f = file();
    if (!f) return fail(f.error());
    struct stat st {};
    if (::stat(f->c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(fmt::format("stat {}: {}", f->string(), std::strerror(errno)));
  }

 private:
  Result<std::filesystem::path> file() const {
    std::filesystem::path base;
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
