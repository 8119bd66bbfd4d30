#include "engine.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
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
constexpr std::string_view kDeviceLostMessage = "录音设备失效 — 松开 PTT 后重试";
constexpr std::string_view kDeviceSwitchedMessage = "已切换到新麦克风";

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Sends voice:status with a message through the audio side's sender; a send
// error is ignored.
void send_status(const EmitEvent& emit, std::string_view phase, std::string_view message) {
  if (!emit) return;
  try {
    emit("voice:status", nlohmann::json{{"phase", phase}, {"message", message}});
  } catch (...) {
  }
}

}  // namespace

// The typing thread of one release. It starts with the release and readies
// the desktop's typist (`EngineEnv::ready_typing`) while the tail, the
// recognition and the polishing run, then waits: for the text, typed at
// once, or for the end without one. A thread of its own, so that a crash in
// typing ends only that thread; a sleeping thread also starts sooner when
// woken than a new one on a busy machine.
class TypingThread {
 public:
  using TypeFn = std::function<Status(std::string_view, bool, OwnTyping&)>;
  struct Outcome {
    bool started = false;
    bool panicked = false;
    Status status;
    std::string start_error;
  };

  explicit TypingThread(std::function<TypeFn()> ready) {
    try {
      thread_ = std::thread([this, ready = std::move(ready)] { run(ready); });
      out_.started = true;
    } catch (const std::system_error& e) {
      out_.start_error = e.what();
    }
  }
  // Without a text the typist is dropped unused. Blocks until the thread
  // ends: dropped on the blocking pool.
  ~TypingThread() {
    {
      std::lock_guard lk(mu_);
      given_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  TypingThread(const TypingThread&) = delete;
  TypingThread& operator=(const TypingThread&) = delete;

  // Types `text` and waits for the end (blocks: on the blocking pool).
  // `own` marks the typing as ours for the trigger's hook while it runs.
  Outcome type(std::string text, bool auto_enter, OwnTyping& own) {
    if (!out_.started) return out_;
    {
      std::lock_guard lk(mu_);
      text_ = std::move(text);
      auto_enter_ = auto_enter;
      own_ = &own;
      given_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return out_;
  }

 private:
  void run(const std::function<TypeFn()>& ready) {
    TypeFn type;
    bool panicked = false;
    try {
      type = ready();
    } catch (...) {
      panicked = true;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return given_; });
    if (!text_) return;
    lk.unlock();
    try {
      if (!panicked) out_.status = type(*text_, auto_enter_, *own_);
    } catch (...) {
      panicked = true;
    }
    out_.panicked = panicked;
    type = nullptr;  // the typist ends on its own thread
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;  // the text, or the end without one
  std::optional<std::string> text_;
  bool auto_enter_ = false;
  OwnTyping* own_ = nullptr;
  Outcome out_;
};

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

Engine::Engine(std::unique_ptr<Runtime> runtime, AppConfig config, std::shared_ptr<Asr> asr,
               std::shared_ptr<Polisher> polisher, EngineEnv env, std::shared_ptr<AppState> state)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      asr_(std::move(asr)),
      polisher_(std::move(polisher)),
      env_(std::move(env)),
      state_(state ? std::move(state) : std::make_shared<AppState>()) {}

Engine::Engine(std::unique_ptr<Runtime> runtime, AppConfig config, std::shared_ptr<Asr> asr,
               std::shared_ptr<Polisher> polisher, std::shared_ptr<AppState> state)
    : Engine(std::move(runtime), std::move(config), std::move(asr), std::move(polisher), default_engine_env(),
             std::move(state)) {}

// The job is built in a statement of its own and awaited by name: g++ 12 may
// destroy temporaries of a co_await expression twice.
template <class F>
Task<std::invoke_result_t<F>> Engine::blocking(F f) {
  auto task = runtime_->spawn_blocking(std::move(f));
  co_return co_await std::move(task);
}

Task<void> Engine::ptt_event_loop(Channel<PttEvent>::Receiver events, UiContext ui) {
  auto self = shared_from_this();
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return;
    if (*ev == PttEvent::Down) {
      auto pressing = on_press(ui);
      auto r = co_await std::move(pressing);
      if (!r) QUILL_LOG_ERROR(kTarget, "on_press: {}", r.error());
    } else {
      runtime_->spawn([self, ui] { return self->finish_dictation(ui); });
    }
  }
}

Task<Status> Engine::on_press(UiContext ui) {
  auto self = shared_from_this();
  AppHandle& app = *ui.app;

  // Only an idle engine starts a dictation; the phase lock is held until
  // the end of the handler, on every path.
  auto phase_guard = co_await phase_.lock();
  if (phase_.get() != Phase::Idle) {
    QUILL_LOG_WARN(kTarget, "press received in {}, ignoring", fmt_phase(phase_.get()));
    co_return Status{};
  }
  uint64_t press = presses_.fetch_add(1) + 1;

  // The recogniser opens its utterance first: nothing is shown if it cannot.
  auto asr = asr_.get();
  if (auto b = asr->begin(); !b) co_return fail(b.error());

  auto showing = show_overlay_at_caret(ui);
  auto anchor = co_await std::move(showing);

  // The overlay page starts empty, in its recording look.
  emit_partial(app, "");
  emit_status(app, "recording");

  // Partial results reach the overlay from a poller until the release stops it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  start_poller(ui, asr, stop);
  {
    auto g = co_await poll_stop_.lock();
    poll_stop_.get() = stop;  // an older flag is dropped unset
  }

  // Capture from the default microphone into the recogniser.
  auto start = env_.start_input_stream;
  auto sender = event_sender(ui.app);
  auto starting = blocking([start, asr, sender] { return start(asr, sender); });
  auto rec = co_await std::move(starting);

  // No microphone: the overlay says so and hides itself a moment later.
  if (!rec) {
    QUILL_LOG_WARN(kTarget, "recorder start failed: {:#}", rec.error());
    auto stopping = stop_poller();
    co_await std::move(stopping);
    emit_status(app, "device-error", kDeviceErrorMessage);
    runtime_->spawn([self, ui, press] { return self->hide_after_device_error(ui, press); });
    co_return fail(rec.error());
  }

  // A recorder left by a device change after the last release is dropped
  // (its stream closes; its worker ends on its own).
  std::shared_ptr<Recorder> old;
  {
    auto g = co_await recorder_.lock();
    old = std::exchange(recorder_.get(), std::move(*rec));
  }
  if (old) {
    auto dropping = blocking([old = std::move(old)]() mutable { old.reset(); });
    co_await std::move(dropping);
  }

  // Recording: its start time (for the record's duration), phase and tray.
  {
    auto g = co_await started_at_.lock();
    started_at_.get() = env_.clock->now();
  }
  phase_.get() = Phase::Recording;
  set_tray_state(state_, ui, 1);
  QUILL_LOG_INFO(kTarget, "recording started; engine = {}, caret_anchor = {}", asr->name(), fmt_anchor(anchor));
  co_return Status{};
}

// Focus follows the mouse: the window under the pointer takes the text; the
// overlay goes next to the caret of the focused application.
Task<std::optional<CaretAnchor>> Engine::show_overlay_at_caret(UiContext ui) {
  auto focus = env_.focus_window_under_mouse;
  auto activating = blocking([focus] { return focus ? focus() : false; });
  bool activated = co_await std::move(activating);
  if (activated) co_await env_.clock->sleep(env_.timings.focus_settle);

  auto caret = env_.caret;
  auto locating = blocking([caret] { return caret->find_caret_anchor(); });
  auto anchor = co_await std::move(locating);
  auto showing = blocking([ui, anchor, caret] { show_overlay(ui, anchor, *caret); });
  co_await std::move(showing);
  co_return anchor;
}

void Engine::start_poller(const UiContext& ui, const std::shared_ptr<Asr>& asr,
                          std::shared_ptr<std::atomic<bool>> stop) {
  runtime_->spawn([asr, ui, stop = std::move(stop), clock = env_.clock, interval = env_.timings.poll] {
    return poll_partials(asr, ui, stop, clock, interval);
  });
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

// After a failed start: waits, then "hide" and hides the overlay, unless a
// newer press has started in the meantime.
Task<void> Engine::hide_after_device_error(UiContext ui, uint64_t press) {
  auto self = shared_from_this();
  co_await env_.clock->sleep(env_.timings.device_error_hide);
  if (presses_.load() != press) co_return;  // a newer press owns the overlay now
  emit_status(*ui.app, "hide");
  auto app = ui.app;
  auto hiding = blocking([app] { hide_overlay(*app); });
  co_await std::move(hiding);
}

Task<void> Engine::stop_poller() {
  auto g = co_await poll_stop_.lock();
  if (auto flag = std::exchange(poll_stop_.get(), nullptr)) flag->store(true);
}

Task<void> Engine::finish_dictation(UiContext ui) {
  auto self = shared_from_this();

  auto taking = take_capture();
  auto capture = co_await std::move(taking);
  if (!capture) co_return;

  // The microphone vanished during the recording and no other could be
  // opened: nothing to recognise.
  if (capture->recorder->capturing()) {
    // The typist gets ready meanwhile.
    auto typist = std::make_shared<TypingThread>(env_.ready_typing);
    auto stopping = stop_capture(std::move(*capture), ui);
    uint64_t dur_ms = co_await std::move(stopping);
    auto recognising = recognise(ui);
    auto transcript = co_await std::move(recognising);
    auto polishing = polish_and_record(ui, std::move(transcript), dur_ms);
    auto final_text = co_await std::move(polishing);
    if (final_text.empty()) {
      // Nothing to type: the overlay still leaves its polishing look.
      emit_status(*ui.app, "polished");
    } else {
      auto typing = type_out(ui, std::move(final_text), typist);
      co_await std::move(typing);
    }
    auto dropping = blocking([typist = std::move(typist)]() mutable { typist.reset(); });
    co_await std::move(dropping);
  }

  auto ending = end_dictation(ui);
  co_await std::move(ending);
}

// The recorder is taken out, so a second release finds none and does
// nothing; then the recording's start time, and the partial-result poller
// stopped.
Task<std::optional<Engine::Capture>> Engine::take_capture() {
  Capture capture;
  {
    auto g = co_await recorder_.lock();
    capture.recorder = std::exchange(recorder_.get(), nullptr);
  }
  if (!capture.recorder) co_return std::nullopt;
  {
    auto g = co_await started_at_.lock();
    capture.started_at = std::exchange(started_at_.get(), std::nullopt);
  }
  auto stopping = stop_poller();
  co_await std::move(stopping);
  co_return capture;
}

// The tail: speech still on its way from the microphone is kept, then the
// capture stops and the engine is Polishing. Returns the recording's
// duration, counted up to the end of the tail.
Task<uint64_t> Engine::stop_capture(Capture capture, UiContext ui) {
  co_await env_.clock->sleep(env_.timings.tail);
  auto rec = std::move(capture.recorder);
  auto stopping = blocking([rec] { stop_recorder(*rec); });
  co_await std::move(stopping);
  uint64_t dur_ms = 0;
  if (capture.started_at) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->now() - *capture.started_at).count();
    dur_ms = d > 0 ? static_cast<uint64_t>(d) : 0;
  }

  {
    auto g = co_await phase_.lock();
    phase_.get() = Phase::Polishing;
  }
  set_tray_state(state_, ui, 2);
  emit_status(*ui.app, "polishing");
  co_return dur_ms;
}

// The recogniser's final text, shown in the overlay; a failure counts as no
// text.
Task<Engine::Transcript> Engine::recognise(UiContext ui) {
  auto asr = asr_.get();
  Transcript out{std::string(asr->name()), {}};
  auto t0 = env_.clock->now();
  auto finishing = asr->finish(*runtime_);
  auto finished = co_await std::move(finishing);
  if (!finished)
    QUILL_LOG_WARN(kTarget, "asr finish err ({}): {:#}", out.engine, finished.error());
  else
    out.raw = std::move(*finished);
  QUILL_LOG_INFO(kTarget, "asr final ({} {:.3f}s, {} chars): {}", out.engine, seconds_between(t0, env_.clock->now()),
                 unicode::count_scalars(out.raw), out.raw);
  if (!out.raw.empty()) emit_partial(*ui.app, out.raw);
  co_return out;
}

// The text to type: the polished transcript, or the raw one when polishing
// fails; empty for a blank transcript. A text to type is recorded in the
// history first, the pages are told, and a learning run starts when one is
// due.
Task<std::string> Engine::polish_and_record(UiContext ui, Transcript transcript, uint64_t dur_ms) {
  if (unicode::trim_white_space(transcript.raw).empty()) {
    QUILL_LOG_WARN(kTarget, "asr produced empty text, skip polish");
    co_return std::string();
  }

  auto t1 = env_.clock->now();
  auto polishing = env_.polish_text(polisher_, transcript.raw, transcript.engine);
  auto polished = co_await std::move(polishing);
  std::string final_text;
  if (!polished) {
    QUILL_LOG_WARN("quill_talk::polish", "polish failed, falling back to raw: {:#}", polished.error());
    final_text = transcript.raw;
  } else {
    final_text = std::move(*polished);
  }
  QUILL_LOG_INFO(kTarget, "polish ({} {:.3f}s, {} chars): {}", transcript.engine,
                 seconds_between(t1, env_.clock->now()), unicode::count_scalars(final_text), final_text);
  if (final_text.empty()) co_return final_text;

  auto record = stats::make_record(transcript.raw, final_text, dur_ms, transcript.engine);
  auto path = env_.history_path();
  auto recording = blocking([path, record] { stats::append(path, record); });
  co_await std::move(recording);
  (void)ui.app->emit("stats:updated", nullptr);
  auto learning = learning_trigger();
  co_await std::move(learning);
  co_return final_text;
}

// The pages get the text, then it is typed into the focused window (with
// Return when the setting asks for it at this moment).
Task<void> Engine::type_out(UiContext ui, std::string text, std::shared_ptr<TypingThread> typist) {
  (void)ui.app->emit("voice:polished", text);
  emit_status(*ui.app, "polished");
  bool auto_enter = state_->AUTO_ENTER.load();
  auto typing = blocking([typist, text = std::move(text), auto_enter, ptt = ptt_of(state_)]() mutable {
    return typist->type(std::move(text), auto_enter, ptt->own_typing);
  });
  auto outcome = co_await std::move(typing);
  if (!outcome.started)
    QUILL_LOG_WARN(kTarget, "inject thread could not be started: {}", outcome.start_error);
  else if (outcome.panicked)
    QUILL_LOG_WARN(kTarget, "inject thread panicked");
  else if (!outcome.status)
    QUILL_LOG_WARN(kTarget, "inject err: {}", outcome.status.error());
}

// Steps that end every dictation that got past its start: "hide", the
// overlay hidden, Idle, the idle tray. A capture that a device change
// started after the release took the recorder is stopped as well.
Task<void> Engine::end_dictation(UiContext ui) {
  emit_status(*ui.app, "hide");
  auto app = ui.app;
  auto hiding = blocking([app] { hide_overlay(*app); });
  co_await std::move(hiding);
  std::shared_ptr<Recorder> leftover;
  {
    auto g = co_await phase_.lock();
    phase_.get() = Phase::Idle;
    auto r = co_await recorder_.lock();
    leftover = std::exchange(recorder_.get(), nullptr);
  }
  set_tray_state(state_, ui, 0);
  if (leftover) {
    auto stopping = blocking([leftover] {
      if (leftover->capturing()) stop_recorder(*leftover);
    });
    co_await std::move(stopping);
  }
}

// Counts the history and starts a learning run when enough new records
// have come in since the last one. A damaged term file starts none (a run
// could not replace it): it is reported once, until it changes.
Task<void> Engine::learning_trigger() {
  auto history = env_.history_path();
  auto terms_path = env_.user_terms_path();
  struct Counts {
    uint64_t count;
    LearnTermsCheck terms;
  };
  auto counting = blocking([history, terms_path] {
    auto terms = check_learn_terms(terms_path);
    uint64_t count = terms.damage ? 0 : count_history_records(history);
    return Counts{count, std::move(terms)};
  });
  auto counts = co_await std::move(counting);
  if (counts.terms.damage) {
    if (state_->learn_damaged_terms.note(counts.terms.damaged_file))
      QUILL_LOG_WARN("quill_talk::learn", "learn: user_terms.toml cannot be read or parsed, no analysis until it changes: {:#}",
                     *counts.terms.damage);
    co_return;
  }
  state_->learn_damaged_terms.clear();
  uint64_t last = counts.terms.terms.meta.last_analyzed_count;
  if (counts.count >= last + kLearnThreshold && !state_->LEARN_RUNNING.exchange(true)) {
    QUILL_LOG_INFO("quill_talk::learn", "learn: {} new records since last analyze ({} → {}), spawning analysis",
                   counts.count - last, last, counts.count);
    env_.spawn_learn(*runtime_, state_, std::move(counts.terms.terms), counts.count);
  }
}

Task<void> Engine::on_device_change(EmitEvent emit, platform::AudioHost& host) {
  auto self = shared_from_this();
  Phase phase;
  {
    auto g = co_await phase_.lock();
    phase = phase_.get();
  }
  if (phase != Phase::Recording) co_return;

  auto asr = asr_.get();
  // The recorder slot stays locked from taking the old recorder out to
  // storing the new one, so a release always finds the current recorder.
  auto g = co_await recorder_.lock();
  auto& slot = recorder_.get();
  if (!slot) {
    // The release has already taken the recorder: this recording is in its
    // tail and ends by itself. A new capture now would outlive it.
    QUILL_LOG_DEBUG(kTarget, "recording is ending; recorder not rebuilt");
    co_return;
  }
  auto old = std::move(slot);
  slot = nullptr;
  auto rebuilding = blocking([old, asr, emit, &host] {
    stop_recorder(*old);
    return start_input_stream(asr, emit, LevelState{0, true, false}, host);
  });
  auto started = co_await std::move(rebuilding);
  if (!started) {
    QUILL_LOG_WARN(kTarget, "rebuild recorder failed: {:#}", started.error());
    // Marks the recording as having lost its device: the release ends the
    // dictation without text, and a later device event tries again.
    slot = Recorder::device_lost();
    g.release();
    send_status(emit, "device-lost", kDeviceLostMessage);
    co_return;
  }
  slot = std::move(*started);
  g.release();
  send_status(emit, "recording", kDeviceSwitchedMessage);
  QUILL_LOG_INFO(kTarget, "rebuilt recorder after device change");
}

void Engine::reshow_overlay(const ShowOverlayFn& show) const {
  auto ui = ui_.get();
  if (!ui || !ui->app) return;
  if (!ui->app->window_exists("overlay")) return;
  auto visible = ui->app->is_visible("overlay");
  if (!visible || !*visible) return;
  auto anchor = ui->anchor();
  QUILL_LOG_INFO(kTarget, "overlay reshow on display/DPI change, anchor = {}", fmt_anchor(anchor));
  if (show) show(*ui, anchor);
}

}  // namespace quill
