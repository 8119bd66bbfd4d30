// Hands work to the GTK event-loop thread. Every shell operation may be called
// from any thread: `run` carries it out on the loop thread and waits for the
// result, `post` queues it; both run the work at once when already on that
// thread, so the loop never waits for itself.
#pragma once

#include <glib.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include "error.h"

namespace quill {

class GtkMainThread {
 public:
  GtkMainThread() : id_(std::this_thread::get_id()) {}

  bool current() const { return std::this_thread::get_id() == id_; }

  // Queues `f` for the event-loop thread (runs it at once when already there).
  template <class F>
  void post(F&& f) const {
    if (current()) {
      f();
      return;
    }
    auto* fn = new std::function<void()>(std::forward<F>(f));
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(src, nullptr);
    g_source_unref(src);
  }

  // Runs `f` on the event-loop thread and waits for its result. When the loop
  // has gone, a bool answer is false and a Status/Result answer an error.
  template <class F>
  auto run(F&& f) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (current()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::exception&) {
      if constexpr (std::is_same_v<R, bool>)
        return false;
      else
        return fail("the shell's event loop has stopped");
    }
  }

 private:
  std::thread::id id_;
};

}  // namespace quill
