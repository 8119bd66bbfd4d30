// The engine's desktop: the real clock and the desktop's back ends.
#include "config.h"
#include "engine.h"
#include "focus.h"
#include "inject.h"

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

EngineEnv default_engine_env() {
  EngineEnv env;
  env.clock = steady_engine_clock();
  env.focus_window_under_mouse = [] { return focus_window_under_mouse(); };
  env.caret = platform::caret_locator();
  env.start_input_stream = [](std::shared_ptr<Asr> asr, EmitEvent emit) {
    return start_input_stream(std::move(asr), std::move(emit), LevelState{});
  };
  env.inject_text = [](std::string_view text, bool auto_enter) { return inject_text(text, auto_enter); };
  env.polish_text = [](std::shared_ptr<Polisher> p, std::string raw, std::string engine) -> Task<Result<std::string>> {
    if (!p) co_return fail("polish: no polisher");
    co_return co_await polish_text(*p, std::move(raw), std::move(engine));
  };
  env.history_path = [] { return history_path(); };
  env.user_terms_path = [] { return user_terms_path(); };
  env.spawn_learn = [](Runtime& rt, UserTerms terms, uint64_t count) {
    rt.spawn([terms = std::move(terms), count]() mutable { return run_learn_task(std::move(terms), count); });
  };
  return env;
}

}  // namespace quill
