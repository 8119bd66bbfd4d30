// Loads the web views' module (see web_views.h).
#include <dlfcn.h>

#include "platform/linux/web_views.h"

namespace quill {

Result<std::unique_ptr<WebViews>> load_web_views(const ShellManifest& manifest, const WebViewHooks& hooks) {
  // Found like the program's other private libraries, through its run path.
  // Never unloaded: WebKit keeps threads and handlers of its own.
  void* module = ::dlopen(kWebViewModule, RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return fail(fmt::format("cannot load {}: {}", kWebViewModule, why ? why : "unknown error"));
  }
  auto make = reinterpret_cast<decltype(&quill_make_web_views)>(::dlsym(module, "quill_make_web_views"));
  if (!make) return fail(fmt::format("{} has no quill_make_web_views", kWebViewModule));
  return std::unique_ptr<WebViews>(make(&manifest, &hooks));
}

}  // namespace quill
