#include "engine.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "app_state.h"
#include "logging.h"
#include "stats.h"
#include "tray.h"
#include "unicode.h"

namespace quill {

namespace {
constexpr std::string_view kTarget = "quill_talk::engine";
constexpr std::string_view kDeviceErrorMessage = "无法打开麦克风 — 检查设备/权限";

// Runs `f` on the runtime's blocking pool. The job is built in a statement
// of its own and awaited by name: g++ 12 may destroy temporaries of a
// co_await expression twice.
template <class F>
Task<std::invoke_result_t<F>> blocking(Runtime& rt, F f) {
  auto task = rt.spawn_blocking(std::move(f));
  co_return co_await std::move(task);
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Clears and sets the poller's stop flag, if one is stored.
Task<void> stop_poller(Engine& engine) {
  auto g = co_await engine.poll_stop.lock();
  if (auto flag = std::exchange(engine.poll_stop.get(), nullptr)) flag->store(true);
}

struct InjectOutcome {
  bool started = false;
  bool panicked = false;
  Status status;
  std::string start_error;
};

// Runs the injection on a thread of its own and waits for it (the caller is
// on the blocking pool).
InjectOutcome inject_on_thread(const std::function<Status(std::string_view, bool)>& inject, std::string text,
                               bool auto_enter) {
  InjectOutcome out;
  try {
    std::thread t([&out, &inject, text = std::move(text), auto_enter] {
      try {
        out.status = inject(text, auto_enter);
      } catch (...) {
        out.panicked = true;
      }
    });
    out.started = true;
    t.join();
  } catch (const std::system_error& e) {
    out.start_error = e.what();
  }
  return out;
}

// Steps that end every dictation that got past its start: "hide", the
// overlay hidden, Idle, the idle tray. A capture that a device change
// started after the release took the recorder is stopped as well.
Task<void> end_dictation(std::shared_ptr<Engine> engine, const UiContext& ui) {
  emit_status(*ui.app, "hide");
  auto app = ui.app;
  auto hiding = blocking(*engine->runtime, [app] { hide_overlay(*app); });
  co_await std::move(hiding);
  std::shared_ptr<Recorder> leftover;
  {
    auto g = co_await engine->phase.lock();
    engine->phase.get() = Phase::Idle;
    auto r = co_await engine->recorder.lock();
    leftover = std::exchange(engine->recorder.get(), nullptr);
  }
  set_tray_state(engine->state, ui, 0);
  if (leftover) {
    auto stopping = blocking(*engine->runtime, [leftover] {
      if (leftover->capturing()) stop_recorder(*leftover);
    });
    co_await std::move(stopping);
  }
}

// Counts the history and starts a learning run when enough new records
// have come in since the last one.
Task<void> learning_trigger(std::shared_ptr<Engine> engine) {
  auto& env = engine->env;
  auto history = env.history_path();
  auto terms_path = env.user_terms_path();
  struct Counts {
    uint64_t count;
    UserTerms terms;
  };
  auto counting = blocking(*engine->runtime, [history, terms_path] {
    return Counts{count_history_records(history), load_learn_terms(terms_path)};
  });
  auto counts = co_await std::move(counting);
  uint64_t last = counts.terms.meta.last_analyzed_count;
  if (counts.count >= last + kLearnThreshold && !engine->state->LEARN_RUNNING.exchange(true)) {
    QUILL_LOG_INFO("quill_talk::learn", "learn: {} new records since last analyze ({} → {}), spawning analysis",
                counts.count - last, last, counts.count);
    env.spawn_learn(*engine->runtime, engine->state, std::move(counts.terms), counts.count);
  }
}
}  // namespace

std::string_view fmt_phase(Phase p) {
  switch (p) {
    case Phase::Idle: return "Idle";
    case Phase::Recording: return "Recording";
    case Phase::Polishing: return "Polishing";
  }
  return "Idle";
}

void emit_status(AppHandle& app, std::string_view phase) { (void)app.emit("voice:status", {{"phase", phase}}); }

void emit_status(AppHandle& app, std::string_view phase, std::string_view message) {
  (void)app.emit("voice:status", {{"phase", phase}, {"message", message}});
}

void emit_partial(AppHandle& app, std::string_view text) { (void)app.emit("voice:partial", text); }

EmitEvent event_sender(std::shared_ptr<AppHandle> app) {
  return [app](std::string_view event, const nlohmann::ordered_json& payload) {
    (void)app->emit(event, nlohmann::json(payload));
  };
}

Task<void> ptt_event_loop(std::shared_ptr<Engine> engine, Channel<PttEvent>::Receiver events, UiContext ui) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (*ev == PttEvent::Down) {
      auto pressing = on_press(ui, engine);
      auto r = co_await std::move(pressing);
      if (!r) QUILL_LOG_ERROR(kTarget, "on_press: {}", r.error());
    } else {
      engine->runtime->spawn([engine, ui] { return finish_dictation(engine, ui); });
    }
  }
}

Task<Status> on_press(UiContext ui, std::shared_ptr<Engine> engine) {
  auto& env = engine->env;
  auto& rt = *engine->runtime;
  AppHandle& app = *ui.app;

  // Only an idle engine starts a dictation; the phase lock is held until
  // the end of the handler, on every path.
  auto phase_guard = co_await engine->phase.lock();
  if (engine->phase.get() != Phase::Idle) {
    QUILL_LOG_WARN(kTarget, "press received in {}, ignoring", fmt_phase(engine->phase.get()));
    co_return Status{};
  }
  uint64_t press = engine->presses.fetch_add(1) + 1;

  // The recogniser opens its utterance first: nothing is shown if it cannot.
  auto asr = engine->asr.get();
  if (auto b = asr->begin(); !b) co_return fail(b.error());

  // Focus follows the mouse: the window under the pointer takes the text.
  auto focus = env.focus_window_under_mouse;
  auto activating = blocking(rt, [focus] { return focus ? focus() : false; });
  bool activated = co_await std::move(activating);
  if (activated) co_await env.clock->sleep(env.timings.focus_settle);

  // The overlay goes next to the caret of the focused application.
  auto caret = env.caret;
  auto locating = blocking(rt, [caret] { return caret->find_caret_anchor(); });
  auto anchor = co_await std::move(locating);
  auto showing = blocking(rt, [ui, anchor, caret] { show_overlay(ui, anchor, *caret); });
  co_await std::move(showing);

  // The overlay page starts empty, in its recording look.
  emit_partial(app, "");
  emit_status(app, "recording");

  // Partial results reach the overlay from a poller until the release stops it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([asr, ui, stop, clock = env.clock, interval = env.timings.poll] {
    return poll_partials(asr, ui, stop, clock, interval);
  });
  {
    auto g = co_await engine->poll_stop.lock();
    engine->poll_stop.get() = stop;  // an older flag is dropped unset
  }

  // Capture from the default microphone into the recogniser.
  auto start = env.start_input_stream;
  auto sender = event_sender(ui.app);
  auto starting = blocking(rt, [start, asr, sender] { return start(asr, sender); });
  auto rec = co_await std::move(starting);

  // No microphone: the overlay says so and hides itself a moment later.
  if (!rec) {
    QUILL_LOG_WARN(kTarget, "recorder start failed: {:#}", rec.error());
    co_await stop_poller(*engine);
    emit_status(app, "device-error", kDeviceErrorMessage);
    rt.spawn([engine, ui, press] { return hide_after_device_error(engine, ui, press); });
    co_return fail(rec.error());
  }

  // A recorder left by a device change after the last release is dropped
  // (its stream closes; its worker ends on its own).
  std::shared_ptr<Recorder> old;
  {
    auto g = co_await engine->recorder.lock();
    old = std::exchange(engine->recorder.get(), std::move(*rec));
  }
  if (old) {
    auto dropping = blocking(rt, [old = std::move(old)]() mutable { old.reset(); });
    co_await std::move(dropping);
  }

  // Recording: its start time (for the record's duration), phase and tray.
  {
    auto g = co_await engine->started_at.lock();
    engine->started_at.get() = env.clock->now();
  }
  engine->phase.get() = Phase::Recording;
  set_tray_state(engine->state, ui, 1);
  QUILL_LOG_INFO(kTarget, "recording started; engine = {}, caret_anchor = {}", asr->name(), fmt_anchor(anchor));
  co_return Status{};
}

Task<void> poll_partials(std::shared_ptr<Asr> asr, UiContext ui, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<EngineClock> clock, std::chrono::milliseconds interval) {
  std::string last;
  for (;;) {
    if (stop->load()) co_return;
    co_await clock->sleep(interval);
    if (stop->load()) co_return;
    std::string text = asr->partial();
    if (text != last) {
      emit_partial(*ui.app, text);
      last = std::move(text);
    }
  }
}

Task<void> hide_after_device_error(std::shared_ptr<Engine> engine, UiContext ui, uint64_t press) {
  co_await engine->env.clock->sleep(engine->env.timings.device_error_hide);
  if (engine->presses.load() != press) co_return;  // a newer press owns the overlay now
  emit_status(*ui.app, "hide");
  auto app = ui.app;
  auto hiding = blocking(*engine->runtime, [app] { hide_overlay(*app); });
  co_await std::move(hiding);
}

Task<void> finish_dictation(std::shared_ptr<Engine> engine, UiContext ui) {
  auto& env = engine->env;
  auto& rt = *engine->runtime;
  AppHandle& app = *ui.app;

  // The recorder is taken out: a second release finds none and does nothing.
  std::shared_ptr<Recorder> rec;
  {
    auto g = co_await engine->recorder.lock();
    rec = std::exchange(engine->recorder.get(), nullptr);
  }
  if (!rec) co_return;

  // The recording's start time, and the partial-result poller stopped.
  std::optional<std::chrono::steady_clock::time_point> started;
  {
    auto g = co_await engine->started_at.lock();
    started = std::exchange(engine->started_at.get(), std::nullopt);
  }
  co_await stop_poller(*engine);

  // The microphone vanished during the recording and no other could be
  // opened: nothing to recognise; end the dictation.
  if (!rec->capturing()) {
    auto ending = end_dictation(engine, ui);
    co_await std::move(ending);
    co_return;
  }

  // The tail: speech still on its way from the microphone is kept, then the
  // capture stops; the duration counts up to here.
  co_await env.clock->sleep(env.timings.tail);
  auto stopping = blocking(rt, [rec] { stop_recorder(*rec); });
  co_await std::move(stopping);
  uint64_t dur_ms = 0;
  if (started) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now() - *started).count();
    dur_ms = d > 0 ? static_cast<uint64_t>(d) : 0;
  }

  {
    auto g = co_await engine->phase.lock();
    engine->phase.get() = Phase::Polishing;
  }
  set_tray_state(engine->state, ui, 2);
  emit_status(app, "polishing");

  // The recogniser's final text; a failure counts as no text.
  auto asr = engine->asr.get();
  std::string name(asr->name());
  auto t0 = env.clock->now();
  auto finishing = asr->finish(rt);
  auto finished = co_await std::move(finishing);
  std::string raw;
  if (!finished)
    QUILL_LOG_WARN(kTarget, "asr finish err ({}): {:#}", name, finished.error());
  else
    raw = std::move(*finished);
  QUILL_LOG_INFO(kTarget, "asr final ({} {:.3f}s, {} chars): {}", name, seconds_between(t0, env.clock->now()),
              unicode::count_scalars(raw), raw);

  if (!raw.empty()) emit_partial(app, raw);

  bool typed = false;
  if (unicode::trim_white_space(raw).empty()) {
    QUILL_LOG_WARN(kTarget, "asr produced empty text, skip polish");
  } else {
    // Polishing; when it fails the raw text is typed.
    auto t1 = env.clock->now();
    auto polishing = env.polish_text(engine->polisher, raw, name);
    auto polished = co_await std::move(polishing);
    std::string final_text;
    if (!polished) {
      QUILL_LOG_WARN("quill_talk::polish", "polish failed, falling back to raw: {:#}", polished.error());
      final_text = raw;
    } else {
      final_text = std::move(*polished);
    }
    QUILL_LOG_INFO(kTarget, "polish ({} {:.3f}s, {} chars): {}", name, seconds_between(t1, env.clock->now()),
                unicode::count_scalars(final_text), final_text);

    if (!final_text.empty()) {
      // The record, the pages told, a learning run when one is due, then typing.
      auto record = stats::make_record(raw, final_text, dur_ms, name);
      auto path = env.history_path();
      auto recording = blocking(rt, [path, record] { stats::append(path, record); });
      co_await std::move(recording);
      (void)app.emit("stats:updated", nullptr);
      auto learning = learning_trigger(engine);
      co_await std::move(learning);
      (void)app.emit("voice:polished", final_text);
      emit_status(app, "polished");
      // Typed on a thread of its own, so a crash in typing ends only that thread.
      bool auto_enter = engine->state->AUTO_ENTER.load();
      auto inject = env.inject_text;
      auto typing =
          blocking(rt, [inject, text = final_text, auto_enter] { return inject_on_thread(inject, text, auto_enter); });
      auto outcome = co_await std::move(typing);
      if (!outcome.started)
        QUILL_LOG_WARN(kTarget, "inject thread could not be started: {}", outcome.start_error);
      else if (outcome.panicked)
        QUILL_LOG_WARN(kTarget, "inject thread panicked");
      else if (!outcome.status)
        QUILL_LOG_WARN(kTarget, "inject err: {}", outcome.status.error());
      typed = true;
    }
  }
  // Nothing typed: the overlay still leaves its polishing look.
  if (!typed) emit_status(app, "polished");

  auto ending = end_dictation(engine, ui);
  co_await std::move(ending);
}

}  // namespace quill
