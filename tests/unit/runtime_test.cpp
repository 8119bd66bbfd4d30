// The runtime's blocking pool as its callers see it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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

namespace {

// A task that held the last reference to its runtime drops it on one of the
// runtime's own threads: the runtime ends without joining that thread from
// itself, and the thread finishes its work.
enum class DropOn { Worker, BlockingPool };

class RuntimeDroppedOnItsOwnThread : public ::testing::TestWithParam<DropOn> {};

TEST_P(RuntimeDroppedOnItsOwnThread, EndsWithoutJoiningItself) {
  for (int round = 0; round < 20; ++round) {
    auto rt = std::shared_ptr<Runtime>(std::move(*Runtime::build(2)));
    Runtime* raw = rt.get();
    std::promise<std::thread::id> dropped_on;
    auto done = dropped_on.get_future();
    // The task drops the last reference only once this thread is out of
    // spawn(): a caller never uses a runtime it no longer holds.
    std::promise<void> spawned;
    auto go = spawned.get_future().share();
    auto task = [rt, raw, &dropped_on, go, on = GetParam()]() mutable -> Task<void> {
      go.wait();
      if (on == DropOn::Worker) {
        rt.reset();
        dropped_on.set_value(std::this_thread::get_id());
      } else {
        auto job = [rt = std::move(rt), &dropped_on]() mutable {
          rt.reset();
          dropped_on.set_value(std::this_thread::get_id());
        };
        co_await raw->spawn_blocking(std::move(job));
      }
    };
    raw->spawn(std::move(task));
    rt.reset();
    spawned.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(Runtime, RuntimeDroppedOnItsOwnThread,
                         ::testing::Values(DropOn::Worker, DropOn::BlockingPool));

}  // namespace
