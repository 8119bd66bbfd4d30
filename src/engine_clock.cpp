// The engine's real clock: steady time and timers on the task's executor.
#include "engine.h"

namespace quill {

namespace {
class SteadyEngineClock final : public EngineClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(std::chrono::milliseconds d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<EngineClock> steady_engine_clock() {
  static auto clock = std::make_shared<SteadyEngineClock>();
  return clock;
}

}  // namespace quill
