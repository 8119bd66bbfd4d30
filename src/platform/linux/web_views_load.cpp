// Loads the web views' module (see web_views.h).
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/linux/web_views.h"

namespace quill {

namespace {

// The module beside the program (the build tree) or in ../lib/quill-talk (an
// installed copy); empty when neither holds it. An explicit path, because a
// dlopen that a sanitizer runtime intercepts is made on behalf of that runtime
// and would not search the program's run path.
std::string module_path_near_program() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (auto dir : {exe.parent_path(), exe.parent_path() / ".." / "lib" / "quill-talk"}) {
    auto candidate = dir / kWebViewModule;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<WebViews>> load_web_views(const ShellManifest& manifest, const WebViewHooks& hooks) {
  // Found beside the program, else like its other private libraries, through
  // its run path. Never unloaded: WebKit keeps threads and handlers of its own.
  std::string near = module_path_near_program();
  void* module = ::dlopen(near.empty() ? kWebViewModule : near.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail(fmt::format("cannot load {}: {}", kWebViewModule, why ? why : "unknown error"));
  }
  auto make = reinterpret_cast<decltype(&quill_make_web_views)>(::dlsym(module, "quill_make_web_views"));
  if (!make) return fail(fmt::format("{} has no quill_make_web_views", kWebViewModule));
  return std::unique_ptr<WebViews>(make(&manifest, &hooks));
}

}  // namespace quill
