// Runs one task to its end on the calling thread, on an event loop of its own.
#pragma once

#include <mutex>

#include "runtime.h"

namespace quill::test {

template <class T>
T run_task(Task<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // A completion posted from another thread (an HTTP transfer) may still be
  // waking the loop; the loop is freed only once it is done.
  { std::unique_lock wait(detail::post_gate()); }
  return result.get();
}

}  // namespace quill::test
