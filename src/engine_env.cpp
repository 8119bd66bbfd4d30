// The engine's desktop: the real clock and the desktop's back ends (the
// clock itself is in engine_clock.cpp, which the sign-in code uses too).
#include "config.h"
#include "engine.h"
#include "focus.h"
#include "inject.h"

namespace quill {

EngineEnv default_engine_env() {
  EngineEnv env;
  env.clock = steady_engine_clock();
  env.focus_window_under_mouse = [] { return focus_window_under_mouse(); };
  env.caret = platform::caret_locator();
  // Each call passes a newly made LevelState, so a recording starts without level data from the
  // one before.
  env.start_input_stream = [](std::shared_ptr<Asr> asr, EmitEvent emit) {
    return start_input_stream(std::move(asr), std::move(emit), LevelState{});
  };
  env.inject_text = [](std::string_view text, bool auto_enter) { return inject_text(text, auto_enter); };
  env.polish_text = [](std::shared_ptr<Polisher> p, std::string raw, std::string engine) -> Task<Result<std::string>> {
    // The next line dereferences the polisher, so a null one is turned into an error result here
    // and the caller gets a failed Result.
    if (!p) co_return fail("polish: no polisher");
    co_return co_await polish_text(*p, std::move(raw), std::move(engine));
  };
  env.history_path = [] { return history_path(); };
  env.user_terms_path = [] { return user_terms_path(); };
  env.spawn_learn = [](Runtime& rt, std::shared_ptr<AppState> state, UserTerms terms, uint64_t count) {
    LearnContext ctx;
    ctx.state = std::move(state);
    // The closure owns the terms and the context, because the task may run after this function has
    // returned. It moves both out when called, so it can be run only once.
    rt.spawn([terms = std::move(terms), count, ctx = std::move(ctx)]() mutable {
      return run_learn_task(std::move(terms), count, std::move(ctx));
    });
  };
  return env;
}

}  // namespace quill
