/*
 * Xlib has one error handler for the whole process, so a mutex-guarded map keyed by connection
 * sorts the errors: a watched connection keeps its latest code until it is taken, others fall
 * through to the previous handler.
 */
#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace quill::platform {

namespace {
std::mutex g_mu;
std::map<Display*, int> g_errors;
XErrorHandler g_previous = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lk(g_mu);
    auto it = g_errors.find(d);
    if (it != g_errors.end()) {
      it->second = e->error_code;
      return 0;
    }
  }
  // Reached with the mutex released, so the previous handler runs without it.
  return g_previous ? g_previous(d, e) : 0;
}
}  // namespace

void watch_x_errors(Display* d) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous = XSetErrorHandler(on_x_error); });
  std::lock_guard lk(g_mu);
  g_errors[d] = 0;
}

void unwatch_x_errors(Display* d) {
  std::lock_guard lk(g_mu);
  g_errors.erase(d);
}

int take_x_error(Display* d) {
  std::lock_guard lk(g_mu);
  auto it = g_errors.find(d);
  if (it == g_errors.end()) return 0;
  int e = it->second;
  it->second = 0;
  return e;
}

}  // namespace quill::platform
