// An engine clock that the test moves by hand: sleeps complete only when
// advance() passes their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine.h"

namespace quill::test {

class ManualClock : public EngineClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  Task<void> sleep(std::chrono::milliseconds d) override {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, d](auto handler) {
          auto w = detail::Waiter<>::make(std::move(handler));
          std::unique_lock lk(mu_);
          if (d.count() <= 0) {
            lk.unlock();
            w.complete();
            return;
          }
          sleepers_.push_back({now_ + d, d, std::move(w)});
          cv_.notify_all();
        },
        asio::use_awaitable);
  }

  // Moves time on and wakes every sleeper whose deadline has come.
  void advance(std::chrono::milliseconds d) {
    std::vector<detail::Waiter<>> due;
    {
      std::lock_guard lk(mu_);
      now_ += d;
      for (auto it = sleepers_.begin(); it != sleepers_.end();) {
        if (it->due <= now_) {
          due.push_back(std::move(it->waiter));
          it = sleepers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : due) w.complete();
  }

  // Waits (real time) until at least `n` tasks sleep.
  bool wait_for_sleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return sleepers_.size() >= n; });
  }
  // Waits (real time) until some task sleeps for exactly `d`.
  bool wait_for_sleep_of(std::chrono::milliseconds d, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& s : sleepers_)
        if (s.length == d) return true;
      return false;
    });
  }
  size_t sleepers() {
    std::lock_guard lk(mu_);
    return sleepers_.size();
  }

  // Forgets every pending sleep (their tasks are destroyed on their
  // executors); call while the runtime still runs.
  void drop_all() {
    std::vector<Sleeper> gone;
    {
      std::lock_guard lk(mu_);
      gone.swap(sleepers_);
    }
  }

 private:
  struct Sleeper {
    time_point due;
    std::chrono::milliseconds length;
    detail::Waiter<> waiter;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_{std::chrono::hours(1000)};
  std::vector<Sleeper> sleepers_;
};

}  // namespace quill::test
