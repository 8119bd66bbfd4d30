#include "platform/process_env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/process_env.h"

extern char** environ;

namespace quill::platform {

namespace {

// A path where no device node exists: WebKit then finds no render device,
// as on a machine without a GPU, instead of asking EGL for one.
constexpr const char* kNoRenderDevice = "/nonexistent/quill-talk/no-render-device";

// The names prepare_process_environment set; written once before any thread
// starts, read afterwards.
std::vector<std::string>& added_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> graphics_env_defaults(
    const std::function<const char*(const char*)>& lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  static const char* const kGraphics[] = {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"};
  bool graphics_chosen = false;
  for (const char* name : kGraphics) graphics_chosen = graphics_chosen || lookup(name) != nullptr;
  if (!graphics_chosen)
    out = {{"GDK_GL", "disable"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}, {"WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice}};
  // WebKit's memory pressure monitor wakes a thread of this process every few
  // seconds to read the system's memory figures, for pages of a few hundred
  // kilobytes.
  if (!lookup("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR")) out.emplace_back("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1");
  return out;
}

void prepare_process_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (auto& [name, value] : graphics_env_defaults([](const char* n) { return std::getenv(n); })) {
      if (::setenv(name.c_str(), value.c_str(), 0) == 0) added_names().push_back(name);
    }
  });
}

std::vector<std::string> environment_without(const char* const* env, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (; env && *env; ++env) {
    std::string_view entry(*env);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool dropped = false;
    for (auto& d : drop) dropped = dropped || name == d;
    if (!dropped) out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> child_environment() { return environment_without(environ, added_names()); }

std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace quill::platform
