// The engine's wiring to the desktop: the desktop's own back ends, and
// starting the engine's tasks from the shell's setup hook (the push-to-talk
// hook and its channel, the audio-device notifier, the device watcher and the
// push-to-talk loop). The real clock is in engine_clock.cpp, which the
// sign-in code uses too.
#include "audio_notify.h"
#include "config.h"
#include "engine.h"
#include "focus.h"
#include "inject.h"
#include "logging.h"

namespace quill {

EngineEnv default_engine_env() {
  EngineEnv env;
  env.clock = steady_engine_clock();
  env.focus_window_under_mouse = [] { return focus_window_under_mouse(); };
  env.caret = platform::caret_locator();
  env.start_input_stream = [](std::shared_ptr<Asr> asr, EmitEvent emit) {
    return start_input_stream(std::move(asr), std::move(emit), LevelState{});
  };
  env.ready_typing = [] {
    auto typist = std::make_shared<ReadyTypist>(platform::make_injector);
    return [typist](std::string_view text, bool auto_enter, OwnTyping& own) {
      return typist->type(text, auto_enter, own);
    };
  };
  env.polish_text = [](std::shared_ptr<Polisher> p, std::string raw, std::string engine) -> Task<Result<std::string>> {
    if (!p) co_return fail("polish: no polisher");
    co_return co_await polish_text(*p, std::move(raw), std::move(engine));
  };
  env.history_path = [] { return history_path(); };
  env.user_terms_path = [] { return user_terms_path(); };
  env.spawn_learn = [](Runtime& rt, std::shared_ptr<AppState> state, UserTerms terms, uint64_t count) {
    LearnContext ctx;
    ctx.state = std::move(state);
    rt.spawn([terms = std::move(terms), count, ctx = std::move(ctx)]() mutable {
      return run_learn_task(std::move(terms), count, std::move(ctx));
    });
  };
  return env;
}

void start_engine(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app,
                  Channel<PttEvent>::Receiver ptt_events, std::optional<DeviceNotifier> notifier,
                  const DeviceWatcher& watcher) {
  Runtime& rt = engine->runtime();
  if (notifier) {
    auto watch = watcher ? watcher
                         : [](std::shared_ptr<Engine> e, DeviceEventReceiver rx, NotifierHandle h, EmitEvent emit) {
                             return watch_device_changes(std::move(e), std::move(rx), std::move(h), std::move(emit));
                           };
    auto state = std::make_shared<DeviceNotifier>(std::move(*notifier));
    rt.spawn([watch, engine, state, emit = event_sender(app)]() {
      return watch(engine, std::move(state->events), std::move(state->handle), emit);
    });
  }
  UiContext ui{app};
  engine->set_ui(ui);  // a context set before wins; the loop still gets this one's clone
  auto rx = std::make_shared<Channel<PttEvent>::Receiver>(std::move(ptt_events));
  rt.spawn([engine, rx, ui]() { return engine->ptt_event_loop(std::move(*rx), ui); });
}

Status start_dictation(const std::shared_ptr<Engine>& engine, const std::shared_ptr<AppHandle>& app) {
  auto [tx, rx] = Channel<PttEvent>::make();
  if (auto s = install_ptt_hook(ptt_of(engine->state()), tx); !s) return s;

  std::optional<DeviceNotifier> notifier;
  if (auto n = spawn_device_notifier(); !n)
    QUILL_LOG_WARN("quill_talk::engine", "device notifier start failed: {:#}", n.error());
  else
    notifier = std::move(*n);

  start_engine(engine, app, std::move(rx), std::move(notifier));
  return {};
}

}  // namespace quill
