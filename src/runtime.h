// Asynchronous runtime pieces on Boost.Asio and C++20 coroutines: a runtime
// with a fixed number of worker threads and a separate pool for blocking
// work, an async mutex and an unbounded channel.
#pragma once

#include <boost/asio.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "error.h"

namespace quill {
namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

namespace detail {
// Held shared by every completion while it posts into a runtime, exclusively
// by a runtime's teardown before its event loop is freed. A thread of its
// own (an HTTP transfer, a recogniser) posts a completion and is still
// waking the loop's threads when the resumed task may already end, and drop,
// the runtime; the teardown waits for that wake-up to finish.
std::shared_mutex& post_gate();

// A stored completion handler with the executor it must run on.
template <class... Args>
struct Waiter {
  asio::any_io_executor ex;
  std::function<void(Args...)> fn;

  template <class Handler>
  static Waiter make(Handler&& h) {
    auto ex = asio::get_associated_executor(h);
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
    return Waiter{asio::any_io_executor(ex), [shared](Args... a) { std::move (*shared)(std::move(a)...); }};
  }
  void complete(Args... a) {
    std::shared_lock posting(post_gate());
    asio::post(ex, [fn = std::move(fn), ... a = std::move(a)]() mutable { fn(std::move(a)...); });
  }
};
}  // namespace detail

class Runtime {
 public:
  // Builds a runtime with `workers` threads running its event loop.
  static Result<std::unique_ptr<Runtime>> build(int workers, int blocking_threads = 4);
  ~Runtime();

  asio::any_io_executor executor() { return core_->io.get_executor(); }
  asio::io_context& io() { return core_->io; }

  // Starts a detached task on this runtime.
  template <class F>
  void spawn(F&& make_task) {
    asio::co_spawn(core_->io, std::forward<F>(make_task), asio::detached);
  }

  // Runs `f` on the blocking pool and resumes the caller with its result; an
  // exception thrown by `f` is rethrown in the caller.
  //
  // g++ 12 destroys a temporary that sits in a co_await expression more than
  // once, so the job is a named local here, and callers must not pass an
  // owning lambda as a temporary either: name it, then std::move it in.
  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      auto job = [f = std::move(f)]() mutable -> Task<void> {
        f();
        co_return;
      };
      co_await asio::co_spawn(core_->blocking.get_executor(), std::move(job), asio::use_awaitable);
    } else {
      auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
      co_return co_await asio::co_spawn(core_->blocking.get_executor(), std::move(job), asio::use_awaitable);
    }
  }

 private:
  // The event loop, its threads and the blocking pool. When the runtime is
  // destroyed on one of these threads (a task held the last reference to its
  // owner), a thread of its own takes the core over, joins them all and frees
  // it, so no thread ever joins itself.
  struct Core {
    explicit Core(int blocking_threads) : blocking(static_cast<size_t>(blocking_threads)) {}
    bool runs_this_thread();
    void join_all();

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    // Destroyed first: no completion is still posting into `io` after it.
    struct PostBarrier {
      ~PostBarrier() { std::unique_lock wait(detail::post_gate()); }
    } barrier;
  };

  explicit Runtime(int blocking_threads) : core_(std::make_unique<Core>(blocking_threads)) {}

  std::unique_ptr<Core> core_;
};

// A mutex for tasks: lock() suspends the task instead of blocking its thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            detail::Waiter<>::make(std::move(handler)).complete();
            return;
          }
          waiters_.push_back(detail::Waiter<>::make(std::move(handler)));
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

  // Non-suspending attempt, for code outside the runtime.
  std::optional<Guard> try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    // Ownership passes straight to the next waiter.
    next.complete();
  }

  std::mutex mu_;
  bool locked_ = false;
  std::deque<detail::Waiter<>> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncCell {
 public:
  explicit AsyncCell(T v = T{}) : value_(std::move(v)) {}
  // Locks and returns the guard; access the value through get() while it is held.
  Task<AsyncMutex::Guard> lock() { return mu_.lock(); }
  std::optional<AsyncMutex::Guard> try_lock() { return mu_.try_lock(); }
  T& get() { return value_; }

 private:
  AsyncMutex mu_;
  T value_;
};

// Unbounded multi-producer, single-consumer channel. Senders never wait.
template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::deque<T> queue;
    bool closed = false;  // no more values will arrive
    std::optional<detail::Waiter<std::optional<T>>> waiter;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // False when the receiving side has gone.
    bool send(T v) const {
      if (!s_) return false;
      std::unique_lock lk(s_->mu);
      if (s_->closed) return false;
      if (s_->waiter) {
        auto h = std::move(*s_->waiter);
        s_->waiter.reset();
        lk.unlock();
        h.complete(std::optional<T>(std::move(v)));
        return true;
      }
      s_->queue.push_back(std::move(v));
      return true;
    }
    // Marks the end of the stream; the receiver gets nullopt once the queue is empty.
    void close() const {
      if (!s_) return;
      std::unique_lock lk(s_->mu);
      s_->closed = true;
      if (s_->waiter && s_->queue.empty()) {
        auto h = std::move(*s_->waiter);
        s_->waiter.reset();
        lk.unlock();
        h.complete(std::optional<T>());
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    ~Receiver() {
      if (s_) {
        std::lock_guard lk(s_->mu);
        s_->closed = true;
      }
    }
    // The next value, or nullopt when the channel is closed and empty.
    Task<std::optional<T>> recv() {
      auto keep = s_;
      // The initiation captures a plain pointer (the state lives in `keep`):
      // g++ 12 may destroy temporaries of a co_await expression twice, which
      // would release a captured shared_ptr once too often.
      State* st = keep.get();
      co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
          [st](auto handler) {
            std::unique_lock lk(st->mu);
            if (!st->queue.empty() || st->closed) {
              std::optional<T> v;
              if (!st->queue.empty()) {
                v = std::move(st->queue.front());
                st->queue.pop_front();
              }
              lk.unlock();
              detail::Waiter<std::optional<T>>::make(std::move(handler)).complete(std::move(v));
              return;
            }
            st->waiter.emplace(detail::Waiter<std::optional<T>>::make(std::move(handler)));
          },
          asio::use_awaitable);
    }
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->mu);
      if (s_->queue.empty()) return std::nullopt;
      T v = std::move(s_->queue.front());
      s_->queue.pop_front();
      return v;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace quill
