// The runtime's blocking pool as its callers see it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime.h"

using namespace quill;

namespace {

// Counts the destructions of the instances that still own something.
struct Owner {
  std::atomic<int>* live_destroyed;
  bool owns = true;
  explicit Owner(std::atomic<int>* c) : live_destroyed(c) {}
  Owner(Owner&& o) noexcept : live_destroyed(o.live_destroyed), owns(std::exchange(o.owns, false)) {}
  ~Owner() {
    if (owns) ++*live_destroyed;
  }
};

template <class T>
T run(Runtime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

TEST(BlockingPool, RunsOffTheRuntimeAndReleasesWhatTheJobOwnsOnce) {
  auto rt = std::move(*Runtime::build(2));
  std::atomic<int> destroyed{0};
  auto task = [&]() -> Task<std::thread::id> {
    Owner owner(&destroyed);
    auto job = [o = std::move(owner)] { return std::this_thread::get_id(); };
    co_return co_await rt->spawn_blocking(std::move(job));
  };
  std::thread::id worker = run(*rt, task());
  EXPECT_NE(worker, std::this_thread::get_id());
  rt.reset();  // the pool may let go of the finished job a moment after the caller resumed
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(BlockingPool, AnExceptionReachesTheCaller) {
  auto rt = std::move(*Runtime::build(1));
  auto task = [&]() -> Task<std::string> {
    try {
      int n = co_await rt->spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
      co_return std::to_string(n);
    } catch (const std::exception& e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run(*rt, task()), "job failed");
}

}  // namespace
